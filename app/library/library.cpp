/*
 * Lists the clips of a folder, writes the text of their rows and loads their thumbnails.
 * library_scan_folder tidies the folder before listing it. From the visible rows library_ranges
 * works out what to load and what to keep, and library_load_order puts the loading in order.
 * library_load_thumbnails is a worker loop that takes paths from the job's queue and hands the
 * results to `post`. The job is shared with whoever fills the queue, so its queue and running
 * state change under its mutex, while thumbnails are made and posted with that mutex released.
 */
#include "library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "day_labels.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/part_file.h"

namespace galvony {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view k_dot = " \u00b7 ";
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t k_file_time_epoch_s = 11644473600;
// How often a clip that changes while its thumbnail is had is asked for again; one that keeps changing (a
// copy still being written) is left without a thumbnail until the next refresh.
constexpr int k_tries_while_changing = 3;

// The name without its extension; a name whose only dot leads it has none.
std::string_view stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Counts steps of 100 nanoseconds since 1601, so the start of 1970 is 116444736000000000. Earlier
// times than 1601 become 0 instead of wrapping around.
std::uint64_t file_time_of(const struct stat& info) {
    const std::int64_t seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) + k_file_time_epoch_s;
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * 10'000'000u + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
}

std::string two_digits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

std::string hour_minute(const LocalDateTime& time) { return two_digits(time.hour) + ":" + two_digits(time.minute); }

}  // namespace

std::vector<ScannedClip> library_list_clips(const fs::path& folder) {
    std::vector<ScannedClip> clips;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    if (!listing) return clips;
    // The descriptor belongs to `listing` and is closed with it. It lets fstatat look names up in
    // the open folder without building a path.
    const int dir_fd = dirfd(listing.get());
    while (const dirent* entry = readdir(listing.get())) {
        if (!is_clip_file_name(entry->d_name)) continue;
        struct stat info {};
        // The 0 makes links be followed, so size and time are those of the target. A dangling
        // link, or a file gone since readdir named it, is skipped.
        if (fstatat(dir_fd, entry->d_name, &info, 0) != 0) continue;
        clips.push_back({folder / entry->d_name, static_cast<std::uint64_t>(info.st_size), file_time_of(info),
                         clip_stamp_of(info)});
    }
    std::stable_sort(clips.begin(), clips.end(), [](const ScannedClip& a, const ScannedClip& b) {
        return static_cast<std::int64_t>(a.modified) > static_cast<std::int64_t>(b.modified);
    });
    return clips;
}

std::vector<ScannedClip> library_scan_folder(const fs::path& folder) {
    // What a save killed midway left behind; a save still running holds its file and keeps it, and
    // one just begun has not locked it yet.
    remove_clip_leftovers(folder, std::chrono::minutes(1));
    thumbs_prune(folder);
    return library_list_clips(folder);
}

// Units are decimal: 1,500,000 bytes give "1.5 MB" and 1,000,000,000 give "1.0 GB".
std::string library_size_text(std::uint64_t bytes) {
    const double megabytes = static_cast<double>(bytes) / 1'000'000.0;
    char text[64];
    if (megabytes >= 1000.0) {
        std::snprintf(text, sizeof text, "%.1f GB", megabytes / 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", megabytes);
    }
    return text;
}

std::string library_summary_text(std::size_t count, std::uint64_t total_bytes) {
    if (count == 0) return {};
    const std::string clips = count == 1 ? "1 clip" : std::to_string(count) + " clips";
    return clips + std::string(k_dot) + library_size_text(total_bytes);
}

std::string library_duration_text(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return minutes_seconds(0);
    const auto ns = static_cast<std::uint64_t>(duration.count());
    // Rounds to the nearest second, halves upwards: 59.5 s becomes 60 and shows as "1:00". Zero
    // and negative durations were dealt with above, before the cast to unsigned.
    return minutes_seconds(ns / 1'000'000'000u + (ns % 1'000'000'000u >= 500'000'000u ? 1 : 0));
}

ClipRowText clip_row_text(const fs::path& path, std::uint64_t size, const LocalDateTime& today) {
    const std::string name = path.filename().string();
    const std::string stem(stem_of(name));
    const std::string size_text = library_size_text(size);
    ClipRowText text;
    // A name without a stamp shows the date the file was last changed, or just the size if the
    // file cannot be read.
    const auto parsed = parse_clip_file_name(stem);
    if (!parsed) {
        text.title = one_line(stem);
        std::string date;
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) {
            date = date_month_day_year(local_time_of(info.st_mtim.tv_sec)) + std::string(k_dot);
        }
        text.subtitle = date + size_text;
        return text;
    }
    const LocalDateTime& saved = parsed->time;
    const std::string older = weekday_abbrev(saved) + ", " + month_abbrev(saved.month) + " " +
                              std::to_string(saved.day) + " " + std::to_string(saved.year);
    const std::string day = day_label(saved, today, older);
    // With a label, the time goes into the subtitle: "Boss fight" over "Today 18:07 · 12.3 MB".
    // Without one, the save time becomes the title, seconds included: "Mar 5 · 18:07:09" over
    // "Today · 12.3 MB".
    if (parsed->label) {
        text.title = one_line(*parsed->label);
        text.subtitle = day + " " + hour_minute(saved) + std::string(k_dot) + size_text;
    } else {
        text.title = month_abbrev(saved.month) + " " + std::to_string(saved.day) + std::string(k_dot) +
                     hour_minute(saved) + ":" + two_digits(saved.second);
        text.subtitle = day + std::string(k_dot) + size_text;
    }
    if (parsed->has_trailing_text) {
        text.title += " (edit)";
        text.badge = "EDIT";
    }
    return text;
}

// Ends are exclusive. Loading reaches one screenful beyond the visible rows on each side and
// keeping reaches two: rows 30 to 40 of 45 give load 20 to 45 and keep 10 to 45. Negative input
// counts as 0, and an end before the start gives an empty visible range.
RowRanges library_ranges(int visible_first, int visible_end, std::size_t count) {
    const std::size_t first = static_cast<std::size_t>(std::max(visible_first, 0));
    const std::size_t end = std::max(static_cast<std::size_t>(std::max(visible_end, 0)), first);
    const std::size_t n = end - first;
    auto below = [](std::size_t value, std::size_t by) { return value > by ? value - by : 0; };
    auto clamp = [count](std::size_t value) { return std::min(value, count); };
    // Saturating, so a huge visible end cannot wrap the sums around.
    auto above = [](std::size_t value, std::size_t by) { return value > SIZE_MAX - by ? SIZE_MAX : value + by; };
    RowRanges ranges;
    ranges.visible = {clamp(first), clamp(end)};
    ranges.load = {clamp(below(first, n)), clamp(above(end, n))};
    ranges.keep = {clamp(below(first, 2 * n)), clamp(above(end, 2 * n))};
    return ranges;
}

// Visible rows come first, then those below, then those above with the nearest first. Visible 30
// to 40 and load 20 to 45 give 30 to 39, 40 to 44, then 29 down to 20.
std::vector<std::size_t> library_load_order(const RowRanges& ranges) {
    std::vector<std::size_t> rows;
    for (std::size_t row = ranges.visible.first; row < ranges.visible.end; ++row) rows.push_back(row);
    for (std::size_t row = ranges.visible.end; row < ranges.load.end; ++row) rows.push_back(row);
    // `row` stays one above the row it stands for, so the unsigned counter can stop at 0 without
    // wrapping.
    for (std::size_t row = std::min(ranges.visible.first, ranges.load.end); row > ranges.load.first; --row) {
        rows.push_back(row - 1);
    }
    return rows;
}

void library_load_thumbnails(ThumbnailJob& job, const ThumbnailSource& source,
                             const std::function<bool(ClipDetails)>& post) {
    for (;;) {
        fs::path path;
        {
            std::lock_guard lock(job.mutex);
            // Finding the queue empty and clearing `running` happen under one lock. Whoever adds a
            // clip under the same mutex therefore sees either a worker that will still find it or
            // one that has stopped.
            if (job.queue.empty()) {
                job.current.reset();
                job.running = false;
                return;
            }
            path = std::move(job.queue.front());
            job.queue.pop_front();
            job.current = path;
            // Cleared together with the change of `current`, so a request to leave the previous
            // clip does not stop this one.
            job.current_left = false;
            job.running = true;
        }
        ClipDetails details{path, std::nullopt, std::nullopt};
        bool left = false;
        const auto keep_going = [&job, &left] {
            // Once set, `left` stays set, even if the clip is wanted again and `current_left` is
            // cleared; the source may already have given up by then.
            left = left || job.current_left;
            return !left;
        };
        Result<Thumbnail> made = ErrorReport("not asked");
        for (int tries = 0; tries < k_tries_while_changing && !left; ++tries) {
            const auto before = clip_stamp(path);
            made = source(path, keep_going);
            const auto after = clip_stamp(path);
            // Equal stamps before and after mean the thumbnail belongs to the file as it stands.
            // If all tries see a change, the result is posted with neither stamp nor thumbnail.
            if (before == after) {
                details.stamp = after;
                break;
            }
            made = ErrorReport("the clip changed while its thumbnail was had");
        }
        if (made) details.thumbnail = std::move(*made);
        {
            // Once posted, the result may be dropped by a scroll before a later scroll wants the clip
            // again; that start must queue it, not take it as still being loaded.
            std::lock_guard lock(job.mutex);
            job.current.reset();
            // A thumbnail finished despite the request to leave is still posted. An unfinished one
            // is not, and its clip returns to the front of the queue if it is wanted again.
            if (!made && left) {
                // Not a failure of the clip: it was left, and may have been wanted again since.
                if (!job.current_left) job.queue.push_front(path);
                continue;
            }
        }
        if (!post(std::move(details))) {
            // Nobody takes results any more; a later start must not find a worker marked alive.
            std::lock_guard lock(job.mutex);
            job.running = false;
            return;
        }
    }
}

}  // namespace galvony
