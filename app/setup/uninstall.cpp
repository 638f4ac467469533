#include "uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "galvony/platform/unique_fd.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_quit_timeout = 10s;
// Deeper than anything the installer makes; a deeper tree is not ours to walk.
constexpr int k_max_depth = 32;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens the entry `name` of the folder `parent_fd` as a folder of its own, never through a link.
std::unique_ptr<DIR, DirCloser> open_folder_at(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
    if (!listing) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return listing;
}

// Empties a folder, never following a link: links are removed as the entries they are.
Result<void> empty_folder(DIR* listing, int depth) {
    if (depth > k_max_depth) return ErrorReport::from_errno(ELOOP);
    const int folder_fd = ::dirfd(listing);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) return ErrorReport::from_errno(errno);
            return {};
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrorReport::from_errno(errno).context(name);
        }
        int flags = 0;
        if (S_ISDIR(info.st_mode)) {
            auto child = open_folder_at(folder_fd, name.c_str());
            if (!child) return ErrorReport::from_errno(errno).context(name);
            if (auto emptied = empty_folder(child.get(), depth + 1); !emptied) {
                return std::move(emptied.error()).context(name);
            }
            flags = AT_REMOVEDIR;
        }
        if (::unlinkat(folder_fd, name.c_str(), flags) != 0) return ErrorReport::from_errno(errno).context(name);
    }
}

}  // namespace

bool is_setup_file_name(const fs::path& program_file) {
    const std::string stem = program_file.filename().stem().string();
    if (stem.empty()) return false;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(stem);
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    return lowered.find("setup") != std::string::npos;
}

bool is_setup_copy(const SetupEnvironment& env) {
    auto program = running_program_file(env);
    return program && is_setup_file_name(*program);
}

Result<void> remove_install_folder(const SetupEnvironment& env) {
    auto folder = install_folder(env);
    if (!folder) return ErrorReport("no local app data folder");
    const char* k_failed = "cannot remove the program folder";
    if (!folder->is_absolute()) return ErrorReport("the install folder is not an absolute path").context(k_failed);

    UniqueFd parent(::open(folder->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        if (errno == ENOENT) return {};
        return ErrorReport::from_errno(errno).context(k_failed);
    }
    const std::string name = folder->filename().string();
    auto target = open_folder_at(parent.get(), name.c_str());
    if (!target) {
        if (errno == ENOENT) return {};
        // ELOOP or ENOTDIR: a link or a file stands where the folder should be; it is not ours.
        return ErrorReport::from_errno(errno).context(k_failed);
    }
    struct stat info {};
    if (::fstat(::dirfd(target.get()), &info) != 0) return ErrorReport::from_errno(errno).context(k_failed);
    if (info.st_uid != ::getuid()) return ErrorReport("the install folder belongs to another user").context(k_failed);

    if (auto emptied = empty_folder(target.get(), 0); !emptied) return std::move(emptied.error()).context(k_failed);
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        return ErrorReport::from_errno(errno).context(k_failed);
    }
    return {};
}

Result<void> uninstall(const SetupEnvironment& env) {
    if (env.quit_running) static_cast<void>(env.quit_running(k_quit_timeout));
    // What lies outside the install folder is removed on a best-effort basis.
    static_cast<void>(set_autostart(false, env));
    if (auto entry = uninstall_entry_path(env)) ::unlink(entry->c_str());
    if (auto launcher = launcher_entry_path(env)) ::unlink(launcher->c_str());
    return remove_install_folder(env);
}

void post_update_cleanup(const SetupEnvironment& env) {
    if (!is_installed_copy(env)) return;
    auto folder = install_folder(env);
    if (!folder) return;
    const fs::path program = installed_program(*folder);
    ::unlink(side_file(program, k_old_suffix).c_str());
    // A copy started by hand while a setup copy installs would take the program being written for
    // a leftover; only under the lock is it one.
    if (InstallLock::take(*folder)) ::unlink(side_file(program, k_new_suffix).c_str());
    ::unlink(side_file(program, k_undone_suffix).c_str());
    static_cast<void>(write_uninstall_entry(program, env));
}

}  // namespace galvony
