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

#include "galvony/platform/read_file.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {
namespace fs = std::filesystem;
namespace {

constexpr char k_magic[4] = {'G', 'T', 'H', '1'};
constexpr std::size_t k_header_bytes = 36;
constexpr std::string_view k_suffix = ".thumb";

struct ClipStamp {
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;  // since 1970; 0 for anything earlier
};

std::optional<ClipStamp> clip_stamp(const fs::path& clip) {
    struct stat info {};
    if (stat(clip.c_str(), &info) != 0) return std::nullopt;
    ClipStamp stamp;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    if (info.st_mtim.tv_sec >= 0) {
        stamp.modified_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                            static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    }
    return stamp;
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

}  // namespace

std::optional<fs::path> thumb_path(const fs::path& clip) {
    if (!clip.has_filename() || !clip.has_parent_path()) {
        return std::nullopt;
    }
    return clip.parent_path() / ".thumbs" / (clip.filename().string() + ".thumb");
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
    const auto bytes = read_whole_file(*path);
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

Result<void> thumb_write(const fs::path& clip, const Thumbnail& thumbnail) {
    const auto path = thumb_path(clip);
    if (!path) return ErrorReport("bad clip path");
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) {
        return ErrorReport::from_errno(error.value()).context("cannot create " + path->parent_path().string());
    }
    const auto stamp = clip_stamp(clip);
    if (!stamp) return ErrorReport::from_errno(errno).context("cannot read " + clip.string());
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

    fs::path temporary = *path;
    temporary.replace_extension("tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return ErrorReport::from_errno(errno).context("cannot create " + temporary.string());
    auto written = write_all(fd.get(), bytes);
    if (fd.close() != 0 && written) written = ErrorReport::from_errno(errno);
    if (!written) {
        ::unlink(temporary.c_str());
        return std::move(written.error()).context("cannot write " + temporary.string());
    }
    if (::rename(temporary.c_str(), path->c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return ErrorReport::from_errno(code).context("cannot rename " + temporary.string());
    }
    return {};
}

void thumbs_prune(const fs::path& clips_folder) {
    const fs::path folder = clips_folder / ".thumbs";
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    if (!listing) return;
    const int dir_fd = dirfd(listing.get());
    while (const dirent* entry = readdir(listing.get())) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string_view clip_name = name;
        if (clip_name.ends_with(k_suffix)) clip_name.remove_suffix(k_suffix.size());
        struct stat info {};
        if (clip_name.empty() || stat((clips_folder / clip_name).c_str(), &info) != 0) {
            unlinkat(dir_fd, entry->d_name, 0);
        }
    }
}

}  // namespace galvony
