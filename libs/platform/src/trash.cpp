#include "galvony/platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "galvony/platform/file_write.h"
#include "galvony/platform/one_line.h"

namespace galvony {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_info_suffix = ".trashinfo";
constexpr std::size_t k_name_max = 255;
constexpr int k_max_name_tries = 10000;

TrashFailure failure(int code, std::string context) {
    return TrashFailure{code, ErrorReport::from_errno(code).context(std::move(context))};
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// The n-th name tried for an item: "name.ext", then "name.2.ext", "name.3.ext", ..., each short
// enough that its ".trashinfo" record still fits in one directory entry.
std::string candidate_name(const fs::path& original, int n) {
    std::string stem = original.stem().string();
    std::string extension = original.extension().string();
    if (extension.size() > 32) {
        stem += extension;
        extension.clear();
    }
    std::string suffix = n > 1 ? "." + std::to_string(n) : "";
    std::size_t room = k_name_max - k_info_suffix.size() - suffix.size() - extension.size();
    return cut_utf8(stem, room) + suffix + extension;
}

std::optional<int> make_private_folder(const fs::path& folder) {
    if (mkdir(folder.c_str(), 0700) == 0) {
        return std::nullopt;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        return errno;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ENOTDIR;
    }
    return std::nullopt;
}

// A trash folder that another user made, or a symlink another user put there, is none of ours.
bool owned_by_us(const fs::path& folder) {
    struct stat info {};
    return lstat(folder.c_str(), &info) == 0 && info.st_uid == getuid();
}

// Where a path lies. Bind mounts of one file system share its device number, yet a rename between them
// fails, so the mount itself is compared where the kernel names it (the ids /proc/self/mountinfo lists).
struct MountKey {
    dev_t device = 0;
    std::optional<std::uint64_t> mount;

    bool operator==(const MountKey& other) const {
        return mount && other.mount ? *mount == *other.mount : device == other.device;
    }
};

std::optional<MountKey> mount_of(const fs::path& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) {
        return std::nullopt;
    }
    MountKey key{makedev(info.stx_dev_major, info.stx_dev_minor), std::nullopt};
    if ((info.stx_mask & STATX_MNT_ID) != 0) {
        key.mount = info.stx_mnt_id;
    }
    return key;
}

// The folder `uid` in a shared "$top/.Trash" that an administrator made: used only while that folder is
// no symlink and has the sticky bit, so that no other user can take the folder in it from us.
std::optional<fs::path> shared_top_trash(const fs::path& top) {
    const fs::path shared = top / ".Trash";
    struct stat info {};
    if (lstat(shared.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0) {
        return std::nullopt;
    }
    fs::path folder = shared / std::to_string(getuid());
    if (make_private_folder(folder) || !owned_by_us(folder)) {
        return std::nullopt;
    }
    return folder;
}

// The home trash, made when missing. A symlink in its place is followed, as file managers do, to a folder
// that must be this user's like the link itself; nothing is made at the far end of a link.
std::optional<TrashFailure> ready_home_trash(const fs::path& trash) {
    std::error_code ec;
    fs::create_directories(trash.parent_path(), ec);
    if (ec) {
        return failure(ec.value(), "cannot create " + shown_path(trash));
    }
    // The Trash itself is private, like its files/ and info/.
    if (mkdir(trash.c_str(), 0700) == 0) {
        return std::nullopt;
    }
    if (errno != EEXIST) {
        return failure(errno, "cannot create " + shown_path(trash));
    }
    struct stat followed {};
    if (stat(trash.c_str(), &followed) != 0) {
        return failure(errno, "cannot use the trash folder " + shown_path(trash));
    }
    if (!S_ISDIR(followed.st_mode)) {
        return failure(ENOTDIR, "cannot use the trash folder " + shown_path(trash));
    }
    if (followed.st_uid != getuid() || !owned_by_us(trash)) {
        return failure(EPERM, shown_path(trash) + " is not a trash folder of this user");
    }
    return std::nullopt;
}

// The mount a path lies on, or would once made: that of its nearest existing folder.
std::optional<MountKey> mount_of_nearest(fs::path path) {
    for (;;) {
        if (auto mount = mount_of(path)) {
            return mount;
        }
        if (!path.has_relative_path()) {
            return std::nullopt;
        }
        path = path.parent_path();
    }
}

struct TrashPlace {
    fs::path folder;     // holds files/ and info/
    fs::path info_path;  // what the record's Path= names: absolute, or relative to the mount top
};

Expected<TrashPlace, TrashFailure> choose_trash(const fs::path& parent, const fs::path& name,
                                                const XdgEnvironment& env) {
    auto parent_mount = mount_of(parent);
    if (!parent_mount) {
        return failure(errno, "cannot read " + shown_path(parent));
    }
    if (auto home_trash = home_trash_folder(env)) {
        // A home trash that cannot be used answers only for what would go there: clips on other mounts
        // have trash folders of their own.
        if (auto unusable = ready_home_trash(*home_trash)) {
            if (mount_of_nearest(*home_trash) == parent_mount) {
                return std::move(*unusable);
            }
        } else if (mount_of(*home_trash) == parent_mount) {
            return TrashPlace{*home_trash, parent / name};
        }
    }
    // The item's own mount: climb to its top, where a file manager looks for the trash of what lies there.
    fs::path top = parent;
    while (top.has_relative_path() && mount_of(top.parent_path()) == parent_mount) {
        top = top.parent_path();
    }
    fs::path relative = (parent / name).lexically_relative(top);
    if (auto shared = shared_top_trash(top)) {
        return TrashPlace{*shared, relative};
    }
    fs::path folder = top / (".Trash-" + std::to_string(getuid()));
    if (auto error = make_private_folder(folder)) {
        return failure(*error, "cannot use the trash folder " + shown_path(folder));
    }
    if (!owned_by_us(folder)) {
        return failure(EPERM, shown_path(folder) + " is not a trash folder of this user");
    }
    return TrashPlace{folder, relative};
}

std::string deletion_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::optional<int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

}  // namespace

Result<fs::path> home_trash_folder(const XdgEnvironment& env) {
    auto data = data_folder(env);
    if (!data) {
        return data.error();
    }
    return *data / "Trash";
}

std::string trash_percent_encode(std::string_view path) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                     byte == '-' || byte == '_' || byte == '.' || byte == '~' || byte == '/';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0xF];
        }
    }
    return encoded;
}

Expected<fs::path, TrashFailure> move_to_trash(const fs::path& file, const XdgEnvironment& env) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec).lexically_normal();
    if (ec) {
        return failure(ec.value(), "cannot find " + shown_path(file));
    }
    if (!absolute.has_filename()) {
        return failure(EINVAL, "cannot move " + shown_path(file) + " to the Trash");
    }
    struct stat item {};
    if (lstat(absolute.c_str(), &item) != 0) {
        return failure(errno, "cannot find " + shown_path(absolute));
    }
    // The record must name the item the way it can be found again, through no symlinked folder.
    fs::path parent = fs::canonical(absolute.parent_path(), ec);
    if (ec) {
        return failure(ec.value(), "cannot find " + shown_path(absolute.parent_path()));
    }
    const fs::path name = absolute.filename();

    auto place = choose_trash(parent, name, env);
    if (!place) {
        return place.error();
    }
    const fs::path files = place->folder / "files";
    const fs::path info = place->folder / "info";
    for (const auto& folder : {files, info}) {
        if (auto error = make_private_folder(folder)) {
            return failure(*error, "cannot create " + shown_path(folder));
        }
    }

    const std::string record = "[Trash Info]\nPath=" + trash_percent_encode(place->info_path.string()) +
                               "\nDeletionDate=" + deletion_date() + "\n";
    for (int n = 1; n <= k_max_name_tries; ++n) {
        const std::string candidate = candidate_name(name, n);
        const fs::path info_path = info / (candidate + std::string(k_info_suffix));
        int fd = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return failure(errno, "cannot write " + shown_path(info_path));
        }
        std::optional<int> write_error = write_all(fd, record);
        if (!write_error && fsync(fd) != 0) {
            write_error = errno;
        }
        if (close(fd) != 0 && !write_error) {
            write_error = errno;
        }
        if (write_error) {
            unlink(info_path.c_str());
            return failure(*write_error, "cannot write " + shown_path(info_path));
        }
        const fs::path target = files / candidate;
        int moved = rename_no_replace(absolute, target);
        if (moved == 0) {
            return target;
        }
        unlink(info_path.c_str());
        if (moved != EEXIST) {
            return failure(moved, "cannot move " + shown_path(absolute) + " to the Trash");
        }
    }
    return failure(EEXIST, "no free name in the Trash for " + shown_path(name));
}

}  // namespace galvony
