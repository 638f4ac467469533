// The clip library's scan, row texts, row ranges, thumbnail cache and worker loop.
#include "library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "day_labels.h"
#include "galvony/platform/part_file.h"
#include "galvony/testing/crowded_moov.h"
#include "galvony/testing/hang_guard.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/work_stop.h"
#include "test_videos.h"
#include "thumb_make.h"
#include "thumbs.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using testing::held_open;
using testing::make_video;
using testing::open_and_close_writer;
using testing::returns_within;
using testing::TempDir;

// Passed to clip_row_text as the current time, so that the expected "Today", "Yesterday" and
// weekday names hold whatever day the tests run on.
const LocalDateTime k_today{2024, 3, 5, 18, 0, 0};  // a Tuesday

// Creates the file or empties the one already there, then sets its length without writing any
// data, so the bytes read as zeros and a 500 MB file costs next to nothing. An mtime of 0 leaves
// the current time in place. Called again on the same path it keeps the same file, which lets
// tests change a clip's time alone or age a file that someone else holds open.
void make_file(const fs::path& path, std::uint64_t size, std::time_t mtime = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from make_file only. The calling test is marked failed but runs on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    if (mtime != 0) {
        // Access and modification time are both set to a whole second, with no nanoseconds, so the
        // time a cache header should hold can be worked out exactly.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

TEST(ClipRowText, TitlesSubtitlesAndBadges) {
    struct Case {
        const char* name;
        std::uint64_t size;
        ClipRowText expected;
    };
    // The day and time come from the stamp in the name. A "Galvony" clip has no title of its own,
    // so the day and the time to the second become its title and the subtitle drops the time.
    // Weekday names reach back six days: in this leap year February 28 is six days before March 5
    // and reads "Wednesday", while February 27 is seven days back and would read "Tuesday" like
    // today, so it gets its full date, as does a day still to come.
    const Case cases[] = {
        {"Game 2024-03-05 14-03-22.mp4", 12'345'678, {"Game", "Today 14:03 \u00b7 12.3 MB", ""}},
        {"Galvony 2024-03-05 14-03-22.mp4", 12'345'678, {"Mar 5 \u00b7 14:03:22", "Today \u00b7 12.3 MB", ""}},
        {"Game 2024-03-04 09-00-00.mp4", 1'000'000, {"Game", "Yesterday 09:00 \u00b7 1.0 MB", ""}},
        {"Game 2024-03-03 09-00-00.mp4", 1'000'000, {"Game", "Sunday 09:00 \u00b7 1.0 MB", ""}},
        {"Game 2024-02-28 09-00-00.mp4", 1'000'000, {"Game", "Wednesday 09:00 \u00b7 1.0 MB", ""}},
        {"Game 2024-02-27 09-00-00.mp4", 1'000'000, {"Game", "Tue, Feb 27 2024 09:00 \u00b7 1.0 MB", ""}},
        {"Game 2024-03-06 09-00-00.mp4", 1'000'000, {"Game", "Wed, Mar 6 2024 09:00 \u00b7 1.0 MB", ""}},
        {"Game 2024-03-05 14-03-22 edit 2.mp4", 1'500'000'000, {"Game (edit)", "Today 14:03 \u00b7 1.5 GB", "EDIT"}},
        {"Galvony 2024-03-05 14-03-22 edit.mp4", 5, {"Mar 5 \u00b7 14:03:22 (edit)", "Today \u00b7 0.0 MB", "EDIT"}},
        // Renamed by hand: a line feed, a tab, a carriage return and a C1 control become spaces.
        {"Boss\nfight\tround 2024-03-05 14-03-22.mp4",
         1'000'000,
         {"Boss fight round", "Today 14:03 \u00b7 1.0 MB", ""}},
        {"Boss\r\n\u0085fight 2024-03-05 14-03-22 edit.mp4",
         1'000'000,
         {"Boss   fight (edit)", "Today 14:03 \u00b7 1.0 MB", "EDIT"}},
        {"my\nclip\tname.mp4", 1'000'000, {"my clip name", "1.0 MB", ""}},
        {"line\u2028and\u2029paragraph.mp4", 1'000'000, {"line and paragraph", "1.0 MB", ""}},
    };
    for (const Case& c : cases) {
        // The size is passed in and not read from the disk, so none of these clips has to exist.
        // Names without a stamp then show the size alone.
        EXPECT_EQ(clip_row_text(fs::path("/clips") / c.name, c.size, k_today), c.expected) << c.name;
    }
}

TEST(ClipRowText, NameWithoutTimeStampShowsTheFileDate) {
    TempDir temp;
    // Only the last extension is cut off, so the inner dot stays and the title is "my.video".
    const fs::path clip = temp / "my.video.mp4";
    // 2024-03-05 12:00 UTC; the test runs in UTC.
    make_file(clip, 999'949'999, 1709640000);
    // 999,949,999 bytes are 999.949999 MB, just under the point where one decimal would round up
    // to 1000.0.
    EXPECT_EQ(clip_row_text(clip, 999'949'999, k_today), (ClipRowText{"my.video", "Mar 5 2024 \u00b7 999.9 MB", ""}));
    // This file was never created, so there is no date to show and the subtitle is the size alone.
    // 1,000,000,000 bytes is where GB begins.
    EXPECT_EQ(clip_row_text(temp / "gone.mp4", 1'000'000'000, k_today), (ClipRowText{"gone", "1.0 GB", ""}));
}

TEST(LibraryTexts, SizesSummariesAndLengths) {
    // The unit is chosen from the byte count before rounding: one byte short of a GB is still
    // counted in MB, and then rounds up to 1000.0.
    EXPECT_EQ(library_size_text(999'999'999), "1000.0 MB");
    EXPECT_EQ(library_size_text(123'456'789), "123.5 MB");
    EXPECT_EQ(library_size_text(2'500'000'000), "2.5 GB");
    // An empty library gives an empty text, not "0 clips".
    EXPECT_EQ(library_summary_text(0, 0), "");
    EXPECT_EQ(library_summary_text(1, 999'999'999), "1 clip \u00b7 1000.0 MB");
    EXPECT_EQ(library_summary_text(3, 4'500'000), "3 clips \u00b7 4.5 MB");

    using std::chrono::milliseconds;
    // Lengths round to the nearest second before they are split: 59.5 s becomes 60 s and so
    // "1:00", not "0:60" or "0:59". Minutes are not carried into hours, so 3665 s is 61 minutes
    // and 5 seconds, and a negative length counts as zero.
    const std::pair<milliseconds, const char*> lengths[] = {
        {milliseconds(59'500), "1:00"}, {milliseconds(400), "0:00"},        {milliseconds(7'000), "0:07"},
        {milliseconds(90'000), "1:30"}, {milliseconds(3'665'000), "61:05"}, {milliseconds(-5), "0:00"},
    };
    for (const auto& [length, text] : lengths) EXPECT_EQ(library_duration_text(length), text) << length.count();
}

TEST(LibraryRanges, WindowsAroundTheVisibleRows) {
    // Ranges are half open and grow by the number of visible rows. Rows 16 to 24 are 8 rows, so
    // the second range adds 8 on each side and the third 16, which reaches 0 and 40.
    EXPECT_EQ(library_ranges(16, 24, 40), (RowRanges{{16, 24}, {8, 32}, {0, 40}}));
    // At the end of the list only the upper side is cut off. The lower side still reaches one and
    // two screens back, to 24 and 16.
    EXPECT_EQ(library_ranges(32, 40, 40), (RowRanges{{32, 40}, {24, 40}, {16, 40}}));
    // Nothing visible yet, negative or reversed bounds, and a list shorter than the screen.
    EXPECT_EQ(library_ranges(0, 0, 10), (RowRanges{{0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(library_ranges(-3, -1, 10), (RowRanges{{0, 0}, {0, 0}, {0, 0}}));
    // Reversed bounds collapse to an empty range at the first row. An empty range has no rows to
    // grow by, so all three stay empty.
    EXPECT_EQ(library_ranges(5, 2, 10), (RowRanges{{5, 5}, {5, 5}, {5, 5}}));
    EXPECT_EQ(library_ranges(0, 8, 3), (RowRanges{{0, 3}, {0, 3}, {0, 3}}));
    // The largest 32-bit int must be cut to the list's length before anything is added to it, or
    // widening the range would overflow.
    EXPECT_EQ(library_ranges(0, 2147483647, 3), (RowRanges{{0, 3}, {0, 3}, {0, 3}}));

    // Two visible rows widen to rows 2 up to 8. The visible ones load first, then those after
    // them, then those before them with the nearest first: 4 and 5, 6 and 7, 3 and 2. Rows found
    // only in the widest range are not loaded.
    EXPECT_EQ(library_load_order(library_ranges(4, 6, 20)), (std::vector<std::size_t>{4, 5, 6, 7, 3, 2}));
    EXPECT_EQ(library_load_order(library_ranges(0, 2, 3)), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(LibraryScan, ListsMp4FilesNewestFirst) {
    TempDir temp;
    // The times are not in the order the files are created, so a listing in creation order or by
    // name would not pass.
    make_file(temp / "old.mp4", 1, 1'000'000);
    make_file(temp / "Clip.MP4", 2, 3'000'000);
    make_file(temp / "mid.Mp4", 3, 2'000'000);
    // A name that is nothing but ".mp4" is a hidden file without an extension to std::filesystem,
    // so it is no clip.
    make_file(temp / ".mp4", 4);
    make_file(temp / "clip.mp4.tmp", 5);
    make_file(temp / "notes.txt", 6);
    const auto clips = library_list_clips(temp.path());
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].path, temp / "Clip.MP4");
    EXPECT_EQ(clips[0].size, 2u);
    // 100 ns units since 1601.
    EXPECT_EQ(clips[0].modified, (3'000'000ull + 11'644'473'600ull) * 10'000'000ull);
    EXPECT_EQ(clips[1].path, temp / "mid.Mp4");
    EXPECT_EQ(clips[2].path, temp / "old.mp4");

    // A folder that does not exist gives an empty list, not an error or an exception.
    EXPECT_TRUE(library_list_clips(temp / "missing").empty());
}

TEST(LibraryScan, TakesAwayWhatKilledSavesLeftAndNothingElse) {
    TempDir temp;
    // The scan judges a leftover's age by the real clock, so these times are counted back from now
    // and not fixed.
    const std::time_t now = std::time(nullptr);
    make_file(temp / "Clip.mp4", 7, now - 3600);
    make_file(temp / ".Killed 2025-03-03 14-05-09.mp4.part", 500'000'000, now - 3600);
    make_file(temp / ".Starting 2025-03-03 14-05-09.mp4.part", 10, now - 5);
    // Hidden files of the user's own, however old.
    make_file(temp / ".notes.part", 10, now - 3600);
    // Hidden and ending in ".mp4.part", but with no time stamp in its name, so it can't be told
    // from a file of the user's own and has to stay.
    make_file(temp / ".Holiday.mp4.part", 10, now - 3600);
    auto writing = PartFile::create(temp / "Writing 2025-03-03 14-05-09.mp4");
    ASSERT_TRUE(writing);
    // Sets the time of the file back an hour while the PartFile still has it. By name and age it
    // could now be taken away, so only the hold protects it. The writing object must therefore
    // live until after the scan.
    make_file(writing->path(), 20, now - 3600);

    const auto clips = library_scan_folder(temp.path());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].path, temp / "Clip.mp4");
    EXPECT_FALSE(fs::exists(temp / ".Killed 2025-03-03 14-05-09.mp4.part"));
    EXPECT_TRUE(fs::exists(temp / ".Starting 2025-03-03 14-05-09.mp4.part")) << "younger than a minute";
    EXPECT_TRUE(fs::exists(writing->path())) << "a save still writing holds its file";
    EXPECT_TRUE(fs::exists(temp / ".notes.part"));
    EXPECT_TRUE(fs::exists(temp / ".Holiday.mp4.part"));
}

// Fills three bytes per pixel with a counter that wraps at 256, so a shifted, cut or reordered
// pixel shows up in a comparison. The length is in whole milliseconds, the unit of the cache file,
// and so survives a round trip unchanged.
Thumbnail sample_thumbnail(std::uint32_t width, std::uint32_t height) {
    Thumbnail thumbnail;
    thumbnail.width = width;
    thumbnail.height = height;
    thumbnail.duration = std::chrono::milliseconds(65'432);
    for (std::uint32_t i = 0; i < width * height * 3; ++i) thumbnail.pixels.push_back(static_cast<std::uint8_t>(i));
    return thumbnail;
}

TEST(Thumbnails, SizesFollowTheVideo) {
    // Width is limited to 320 and the height follows it. Narrower videos are not enlarged, and
    // height has no limit of its own.
    EXPECT_EQ(thumb_size(1920, 1080), (ThumbSize{320, 180}));
    EXPECT_EQ(thumb_size(300, 1000), (ThumbSize{300, 1000}));
    // Both sides are rounded down to even numbers: 101 becomes 100, the height scales to about
    // 49.5 and drops to 48. No side goes below 2, even for a video of no size.
    EXPECT_EQ(thumb_size(101, 50), (ThumbSize{100, 48}));
    EXPECT_EQ(thumb_size(320, 1), (ThumbSize{320, 2}));
    EXPECT_EQ(thumb_size(0, 0), (ThumbSize{2, 2}));
}

TEST(Thumbnails, CacheFileRoundTripsInItsLayout) {
    TempDir temp;
    const fs::path clip = temp / "Game 2024-03-05 14-03-22.mp4";
    make_file(clip, 4242, 1'700'000'000);
    const Thumbnail thumbnail = sample_thumbnail(4, 2);
    ASSERT_TRUE(thumb_write(clip, thumbnail));

    const std::string bytes = testing::read_file(temp / ".thumbs" / "Game 2024-03-05 14-03-22.mp4.thumb");
    // The header takes 36 bytes: a 4-byte mark, three 8-byte numbers and two 4-byte ones. The 4 by
    // 2 pixels at three bytes each add 24.
    ASSERT_EQ(bytes.size(), 36u + 24u);
    // Numbers are stored lowest byte first, so 4242, which is 0x1092, starts with 92 10. The
    // length 36 has to be given, because a string built from the literal alone would end at its
    // first zero byte.
    const std::string header(
        "GTH1"
        "\x92\x10\0\0\0\0\0\0"          // size 4242
        "\0\0\x2a\x36\xfe\x9c\x97\x17"  // 1.7e9 s in ns
        "\x98\xff\0\0\0\0\0\0"          // 65432 ms
        "\x04\0\0\0\x02\0\0\0",
        36);
    EXPECT_EQ(bytes.substr(0, 36), header);
    // No temporary file may remain beside the cache once the write has succeeded.
    EXPECT_FALSE(fs::exists(temp / ".thumbs" / "Game 2024-03-05 14-03-22.mp4.tmp"));

    const auto loaded = thumb_load(clip);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, thumbnail);
}

TEST(Thumbnails, StaleOrDamagedCacheIsIgnored) {
    TempDir temp;
    const fs::path clip = temp / "a.mp4";
    make_file(clip, 100, 1'700'000'000);
    ASSERT_TRUE(thumb_write(clip, sample_thumbnail(2, 2)));
    const fs::path cache = *thumb_path(clip);
    const std::string good = testing::read_file(cache);

    // Overwritten by a file of the same size, later.
    make_file(clip, 100, 1'700'000'001);
    // The size still matches, so the refusal rests on the modification time alone, which is one
    // second later.
    EXPECT_FALSE(thumb_load(clip));
    // With the old time back the same cache file is good again: a mismatch makes the load ignore
    // the file, not delete it.
    make_file(clip, 100, 1'700'000'000);
    ASSERT_TRUE(thumb_load(clip));

    // A length in milliseconds past what nanoseconds hold (2^63 - 1 ns is 9223372036854 ms and a bit).
    const auto with_length_ms = [&](std::uint64_t ms) {
        std::string bytes = good;
        // The length starts at byte 20, after the mark, the size and the time (4 + 8 + 8), with
        // its lowest byte first.
        for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<char>(ms >> (8 * i));
        return bytes;
    };
    // One byte short, one byte too many, another mark, a header cut off before its end, and two
    // lengths that would overflow once turned into nanoseconds.
    const std::string damaged[] = {good.substr(0, good.size() - 1),   good + "x",
                                   "GTH2" + good.substr(4),           good.substr(0, 35),
                                   with_length_ms(9'223'372'036'855), with_length_ms(UINT64_MAX)};
    for (const std::string& bytes : damaged) {
        testing::write_file(cache, bytes);
        EXPECT_FALSE(thumb_load(clip)) << bytes.size();
    }
    // The longest length that still fits. One millisecond more was refused above, so this pins the
    // limit from both sides.
    testing::write_file(cache, with_length_ms(9'223'372'036'854));
    ASSERT_TRUE(thumb_load(clip));
    EXPECT_EQ(thumb_load(clip)->duration, std::chrono::milliseconds(9'223'372'036'854));
    fs::remove(cache);
    EXPECT_FALSE(thumb_load(clip));
    EXPECT_FALSE(thumb_write(fs::path("/"), sample_thumbnail(2, 2)));
    // A cache records its clip's size and time, and a missing clip has neither.
    EXPECT_FALSE(thumb_write(temp / "missing.mp4", sample_thumbnail(2, 2)));
}

TEST(Thumbnails, PruneKeepsOnlyCachesOfExistingClips) {
    TempDir temp;
    make_file(temp / "A.mp4", 1);
    fs::create_directory(temp / ".thumbs");
    // Each file holds a single zero byte and is no valid cache. A.mp4.thumb still stays, since
    // pruning goes by names and not by contents.
    for (const char* name : {"A.mp4.thumb", "B.mp4.thumb", "C.mp4.tmp"}) make_file(temp / ".thumbs" / name, 1);
    thumbs_prune(temp.path());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp / ".thumbs")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"A.mp4.thumb"});
    // Nothing is checked after this call: it only has to return, as an exception would fail the
    // test.
    thumbs_prune(temp / "missing");
}

// Directory iteration has no set order, so the names are sorted to let two listings be compared.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Thumbnails, ALinkedCacheFolderIsNeitherPrunedNorWrittenThrough) {
    // The link leads to a folder of the user's own, or to the folder holding the clips folder.
    for (const char* target : {"../Documents", ".."}) {
        TempDir temp;
        const fs::path clips = temp / "Galvony";
        fs::create_directories(clips);
        fs::create_directories(temp / "Documents");
        make_file(clips / "A.mp4", 1);
        make_file(temp / "Documents" / "Report.odt", 1);
        make_file(temp / "Documents" / "A.mp4.thumb", 1);
        // No B.mp4 exists in the clips folder, so a prune that followed the link would take this
        // for a leftover and delete it.
        make_file(temp / "Documents" / "B.mp4.thumb", 1);
        make_file(temp / "Holiday.mp4", 1);
        // A relative link is resolved from the folder it lies in, so ".." leads to the temp folder
        // and "../Documents" to the one inside it.
        fs::create_directory_symlink(target, clips / ".thumbs");
        const auto documents = names_in(temp / "Documents");
        const auto beside = names_in(temp.path());

        EXPECT_EQ(library_scan_folder(clips).size(), 1u);
        EXPECT_EQ(names_in(temp / "Documents"), documents) << target;
        EXPECT_EQ(names_in(temp.path()), beside) << target;

        const auto written = thumb_write(clips / "A.mp4", sample_thumbnail(2, 2));
        ASSERT_FALSE(written) << target;
        EXPECT_NE(written.error().text().find("not a folder"), std::string::npos) << written.error().text();
        // Documents holds a file named just like this clip's cache, which a removal through the
        // link would delete.
        thumb_remove(clips / "A.mp4");
        EXPECT_EQ(names_in(temp / "Documents"), documents) << target;
        EXPECT_EQ(names_in(temp.path()), beside) << target;
        EXPECT_TRUE(fs::is_symlink(clips / ".thumbs"));
    }
}

TEST(Thumbnails, PruneAndLoadTakeOnlyFilesOfTheCachesOwn) {
    TempDir temp;
    make_file(temp / "A.mp4", 1);
    make_file(temp / "outside.txt", 1);
    const fs::path cache = temp / ".thumbs";
    fs::create_directory(cache);
    // Of these only the first two may go: their clips are missing and they end in .thumb or .tmp.
    // The other two have names the cache does not use.
    for (const char* name : {"B.mp4.thumb", "C.mp4.tmp", "notes.txt", "A.mp4.thumb.bak"}) make_file(cache / name, 1);
    // The folder, the link and the FIFO bear names that would be pruned from regular files, so
    // they stay only because of what they are.
    fs::create_directory(cache / "D.mp4.thumb");
    fs::create_symlink(temp / "outside.txt", cache / "E.mp4.thumb");
    ASSERT_EQ(::mkfifo((cache / "F.mp4.tmp").c_str(), 0600), 0);
    thumbs_prune(temp.path());
    EXPECT_EQ(names_in(cache),
              (std::vector<std::string>{"A.mp4.thumb.bak", "D.mp4.thumb", "E.mp4.thumb", "F.mp4.tmp", "notes.txt"}));
    EXPECT_TRUE(fs::exists(temp / "outside.txt"));

    // A FIFO where the clip's cache file should be is no cache file, and reading it does not wait.
    ASSERT_EQ(::mkfifo((cache / "A.mp4.thumb").c_str(), 0600), 0);
    std::optional<Thumbnail> loaded;
    // An ordinary open of a FIFO for reading waits until a writer opens it. The last argument
    // supplies one, so that a load stuck there can end and the test fails instead of hanging.
    EXPECT_TRUE(returns_within(
        std::chrono::seconds(5), [&] { loaded = thumb_load(temp / "A.mp4"); },
        [&] { open_and_close_writer(cache / "A.mp4.thumb"); }));
    EXPECT_FALSE(loaded);
}

TEST(ThumbnailWorker, TakesTheQueueInOrderAndEnds) {
    // The worker loop runs right here on the test's thread, so its results can be read without a
    // lock once the call returns.
    ThumbnailJob job;
    job.queue = {"a.mp4", "bad.mp4", "c.mp4"};
    job.running = true;
    std::vector<std::pair<std::string, bool>> posted;
    library_load_thumbnails(
        job,
        [&job](const fs::path& clip, const std::function<bool()>&) -> Result<Thumbnail> {
            // While a clip is being made the job names it as current. By the time its result is
            // handed over, that has been cleared.
            EXPECT_EQ(job.current, clip);
            if (clip == "bad.mp4") return ErrorReport("no video frames");
            return sample_thumbnail(2, 2);
        },
        [&](ClipDetails details) {
            // A start while the result is on its way must be free to ask for the clip again.
            std::lock_guard lock(job.mutex);
            // The lock above also shows that the worker reports without holding job.mutex, since
            // otherwise it would wait for itself.
            EXPECT_FALSE(job.current) << details.path;
            posted.emplace_back(details.path.string(), details.thumbnail.has_value());
            return true;
        });
    EXPECT_EQ(posted,
              (std::vector<std::pair<std::string, bool>>{{"a.mp4", true}, {"bad.mp4", false}, {"c.mp4", true}}));
    EXPECT_FALSE(job.running);
    EXPECT_FALSE(job.current);

    // Nobody takes results: the worker ends at once and leaves the rest queued.
    job.queue = {"a.mp4", "c.mp4"};
    int calls = 0;
    library_load_thumbnails(
        job, [](const fs::path&, const std::function<bool()>&) -> Result<Thumbnail> { return sample_thumbnail(2, 2); },
        [&](ClipDetails) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    // a.mp4 left the queue before it was made, so only c.mp4 remains although the first result was
    // turned down.
    EXPECT_EQ(job.queue.size(), 1u);
    EXPECT_FALSE(job.running);
}

// A clip that changes while its thumbnail is had is asked for again, and its details tell the clip as it was
// all the while; one that keeps changing (a copy still being written) is given up after a few tries, with no
// thumbnail, where a picture of what its name held before would stand for it.
TEST(ThumbnailWorker, AClipThatChangesWhileItsThumbnailIsHadIsAskedAgain) {
    TempDir temp;
    // The changes field is how many of the first calls alter the clip, and calls is how often the
    // worker should ask in total.
    struct Case {
        const char* name;
        int changes;
        int calls;
        bool thumbnail;
    };
    // The second clip changes during its first call and holds still in the second, so two calls
    // are enough. The last would change a hundred times, and the worker gives up after the third
    // call.
    const Case cases[] = {{"steady.mp4", 0, 1, true}, {"once.mp4", 1, 2, true}, {"always.mp4", 100, 3, false}};
    ThumbnailJob job;
    for (const Case& c : cases) {
        make_file(temp / c.name, 10);
        job.queue.push_back(temp / c.name);
    }
    job.running = true;
    std::map<fs::path, int> calls;
    std::map<fs::path, ClipDetails> posted;
    library_load_thumbnails(
        job,
        [&](const fs::path& clip, const std::function<bool()>&) -> Result<Thumbnail> {
            const int call = ++calls[clip];
            for (const Case& c : cases) {
                // The size stays 10 and each call sets a different time, so the worker can notice
                // the change only by the modification time.
                if (temp / c.name == clip && call <= c.changes) make_file(clip, 10, 1'700'000'000 + call);
            }
            return sample_thumbnail(2, 2);
        },
        [&](ClipDetails details) {
            posted.emplace(details.path, details);
            return true;
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = temp / c.name;
        EXPECT_EQ(calls[clip], c.calls);
        ASSERT_TRUE(posted.contains(clip));
        EXPECT_EQ(posted[clip].thumbnail.has_value(), c.thumbnail);
        if (c.thumbnail) {
            // The stamp reported must be the one the file has now, after its last change, and not
            // the one it had when it was queued.
            EXPECT_EQ(posted[clip].stamp, clip_stamp(clip));
        }
    }
}

// A clip left while its thumbnail is made (scrolled far from, the window closed) is not reported: it is no clip
// without a thumbnail. Wanted again by the time its making has stopped, it is made again first.
TEST(ThumbnailWorker, AClipLeftWhileItIsMadeIsNotReported) {
    ThumbnailJob job;
    job.queue = {"left.mp4", "back.mp4", "c.mp4"};
    job.running = true;
    std::map<std::string, int> calls;
    std::vector<std::pair<std::string, bool>> posted;
    library_load_thumbnails(
        job,
        [&job, &calls](const fs::path& clip, const std::function<bool()>& keep_going) -> Result<Thumbnail> {
            // c.mp4 is never left, and back.mp4 is not left a second time, so these calls succeed
            // at once.
            if (++calls[clip.string()] > 1 || clip == "c.mp4") return sample_thumbnail(2, 2);
            {
                std::lock_guard lock(job.mutex);
                job.current_left = true;
            }
            // The flag set above must already make keep_going say no. It is asked after the lock's
            // block has ended, in case it needs the mutex itself.
            if (keep_going()) return ErrorReport("the stop was not heard");
            if (clip == "back.mp4") {
                std::lock_guard lock(job.mutex);
                // The clip is wanted again before its maker returns the error, so the worker has
                // to look at the flag after the making and not when the stop was heard.
                job.current_left = false;
            }
            return ErrorReport("opening stopped");
        },
        [&](ClipDetails details) {
            posted.emplace_back(details.path.string(), details.thumbnail.has_value());
            return true;
        });
    // left.mp4 is missing altogether, not listed with false, which would mark it as a clip that
    // has no thumbnail. back.mp4 still comes before c.mp4, so it was made again ahead of the
    // queue.
    EXPECT_EQ(posted, (std::vector<std::pair<std::string, bool>>{{"back.mp4", true}, {"c.mp4", true}}));
    EXPECT_EQ(calls, (std::map<std::string, int>{{"left.mp4", 1}, {"back.mp4", 2}, {"c.mp4", 1}}));
    EXPECT_FALSE(job.running);
}

TEST(ThumbnailMaking, DecodesTheFrameScaledAndCachesIt) {
    if (testing::run_process({"ffmpeg", "-version"}).exit_code != 0) GTEST_SKIP() << "no ffmpeg";
    TempDir temp;
    const fs::path clip = make_video(temp.path(), 640, 360, 2.0);
    const auto made = thumb_make(clip);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->width, 320u);
    EXPECT_EQ(made->height, 180u);
    ASSERT_EQ(made->pixels.size(), 320u * 180u * 3u);
    // The whole clip's length, not the time of the frame.
    EXPECT_NEAR(std::chrono::duration<double>(made->duration).count(), 2.0, 0.1);
    // Pixels lie row by row with three bytes each: (40, 90) starts at (90 * 320 + 40) * 3 = 86520.
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = (std::size_t{y} * made->width + x) * 3;
        return std::array<int, 3>{made->pixels[at], made->pixels[at + 1], made->pixels[at + 2]};
    };
    // The left of the picture is red and the right blue. The bounds are loose because video
    // compression shifts colours a little, yet swapped channels or a mirrored picture would fail.
    EXPECT_GT(pixel(40, 90)[0], 200);
    EXPECT_LT(pixel(40, 90)[2], 60);
    EXPECT_GT(pixel(280, 90)[2], 200);
    EXPECT_LT(pixel(280, 90)[0], 60);

    // The cache serves the next showing, in the duration the file can hold.
    const auto cached = thumb_load(clip);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->pixels, made->pixels);
    // The cache keeps whole milliseconds, so the made length is cut down to them before comparing.
    EXPECT_EQ(cached->duration, std::chrono::duration_cast<std::chrono::milliseconds>(made->duration));
    EXPECT_EQ(thumb_load_or_make(clip)->pixels, made->pixels);

    const fs::path tall = make_video(temp.path(), 300, 1000, 0.5);
    const auto tall_thumb = thumb_make(tall);
    ASSERT_TRUE(tall_thumb) << tall_thumb.error().text();
    EXPECT_EQ(tall_thumb->width, 300u);
    EXPECT_EQ(tall_thumb->height, 1000u);

    testing::write_file(temp / "broken.mp4", "not a clip");
    EXPECT_FALSE(thumb_make(temp / "broken.mp4"));
    EXPECT_FALSE(thumb_load_or_make(temp / "missing.mp4"));
}

// Another clip put under the clip's name once the decode has the old one open: the old picture and length
// are not cached for the new clip, whose own are made at the next load.
TEST(ThumbnailMaking, AClipReplacedWhileItDecodesIsMadeAgainAtTheNextLoad) {
    if (testing::run_process({"ffmpeg", "-version"}).exit_code != 0) GTEST_SKIP() << "no ffmpeg";
    // With no flags the rename leaves the old clip without a name, alive only while it is open.
    // With RENAME_EXCHANGE the old clip lives on under the other's name.
    struct Case {
        const char* name;
        unsigned int rename_flags;
    };
    for (const Case& c : {Case{"renamed over it", 0}, Case{"swapped with it", RENAME_EXCHANGE}}) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path clip = make_video(temp.path(), 640, 360, 2.0);
        // Differs from the first clip in shape and length, so a thumbnail shows which of the two
        // it came from.
        const fs::path other = make_video(temp.path(), 320, 240, 4.0);
        struct stat original {};
        ASSERT_EQ(::stat(clip.c_str(), &original), 0);
        bool replaced = false;
        const auto made = thumb_make(clip, [&] {
            // The keep_going callback serves as a hook into the running making. It waits until the
            // original file is open, then replaces it just once, as a second exchange would put
            // the old clip back.
            if (!replaced && held_open(original)) {
                replaced = ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, clip.c_str(), c.rename_flags) == 0;
            }
            return true;
        });
        // If the original was never seen open nothing was replaced, and the checks below would
        // prove nothing.
        ASSERT_TRUE(replaced);
        ASSERT_TRUE(made) << made.error().text();
        // Both clips give a width of 320, so only the height tells them apart: 180 for the old
        // one, 240 for the new.
        EXPECT_EQ(made->height, 180u) << "the decode reads the clip it opened";

        const auto next = thumb_load_or_make(clip);
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(next->width, 320u);
        EXPECT_EQ(next->height, 240u);
        EXPECT_NEAR(std::chrono::duration<double>(next->duration).count(), 4.0, 0.1);
    }
}

TEST(ThumbnailMaking, AFifoOrADeviceNamedLikeAClipFailsAtOnce) {
    TempDir temp;
    ASSERT_EQ(::mkfifo((temp / "Stall.mp4").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", temp / "Zero.mp4");
    for (const char* name : {"Stall.mp4", "Zero.mp4"}) {
        // The optional stays empty if the call never returned, which keeps that case apart from a
        // call that returned an error.
        std::optional<Result<Thumbnail>> made;
        EXPECT_TRUE(returns_within(
            std::chrono::seconds(5), [&] { made = thumb_load_or_make(temp / name); },
            [&] { open_and_close_writer(temp / name); }))
            << name;
        ASSERT_TRUE(made) << name;
        ASSERT_FALSE(*made) << name;
        EXPECT_NE(made->error().text().find("not a regular file"), std::string::npos) << made->error().text();
    }
}

// A million 8-byte boxes in the clip's moov (8 MB), which cost libavformat's own parse a second or two: the
// thumbnail is the clip's, and a stop asked once the making has done 50 ms of work is heard within a small part of
// what the whole making costs. Work is the making thread's own CPU time.
TEST(ThumbnailMaking, AStopIsHeardWhileACrowdedClipOpens) {
    if (testing::run_process({"ffmpeg", "-version"}).exit_code != 0) GTEST_SKIP() << "no ffmpeg";
    TempDir temp;
    const fs::path clip = make_video(temp.path(), 640, 360, 2.0);
    const fs::path crowded = temp / "crowded.mp4";
    ASSERT_TRUE(testing::with_small_boxes_in_moov(clip, 1'000'000, crowded));
    const auto make = [](const fs::path& path, const std::function<bool()>& keep_going,
                         std::chrono::nanoseconds* work) {
        // The thread overwrites this starting value. The join comes before the return, so the
        // references it captures stay valid for as long as it runs.
        Result<Thumbnail> made = ErrorReport("not made");
        std::thread([&] {
            made = thumb_make(path, keep_going);
            *work = testing::thread_cpu_time();
        }).join();
        return made;
    };
    std::chrono::nanoseconds work{};
    // An empty function means that no stop is ever asked.
    const auto expected = make(clip, {}, &work);
    ASSERT_TRUE(expected) << expected.error().text();
    std::chrono::nanoseconds whole{};
    const auto made = make(crowded, {}, &whole);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, *expected);

    // Asks for the stop only after 50 ms of CPU time, when the making is well under way.
    testing::StopAfterWork stop(std::chrono::milliseconds(50));
    const auto stopped = make(crowded, stop.keep_going(), &work);
    // On a machine fast enough to finish first, no stop was asked and the rest would mean nothing,
    // so the test ends here with the reason.
    ASSERT_TRUE(stop.asked()) << "the making ended within 50 ms of work";
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "opening stopped");
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The limit is a share of this machine's own full making, so a slow machine does not fail it:
    // if the whole takes 1200 ms, the stop has to take effect within 300 ms of work.
    EXPECT_LT(work - stop.work_at_stop(), whole / 4)
        << ms(work - stop.work_at_stop()) << " ms of work after the stop; the whole making " << ms(whole) << " ms";
}

}  // namespace
}  // namespace galvony

int main(int argc, char** argv) {
    // The zone is set before any test runs, because file dates are shown in local time. 12:00 UTC
    // on March 5 would already be March 6 in a zone twelve hours ahead.
    setenv("TZ", "UTC", 1);
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
