#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "galvony/platform/error.h"

struct stat;

namespace galvony {

// A clip's thumbnail: RGB pixels (3 bytes each, rows top to bottom, no gaps) and the clip's length.
struct Thumbnail {
    std::vector<std::uint8_t> pixels;
    std::chrono::nanoseconds duration{0};
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Thumbnail&) const = default;
};

// The cached thumbnail of a clip: "<clip folder>/.thumbs/<clip file name>.thumb"; none when the
// path has no file name or no folder.
std::optional<std::filesystem::path> thumb_path(const std::filesystem::path& clip);

// The thumbnail's size for a video of width × height: at most 320 wide, both sides even and at
// least 2, the aspect kept as far as whole pixels allow.
struct ThumbSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ThumbSize&) const = default;
};
ThumbSize thumb_size(std::uint32_t video_width, std::uint32_t video_height);

// A clip file as the cache knows it. The cache file keeps size and modification time; which file it
// is (device, inode) and its change time also tell a clip put in its place with the same size and time.
struct ClipStamp {
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;  // since 1970; 0 for anything earlier
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t changed_ns = 0;  // since 1970; 0 for anything earlier
    bool operator==(const ClipStamp&) const = default;
};

// The clip's stamp now; none (errno says why) when its metadata cannot be read.
std::optional<ClipStamp> clip_stamp(const std::filesystem::path& clip);
// The stamp of a clip whose metadata is at hand.
ClipStamp clip_stamp_of(const struct stat& info);

// The cached thumbnail when its file is whole and was made from the clip as it is now (same size,
// same modification time); none otherwise, whatever the reason.
std::optional<Thumbnail> thumb_load(const std::filesystem::path& clip);

// Stores the thumbnail in the cache, stamped with the clip's present size and modification time.
// The file appears whole or not at all. Given `made_from`, the clip's stamp from before the thumbnail
// was made, a clip that is no longer that file as it was is not stored (an error), so that the next
// load makes its thumbnail again.
Result<void> thumb_write(const std::filesystem::path& clip, const Thumbnail& thumbnail,
                         const std::optional<ClipStamp>& made_from = std::nullopt);

// Deletes the clip's cache file; reports nothing.
void thumb_remove(const std::filesystem::path& clip);

// Deletes the cache files whose clip is gone (and the writer's left-over temporary files). Reports
// nothing. Neither touches a ".thumbs" that is not a real folder, nor anything in it but regular
// files named as the cache names them.
void thumbs_prune(const std::filesystem::path& clips_folder);

}  // namespace galvony
