#include "galvony/platform/file_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "galvony/platform/one_line.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {
namespace {

Result<void> write_all_synced(UniqueFd& file, std::string_view bytes, mode_t mode) {
    if (::fchmod(file.get(), mode) != 0) return ErrorReport::from_errno(errno);
    while (!bytes.empty()) {
        const ssize_t count = ::write(file.get(), bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ErrorReport::from_errno(errno);
        // A zero-byte write of a non-empty buffer would loop for ever.
        if (count == 0) return ErrorReport::from_errno(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::fsync(file.get()) != 0) return ErrorReport::from_errno(errno);
    // A late write error (quota, network file system) shows only at close.
    if (file.close() != 0) return ErrorReport::from_errno(errno);
    return {};
}

}  // namespace

Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // Whatever holds the name now is not reopened: a FIFO would hold open(2) until some reader came,
    // a link would have us write where it leads. What appears there after the unlink fails the
    // exclusive create instead.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrorReport::from_errno(errno);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file.valid()) return ErrorReport::from_errno(errno);
    auto written = write_all_synced(file, bytes, mode);
    if (!written) ::unlink(path.c_str());
    return written;
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (auto written = write_synced_file(temporary, bytes, mode); !written) {
        return std::move(written.error()).context("cannot write " + shown_path(temporary));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return ErrorReport::from_errno(error).context("cannot replace " + shown_path(path));
    }
    sync_folder(path.parent_path());
    return {};
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void sync_folder(const std::filesystem::path& folder) {
    UniqueFd handle(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.valid()) ::fsync(handle.get());
}

}  // namespace galvony
