#include "galvony/platform/regular_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace galvony {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int folder, int flags) {
    UniqueFd file(::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
    if (!file.valid()) return ErrorReport::from_errno(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return ErrorReport::from_errno(errno);
    if (!S_ISREG(info.st_mode)) return ErrorReport("not a regular file");
    // Reads of a regular file never wait on the flag; it goes so that nothing later trips on EAGAIN.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

}  // namespace galvony
