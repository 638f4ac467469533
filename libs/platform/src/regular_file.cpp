/*
 * Opens and reads regular files only, under a size limit. The type is checked on the open
 * descriptor rather than on the path, so the file that was checked is the one that gets read.
 */
#include "galvony/platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace galvony {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int folder, int flags) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
    // checked; O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd file(::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
    if (!file.valid()) return ErrorReport::from_errno(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return ErrorReport::from_errno(errno);
    if (!S_ISREG(info.st_mode)) return ErrorReport("not a regular file");
    // Reads of a regular file never wait on the flag; it goes so that nothing later trips on EAGAIN.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

bool leads_to_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ErrorReport file_too_large_error() { return ErrorReport::from_errno(EFBIG); }

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened.error());
    const UniqueFd file = std::move(*opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return ErrorReport::from_errno(errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // An early refusal before anything is read; the loop checks again, as the file may still grow.
    if (size > max_bytes) return file_too_large_error();
    std::string content;
    content.reserve(static_cast<std::size_t>(size));
    char buffer[1 << 16];
    for (;;) {
        // One byte past the limit is enough to tell a file that grew while it was read.
        const std::uint64_t room = max_bytes - std::min<std::uint64_t>(content.size(), max_bytes) + 1;
        // With a limit of 10 and 10 bytes read, one more is asked for: end of file returns the
        // content, another byte means too large.
        const ssize_t count =
            ::read(file.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer)));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ErrorReport::from_errno(errno);
        if (count == 0) return content;
        content.append(buffer, static_cast<std::size_t>(count));
        if (content.size() > max_bytes) return file_too_large_error();
    }
}

}  // namespace galvony
