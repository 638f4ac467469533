#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "galvony/platform/error.h"
#include "thumbs.h"

namespace galvony {

// One MP4 file of the clips folder, as its directory entry describes it.
struct ScannedClip {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // 100 ns units since 1601-01-01 UTC
    ClipStamp stamp;

    bool operator==(const ScannedClip&) const = default;
};

// The clips of the folder, newest first (equal times keep the listing's order). A folder that
// cannot be listed has none; entries that cannot be read are left out.
std::vector<ScannedClip> library_list_clips(const std::filesystem::path& folder);

// The scan a refresh runs: leftovers of killed saves and orphaned thumbnails go, then the clips are listed.
std::vector<ScannedClip> library_scan_folder(const std::filesystem::path& folder);

// The texts of a clip's card.
struct ClipRowText {
    std::string title;
    std::string subtitle;
    std::string badge;

    bool operator==(const ClipRowText&) const = default;
};
ClipRowText clip_row_text(const std::filesystem::path& path, std::uint64_t size, const LocalDateTime& today);

// "12.3 MB", or from 1000 MB on "1.5 GB".
std::string library_size_text(std::uint64_t bytes);
// "", "1 clip · 12.3 MB", "3 clips · 4.5 MB".
std::string library_summary_text(std::size_t count, std::uint64_t total_bytes);
// The clip's length rounded to whole seconds (half away from zero): "1:05".
std::string library_duration_text(std::chrono::nanoseconds duration);

// A half-open range of row numbers.
struct RowRange {
    std::size_t first = 0;
    std::size_t end = 0;

    bool contains(std::size_t row) const { return row >= first && row < end; }
    bool operator==(const RowRange&) const = default;
};

// The rows on screen, the rows whose thumbnails are loaded (one screenful either side) and the
// rows that may keep theirs (two screenfuls either side), for `count` rows.
struct RowRanges {
    RowRange visible;
    RowRange load;
    RowRange keep;

    bool operator==(const RowRanges&) const = default;
};
RowRanges library_ranges(int visible_first, int visible_end, std::size_t count);

// The rows of the load range in the order their thumbnails are wanted: the visible rows top down,
// the rows below top down, then the rows above nearest first.
std::vector<std::size_t> library_load_order(const RowRanges& ranges);

// The thumbnail worker's work list, shared with the UI thread. `mutex` guards every field; `current_left` is
// written under it and read without it too.
struct ThumbnailJob {
    std::mutex mutex;
    std::deque<std::filesystem::path> queue;
    std::optional<std::filesystem::path> current;  // the clip the worker is on
    bool running = false;                          // a worker thread is alive
    // The current clip is no longer wanted: making its thumbnail stops.
    std::atomic<bool> current_left = false;
};

// What the worker found for one clip: its thumbnail and length, or none when the clip is unreadable, and
// the clip as it was all the while they were had (none when its metadata could not be read).
struct ClipDetails {
    std::filesystem::path path;
    std::optional<Thumbnail> thumbnail;
    std::optional<ClipStamp> stamp = std::nullopt;
};

// Where a thumbnail comes from: the cache, else made from the clip; `keep_going` as thumb_make asks it.
using ThumbnailSource =
    std::function<Result<Thumbnail>(const std::filesystem::path&, const std::function<bool()>& keep_going)>;

// The worker's loop: takes clips from the front of the job's queue until it is empty and hands each
// result to `post`; stops early when `post` answers false (nobody takes results any more). A clip left
// while it is made (`current_left`) is not reported: it is queued again first when it is wanted again by then.
// A clip that changed while its thumbnail was had is asked for again, a few times at most: a picture of what
// its name held before must not stand for it.
void library_load_thumbnails(ThumbnailJob& job, const ThumbnailSource& source,
                             const std::function<bool(ClipDetails)>& post);

}  // namespace galvony
