/*
 * Puts a finished file in place in one step: data goes into a hidden sibling of the target, is
 * flushed, and is then renamed to the target's name. The sibling stays locked from its creation
 * until its owner is destroyed, and the clean-up takes the same lock before it removes a leftover,
 * which is how it spares a save in progress. A part file that is never committed is deleted by its
 * destructor.
 */
#include "galvony/platform/part_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "galvony/platform/file_lock.h"
#include "galvony/platform/file_write.h"

namespace galvony {
namespace {

Result<void> rename_synced(int fd, const std::filesystem::path& from, const std::filesystem::path& to,
                           RenameMode mode) {
    // The data must reach the disk before the name changes; otherwise a crash could leave the
    // target's name on a file with missing content.
    if (::fsync(fd) != 0) {
        return ErrorReport::from_errno(errno);
    }
    const int renamed = mode == RenameMode::no_replace ? rename_no_replace(from, to)
                                                       : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    if (renamed != 0) {
        return ErrorReport::from_errno(renamed);
    }
    // The renamed entry belongs to the folder, which needs its own flush. The caller gets success
    // whatever happens here, as the rename has already taken place.
    sync_folder(to.parent_path());
    return {};
}

}  // namespace

Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to, RenameMode mode) {
    const UniqueFd file(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        return ErrorReport::from_errno(errno);
    }
    return rename_synced(file.get(), from, to, mode);
}

// Staying in the target's folder keeps the rename within one directory: "/data/a.txt" gives
// "/data/.a.txt.part".
std::filesystem::path part_path_for(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".part");
}

Result<PartFile> PartFile::create(const std::filesystem::path& target) {
    std::filesystem::path path = part_path_for(target);
    // A fresh file, never a leftover reopened: the clean-up judges a leftover by its age.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return ErrorReport::from_errno(errno);
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        return ErrorReport::from_errno(errno);
    }
    if (!lock_whole_file(fd.get())) {
        // Saved first, since the unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return ErrorReport::from_errno(error);
    }
    return PartFile(std::move(path), target, std::move(fd));
}

PartFile::PartFile(std::filesystem::path path, std::filesystem::path target, UniqueFd lock)
    : path_(std::move(path)), target_(std::move(target)), lock_(std::move(lock)) {}

PartFile::PartFile(PartFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      lock_(std::move(other.lock_)),
      done_(other.done_) {
    // The moved-from object must not delete the file that now belongs to the new one.
    other.done_ = true;
}

PartFile::~PartFile() {
    if (!done_) {
        ::unlink(path_.c_str());
    }
}

Result<void> PartFile::commit(RenameMode mode) {
    // After a failure done_ stays false, so the destructor still removes the part file.
    auto committed = rename_synced(lock_.get(), path_, target_, mode);
    if (committed) {
        done_ = true;
    }
    return committed;
}

bool is_part_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".part";
    // Something must stand between the dot and the suffix: ".a.part" passes, "..part" does not.
    return name.size() > 1 + suffix.size() && name.front() == '.' && name.ends_with(suffix);
}

std::size_t remove_stale_part_files(const std::filesystem::path& folder, std::chrono::seconds min_age) {
    return remove_stale_files(folder, is_part_file_name, min_age);
}

std::size_t remove_stale_files(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& ours, std::chrono::seconds min_age) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        const std::filesystem::path path = entry.path();
        if (!ours(path.filename().string())) {
            continue;
        }
        struct stat named {};
        // With a minimum age of 60, a file changed exactly 60 seconds ago stays and one of 61
        // goes; zero turns the age test off.
        if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
            (min_age.count() > 0 && now.tv_sec - named.st_mtim.tv_sec <= min_age.count())) {
            continue;
        }
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat opened {};
        // Held by a save that is still writing; or replaced by a new one since we looked.
        if (!fd.valid() || !lock_whole_file(fd.get()) || ::fstat(fd.get(), &opened) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            continue;
        }
        if (::unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace galvony
