#include "thumbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "files.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {
namespace fs = std::filesystem;
namespace {

constexpr char k_magic[4] = {'G', 'T', 'H', '1'};
constexpr std::size_t k_header_bytes = 36;
constexpr std::string_view k_suffix = ".thumb";
constexpr std::string_view k_temporary_suffix = ".tmp";
constexpr std::string_view k_folder = ".thumbs";

std::uint64_t nanoseconds_since_1970(const timespec& time) {
    if (time.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
std::uint64_t get_le(std::string_view bytes, std::size_t offset, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    }
    return value;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return ErrorReport::from_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The cache folder, never through a link: a ".thumbs" that leads elsewhere would have the prune
// delete, and the writer write, in a folder that is not ours. Invalid when it is anything but a
// real folder (or missing).
UniqueFd open_cache_folder(const fs::path& clips_folder) {
    return UniqueFd(::open((clips_folder / k_folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> read_cache_file(int folder, const std::string& name) {
    auto file = open_regular_file(name, folder, O_NOFOLLOW);
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Only a file of the cache's: a folder, link or FIFO under one of its names is not.
void remove_cache_file(int folder, const char* name) {
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) unlinkat(folder, name, 0);
}

// A name of the cache's own: "<clip>.thumb", or the writer's "<clip>.tmp". Anything else in the
// folder is left alone.
struct CacheName {
    std::string_view clip;
    bool temporary = false;
};
std::optional<CacheName> cache_name(std::string_view name) {
    for (const std::string_view suffix : {k_suffix, k_temporary_suffix}) {
        if (!name.ends_with(suffix)) continue;
        const std::string_view clip = name.substr(0, name.size() - suffix.size());
        if (is_clip_file_name(clip)) return CacheName{clip, suffix == k_temporary_suffix};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ClipStamp> clip_stamp(const fs::path& clip) {
    struct stat info {};
    if (stat(clip.c_str(), &info) != 0) return std::nullopt;
    return clip_stamp_of(info);
}

ClipStamp clip_stamp_of(const struct stat& info) {
    ClipStamp stamp;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_ns = nanoseconds_since_1970(info.st_mtim);
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.changed_ns = nanoseconds_since_1970(info.st_ctim);
    return stamp;
}

std::optional<fs::path> thumb_path(const fs::path& clip) {
    if (!clip.has_filename() || !clip.has_parent_path()) {
        return std::nullopt;
    }
    return clip.parent_path() / k_folder / (clip.filename().string() + std::string(k_suffix));
}

ThumbSize thumb_size(std::uint32_t video_width, std::uint32_t video_height) {
    // A picture narrower than 2 pixels would scale to nothing; 2 is the least any scaler takes.
    const std::uint32_t width = std::max<std::uint32_t>(std::min<std::uint32_t>(video_width, 320) & ~1u, 2);
    const std::uint64_t source_width = video_width == 0 ? 1 : video_width;
    const std::uint64_t height = (std::uint64_t{width} * video_height / source_width) & ~std::uint64_t{1};
    return {width, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 2, UINT32_MAX - 1))};
}

std::optional<Thumbnail> thumb_load(const fs::path& clip) {
    const auto path = thumb_path(clip);
    if (!path) return std::nullopt;
    const UniqueFd folder = open_cache_folder(clip.parent_path());
    if (!folder.valid()) return std::nullopt;
    const auto bytes = read_cache_file(folder.get(), path->filename().string());
    if (!bytes) return std::nullopt;
    const auto stamp = clip_stamp(clip);
    if (!stamp) return std::nullopt;
    const std::string_view data(*bytes);
    if (data.size() < k_header_bytes || data.substr(0, 4) != std::string_view(k_magic, 4) ||
        get_le(data, 4, 8) != stamp->size || get_le(data, 12, 8) != stamp->modified_ns) {
        return std::nullopt;
    }
    Thumbnail thumbnail;
    // A length the clock cannot hold in nanoseconds is no thumbnail of ours.
    const std::uint64_t duration_ms = get_le(data, 20, 8);
    if (duration_ms > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000)) {
        return std::nullopt;
    }
    thumbnail.duration = std::chrono::milliseconds(static_cast<std::int64_t>(duration_ms));
    thumbnail.width = static_cast<std::uint32_t>(get_le(data, 28, 4));
    thumbnail.height = static_cast<std::uint32_t>(get_le(data, 32, 4));
    // 64-bit arithmetic: two 32-bit sides times 3 cannot overflow it.
    if (std::uint64_t{thumbnail.width} * thumbnail.height * 3 != data.size() - k_header_bytes) return std::nullopt;
    thumbnail.pixels.assign(data.begin() + k_header_bytes, data.end());
    return thumbnail;
}

Result<void> thumb_write(const fs::path& clip, const Thumbnail& thumbnail, const std::optional<ClipStamp>& made_from) {
    const auto path = thumb_path(clip);
    if (!path) return ErrorReport("bad clip path");
    const fs::path folder_path = path->parent_path();
    if (::mkdir(folder_path.c_str(), 0755) != 0 && errno != EEXIST) {
        return ErrorReport::from_errno(errno).context("cannot create " + shown_path(folder_path));
    }
    const UniqueFd folder = open_cache_folder(clip.parent_path());
    if (!folder.valid()) {
        // A link or a file in its place: no cache then, rather than one written somewhere else.
        const int code = errno;
        auto error = code == ELOOP || code == ENOTDIR ? ErrorReport("not a folder") : ErrorReport::from_errno(code);
        return std::move(error).context("cannot open " + shown_path(folder_path));
    }
    const auto stamp = clip_stamp(clip);
    if (!stamp) return ErrorReport::from_errno(errno).context("cannot read " + shown_path(clip));
    // Stamped as it is now, a picture of what the name held before would pass for current for good.
    if (made_from && *made_from != *stamp) return ErrorReport("the clip changed while its thumbnail was made");
    if (std::uint64_t{thumbnail.width} * thumbnail.height * 3 != thumbnail.pixels.size()) {
        return ErrorReport("thumbnail pixels do not match its size");
    }

    std::string bytes(k_magic, 4);
    put_u64(bytes, stamp->size);
    put_u64(bytes, stamp->modified_ns);
    const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(thumbnail.duration).count();
    put_u64(bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(duration_ms, 0)));
    put_u32(bytes, thumbnail.width);
    put_u32(bytes, thumbnail.height);
    bytes.append(reinterpret_cast<const char*>(thumbnail.pixels.data()), thumbnail.pixels.size());

    const std::string name = path->filename().string();
    const std::string temporary = clip.filename().string() + std::string(k_temporary_suffix);
    const fs::path shown = folder_path / temporary;
    // A fresh file: whatever a name of ours holds now (a FIFO would stall the open) is not reopened.
    if (::unlinkat(folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return ErrorReport::from_errno(errno).context("cannot create " + shown_path(shown));
    }
    UniqueFd fd(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return ErrorReport::from_errno(errno).context("cannot create " + shown_path(shown));
    auto written = write_all(fd.get(), bytes);
    if (fd.close() != 0 && written) written = ErrorReport::from_errno(errno);
    if (!written) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return std::move(written.error()).context("cannot write " + shown_path(shown));
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return ErrorReport::from_errno(code).context("cannot rename " + shown_path(shown));
    }
    return {};
}

void thumbs_prune(const fs::path& clips_folder) {
    UniqueFd folder = open_cache_folder(clips_folder);
    if (!folder.valid()) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(folder.get()), closedir);
    if (!listing) return;
    static_cast<void>(folder.release());  // the listing owns it now
    const int dir_fd = dirfd(listing.get());
    while (const dirent* entry = readdir(listing.get())) {
        const auto name = cache_name(entry->d_name);
        if (!name) continue;
        struct stat info {};
        // A temporary file is a leftover, or a write this scan races; that write then fails.
        if (!name->temporary && stat((clips_folder / name->clip).c_str(), &info) == 0) continue;
        remove_cache_file(dir_fd, entry->d_name);
    }
}

void thumb_remove(const fs::path& clip) {
    const auto path = thumb_path(clip);
    if (!path) return;
    const UniqueFd folder = open_cache_folder(clip.parent_path());
    if (folder.valid()) remove_cache_file(folder.get(), path->filename().c_str());
}

}  // namespace galvony
