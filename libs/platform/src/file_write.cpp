#include "galvony/platform/file_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "galvony/platform/one_line.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {
namespace {

// Who a rewritten file belongs to: the owner of the file it replaces, none for a new one.
struct Owner {
    uid_t user;
    gid_t group;
};

Result<void> write_all_synced(UniqueFd& file, std::string_view bytes, mode_t mode, std::optional<Owner> owner) {
    // As far as the process may: only root gives a file away, and a group only to one it is in. Before
    // the mode, as a change of owner clears the set-id bits.
    if (owner && ::fchown(file.get(), owner->user, owner->group) != 0) {
        (void)::fchown(file.get(), static_cast<uid_t>(-1), owner->group);
    }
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

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                            std::optional<Owner> owner) {
    // Whatever holds the name now is not reopened: a FIFO would hold open(2) until some reader came,
    // a link would have us write where it leads. What appears there after the unlink fails the
    // exclusive create instead. Created with no access for others: its mode comes once its owner has.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrorReport::from_errno(errno);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0700));
    if (!file.valid()) return ErrorReport::from_errno(errno);
    auto written = write_all_synced(file, bytes, mode, owner);
    if (!written) ::unlink(path.c_str());
    return written;
}

// As many links as the kernel follows while resolving one name.
constexpr int k_max_links = 40;

// The name a chain of links at `path` ends in: the first that is no link, or that does not exist
// (a dangling link's target).
Result<std::filesystem::path> follow_links(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int followed = 0; followed <= k_max_links; ++followed) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            if (errno == ENOENT) return at;
            return ErrorReport::from_errno(errno);
        }
        if (!S_ISLNK(info.st_mode)) return at;
        std::error_code error;
        const std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) return ErrorReport::from_errno(error.value());
        // Not normalised: ".." after a linked folder is the kernel's to resolve, as it does for a reader.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return ErrorReport::from_errno(ELOOP);
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.empty() ? "." : path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The name whose file the new contents replace: the regular file a chain of links at `path` leads
// to, or the file a dangling one names. A link to anything else (a device, a FIFO, a folder) is no
// file the user keeps there: it is replaced itself, and nothing is ever renamed over what it leads to.
Result<std::filesystem::path> replaced_name(const std::filesystem::path& path) {
    auto end = follow_links(path);
    if (!end) return std::move(end.error());
    if (*end == path) return path;
    struct stat info {};
    if (::lstat(end->c_str(), &info) == 0) return S_ISREG(info.st_mode) ? *end : path;
    if (!is_folder(end->parent_path())) {
        return ErrorReport("it is a link to " + shown_path(*end) + ", whose folder does not exist");
    }
    return *end;
}

// A file as a failure names it: as the caller named it, and where a link of theirs leads, that too; never by the
// temporary name it is written under, which nobody made.
std::string named(const std::filesystem::path& path, const std::filesystem::path& target) {
    return target == path ? shown_path(path) : shown_path(path) + " (a link to " + shown_path(target) + ")";
}

}  // namespace

Result<std::filesystem::path> replaced_file_name(const std::filesystem::path& path) { return replaced_name(path); }

Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    return write_new_file(path, bytes, mode, std::nullopt);
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // A user who keeps the file elsewhere (a dotfiles folder) and links it here keeps the link: the
    // file it leads to is replaced, beside itself, so the rename stays within one folder.
    auto target = replaced_name(path);
    if (!target) return std::move(target.error()).context("cannot write " + shown_path(path));
    // The user's file keeps what they gave it: its permission bits, and its owner where we may.
    std::optional<Owner> owner;
    struct stat replaced {};
    if (::lstat(target->c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        mode = replaced.st_mode & 07777;
        owner = Owner{replaced.st_uid, replaced.st_gid};
    }
    std::filesystem::path temporary = *target;
    temporary += ".tmp";
    if (auto written = write_new_file(temporary, bytes, mode, owner); !written) {
        // Something left under the temporary name that stays in the way is what to name; else the file itself.
        struct stat in_the_way {};
        const bool blocked = ::lstat(temporary.c_str(), &in_the_way) == 0;
        return std::move(written.error())
            .context("cannot write " + (blocked ? shown_path(temporary) : named(path, *target)));
    }
    if (::rename(temporary.c_str(), target->c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return ErrorReport::from_errno(error).context("cannot replace " + named(path, *target));
    }
    sync_folder(target->parent_path());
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
