/*
 * Checks how the current Roblox universe is learned from the client's log. Lines go through
 * roblox_apply_line, which collects a job and a universe in a RobloxTracker until both are known.
 * The RobloxLog tests drive roblox_follow_log over real files, one call for each look at the log;
 * between calls the tracker carries the chosen path, the read offset, an unfinished line and the
 * pending values. Other tests cover the decoding helpers, the name filters and the search for log
 * folders.
 */
#include "roblox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// An empty field means the tracker must hold no value there, so {} expects a tracker with nothing
// current and nothing pending.
struct Expect {
    std::optional<std::string> current;
    std::optional<std::string> job;
    std::optional<std::string> universe;
};

// A join line sets the pending job and a load-time line the pending universe. Once both are
// present, in either order, the universe becomes current and both pending values are cleared. A
// join ticket can supply the two in a single line.
TEST(RobloxLines, MarkersPairJobsWithUniverses) {
    // Ends inside the quotes, so a case supplies the job and the closing quote: appending "j'
    // place 1" gives job j.
    const std::string join = "2024-01-01T10:00:00.000Z,1.0,abc,6 [FLog::Output] ! Joining game '";
    const std::string loadtime =
        "2024-01-01T10:00:05.000Z,5.0,abc,6 [FLog::GameJoinLoadTime] Report game_join_loadtime: ";
    // In the case with a later pair, job a and universe 1 make 1 current, universe 2 then waits,
    // and job b completes the second pair, so 2 is current. In the case where disconnect wins, the
    // join on the same line is not stored, so universe 7 stays pending.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        Expect expect;
    } cases[] = {
        {"join then load time",
         {join + "0f3a-77' place 920587237 at 10.0.0.1", loadtime + "placeid:920587237, universeid:1234, ms:5"},
         {"1234", {}, {}}},
        {"load time then join", {loadtime + "universeid:99", join + "job-1' place 1"}, {"99", {}, {}}},
        {"join without a place", {join + "job-1' at 10.0.0.1", loadtime + "universeid:5"}, {{}, {}, "5"}},
        {"job up to the end without a quote", {join + "job-2 place 1"}, {{}, "job-2 place 1", {}}},
        {"load time without digits", {join + "j' place 1", loadtime + "universeid:x12"}, {{}, "j", {}}},
        {"load time without the key", {loadtime + "placeid:12"}, {}},
        {"disconnect clears everything",
         {join + "j' place 1", loadtime + "universeid:7", join + "k' place 2", "[FLog::Network] Client:Disconnect"},
         {}},
        {"disconnect wins over other markers",
         {join + "j' place 1 Client:Disconnect", loadtime + "universeid:7"},
         {{}, {}, "7"}},
        {"a later pair replaces the current universe",
         {join + "a' place 1", loadtime + "universeid:1", loadtime + "universeid:2", join + "b' place 2"},
         {"2", {}, {}}},
        {"join ticket in one line",
         {R"(ticket Join.ashx?x=1 {%22jobId%22:%22e2b7-11%22,%22UniverseId%22:55,%22PlaceId%22:1})"},
         {"55", {}, {}}},
        {"join ticket with escaped quotes",
         {R"(Join.ashx? data={\"jobId\":\"abc\",\"UniverseId\":\"66\"})"},
         {"66", {}, {}}},
        {"join ticket without a universe keeps the pending one",
         {loadtime + "universeid:8", R"(Join.ashx? {"jobId":"zz"})"},
         {"8", {}, {}}},
        {"join ticket universe must be a number",
         {R"(Join.ashx? {"jobId":"zz","UniverseId":"1&x=2"})"},
         {{}, "zz", {}}},
        {"unrelated lines", {"jobId UniverseId but no ticket", "Joining game without quote place"}, {}},
    };
    for (const auto& c : cases) {
        // A new tracker per case keeps pending values from leaking into the next one.
        RobloxTracker tracker;
        for (const auto& line : c.lines) {
            roblox_apply_line(tracker, line);
        }
        EXPECT_EQ(tracker.current_universe, c.expect.current) << c.what;
        EXPECT_EQ(tracker.pending_job, c.expect.job) << c.what;
        EXPECT_EQ(tracker.pending_universe, c.expect.universe) << c.what;
    }
}

// A percent sign without a valid number after it stays as text, and decoding goes on with the next
// character: %%41 gives a percent sign and then A. A plus sign followed by a hex digit counts as a
// number, so %+9 becomes the byte 9, while in %+g the plus turns into a space.
TEST(RobloxLines, QueryDecoding) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a%22b", "a\"b"}, {"%7b%7D", "{}"}, {"a+b", "a b"}, {"%+9x", "\x09x"}, {"%zz", "%zz"},   {"%2", "%2"},
        {"%", "%"},        {"%+", "% "},     {"%+g", "% g"}, {"%C3%A4", "ä"},   {"100%", "100%"}, {"%%41", "%A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roblox_query_decode(c.in), c.out) << c.in;
    }
}

// The value starts after any quotes that follow the colon and runs to the next quote, comma or
// closing brace. Spaces and parentheses therefore belong to it, which is why a space before the
// opening quote gives just that space. An empty value counts as none.
TEST(RobloxLines, LogValues) {
    struct Case {
        std::string_view text;
        std::string_view key;
        std::optional<std::string> value;
    } cases[] = {
        {R"({"jobId":"abc","x":1})", "jobId", "abc"},
        {R"({"UniverseId":55,"x":1})", "UniverseId", "55"},
        {R"({"UniverseId":55})", "UniverseId", "55"},
        {R"x({"UniverseId":55))x", "UniverseId", "55)"},
        {R"({"UniverseId":55)", "UniverseId", "55"},
        {R"({"UniverseId":55 )", "UniverseId", "55 "},
        {R"({"jobId":"""abc"})", "jobId", "abc"},
        {R"({"jobId":""})", "jobId", std::nullopt},
        {R"({"jobId": "abc"})", "jobId", " "},
        {R"({"jobid":"abc"})", "jobId", std::nullopt},
        {R"({"a":"jobId","jobId":"second"})", "jobId", "second"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roblox_log_value(c.text, c.key), c.value) << c.text;
    }
}

// A log name needs both the Player part and the _last ending. Package folders match on a leading
// roblox in any case, so Microsoft.Roblox fails even though it contains the word.
TEST(RobloxFiles, Filters) {
    EXPECT_TRUE(roblox_log_filter("0.600.1.6000_20240101T100000Z_Player_A1B2C_last.log"));
    EXPECT_FALSE(roblox_log_filter("0.600_20240101T100000Z_Player_A1B2C.log"));
    EXPECT_FALSE(roblox_log_filter("0.600_RobloxCrashHandler_A1B2C_last.log"));
    EXPECT_FALSE(roblox_log_filter("x_LAST.log"));
    EXPECT_TRUE(roblox_package_dir_filter("ROBLOXCORPORATION.ROBLOX_55nm5eh3cm0pr"));
    EXPECT_TRUE(roblox_package_dir_filter("roblox"));
    EXPECT_FALSE(roblox_package_dir_filter("robl"));
    EXPECT_FALSE(roblox_package_dir_filter("Microsoft.Roblox"));
}

// The data folder's own Roblox/logs and the package's logs are expected although neither is
// created here. Wine users count only with a logs folder, so Public is left out. The prefix three
// levels below the data folder is found, the one four levels below is not. The order of the result
// is compared too.
TEST(RobloxFiles, LogFoldersIncludeStorePackagesAndWinePrefixes) {
    TempDir root;
    XdgEnvironment env;
    env.home = (root / "home").string();
    env.data_home = (root / "data").string();
    fs::path data = root / "data";
    for (const auto& folder : {
             data / "Packages" / "ROBLOXCORPORATION.ROBLOX_x" / "LocalState",
             data / "Packages" / "Microsoft.Other",
             root / "home" / ".wine" / "drive_c" / "users" / "me" / "AppData" / "Local" / "Roblox" / "logs",
             root / "home" / ".wine" / "drive_c" / "users" / "Public",
             data / "bottles" / "bottles" / "Roblox" / "drive_c" / "users" / "steamuser" / "AppData" / "Local" /
                 "Roblox" / "logs",
             data / "deep" / "a" / "b" / "c" / "drive_c" / "users" / "me" / "AppData" / "Local" / "Roblox" / "logs",
         }) {
        fs::create_directories(folder);
    }
    std::vector<fs::path> expected{
        data / "Roblox" / "logs",
        data / "Packages" / "ROBLOXCORPORATION.ROBLOX_x" / "LocalState" / "logs",
        root / "home" / ".wine" / "drive_c" / "users" / "me" / "AppData" / "Local" / "Roblox" / "logs",
        data / "bottles" / "bottles" / "Roblox" / "drive_c" / "users" / "steamuser" / "AppData" / "Local" / "Roblox" /
            "logs",
    };
    EXPECT_EQ(roblox_log_folders(env), expected);
}

class RobloxLog : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(logs_); }
    // Writes the old bytes and the new ones back as one file, so a log grows between two calls of
    // follow.
    void append(const fs::path& file, std::string_view bytes) {
        std::string all = fs::exists(file) ? testing::read_file(file) : std::string();
        write_file(file, all + std::string(bytes));
    }
    // The first folder does not exist, so these tests also show that a missing folder does not
    // stop the search.
    void follow() { roblox_follow_log(tracker_, {dir_ / "missing", logs_}); }

    TempDir dir_;
    // Built from dir_, as log_ is from logs_, so the declaration order of these members matters.
    fs::path logs_ = dir_ / "logs";
    fs::path log_ = logs_ / "0.1_20240101_Player_AAAA_last.log";
    RobloxTracker tracker_;
};

TEST_F(RobloxLog, FollowsAGrowingLogAndJoinsSplitLines) {
    append(log_, "start\r\nJoining game 'job-1' place 1 at x\r\nReport game_join_load");
    follow();
    EXPECT_EQ(tracker_.pending_job, "job-1");
    EXPECT_EQ(tracker_.current_universe, std::nullopt);
    // The text after the last line feed is held back. Joined with the next bytes it reads "Report
    // game_join_loadtime universeid:1234", which neither half would give alone.
    EXPECT_EQ(tracker_.partial_line, "Report game_join_load");
    append(log_, "time universeid:1234\n");
    follow();
    EXPECT_EQ(tracker_.current_universe, "1234");
    EXPECT_EQ(tracker_.partial_line, "");
    EXPECT_EQ(tracker_.offset, fs::file_size(log_));
    // With no new bytes, another look must change nothing.
    follow();
    EXPECT_EQ(tracker_.current_universe, "1234");
    append(log_, "Client:Disconnect\n");
    follow();
    EXPECT_EQ(tracker_.current_universe, std::nullopt);
}

// The first content is 126 bytes long and the second 40. An offset beyond the end of the file
// means that reading restarts at 0. Job a was logged before the cut and still pairs with universe
// 77 afterwards.
TEST_F(RobloxLog, ATruncatedLogIsReadFromItsStart) {
    append(log_, std::string(100, 'x') + "\nJoining game 'a' place 1\n");
    follow();
    EXPECT_EQ(tracker_.pending_job, "a");
    write_file(log_, "Report game_join_loadtime universeid:77\n");
    follow();
    EXPECT_EQ(tracker_.current_universe, "77");
}

TEST_F(RobloxLog, ALongBacklogIsReadFourMebibytesAtATime) {
    // The filler and its line feed take 4194295 bytes, which leaves 9 of the first 4 MiB: exactly
    // "Joining g". The second look reads the rest and completes the pair.
    std::string filler(4 * 1024 * 1024 - 10, 'x');
    append(log_, filler + "\nJoining game 'j' place 1\nReport game_join_loadtime universeid:31\n");
    follow();
    EXPECT_EQ(tracker_.offset, 4u * 1024 * 1024);
    EXPECT_EQ(tracker_.current_universe, std::nullopt);
    EXPECT_EQ(tracker_.partial_line, "Joining g");
    follow();
    EXPECT_EQ(tracker_.current_universe, "31");
    EXPECT_EQ(tracker_.offset, fs::file_size(log_));
}

TEST_F(RobloxLog, AnOverlongUnfinishedLineIsDroppedUpToItsLineFeed) {
    const std::string join = "Joining game 'j' place 1\n";
    const std::string load = "Report game_join_loadtime universeid:";
    // The join text has 24 characters, so the padding brings the line to exactly
    // k_roblox_max_unfinished_line.
    const std::string join_at_limit = "Joining game 'k' place 2" + std::string(k_roblox_max_unfinished_line - 24, ' ');
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // one look at the log after each
        std::optional<std::string> universe;
    } cases[] = {
        {"a NUL-filled line between a join and its load time",
         {join + std::string(100 * 1024, '\0'), std::string(300 * 1024, '\0'), "\n" + load + "55\n"},
         "55"},
        {"a join at the end of a dropped line is not read",
         {std::string(70 * 1024, 'x'), "Joining game 'd' place 3", "\n" + load + "66\n"},
         std::nullopt},
        {"a line of exactly the limit is kept", {join_at_limit, "\n" + load + "77\n"}, "77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_);
        tracker_ = RobloxTracker{};
        for (const std::string& bytes : c.writes) {
            append(log_, bytes);
            follow();
            // Checked after each write, because the bound has to hold while the line is still
            // growing.
            EXPECT_LE(tracker_.partial_line.size(), k_roblox_max_unfinished_line);
        }
        EXPECT_EQ(tracker_.current_universe, c.universe);
        EXPECT_EQ(tracker_.partial_line, "");
        // Dropped bytes count as read, so the offset still reaches the end of the file.
        EXPECT_EQ(tracker_.offset, fs::file_size(log_));
    }
}

TEST_F(RobloxLog, TheNewestLogWinsAndResetsAllButNames) {
    append(log_, "Joining game 'a' place 1\nReport game_join_loadtime universeid:1\n");
    follow();
    EXPECT_EQ(tracker_.current_universe, "1");
    // Names are keyed by universe id and belong to no particular log, so they must outlive a
    // change of log.
    tracker_.names["1"] = "Old Game";
    // Keeps the file times apart, so that the newest log is well defined.
    std::this_thread::sleep_for(20ms);
    append(logs_ / "0.1_20240101_RobloxCrashHandler_BBBB_last.log", "Joining game 'b' place 2\n");
    append(logs_ / "0.1_20240101_Player_CCCC.log", "Joining game 'b' place 2\n");
    // Both newer files fail the name filter, one for lacking Player and the other for lacking
    // _last, so the old log stays chosen.
    follow();
    EXPECT_EQ(tracker_.log_path, log_);
    std::this_thread::sleep_for(20ms);
    fs::path newer = logs_ / "0.1_20240102_Player_DDDD_last.log";
    append(newer, "Joining game 'c' place 3\n");
    follow();
    EXPECT_EQ(tracker_.log_path, newer);
    // Universe 1 belonged to the previous log. Kept, it would be reported for a session that has
    // only logged a join.
    EXPECT_EQ(tracker_.current_universe, std::nullopt);
    EXPECT_EQ(tracker_.pending_job, "c");
    EXPECT_EQ(tracker_.names.at("1"), "Old Game");

    fs::remove(newer);
    fs::remove(log_);
    // With no log left, the path, the pending job and the offset are reset as well, and the names
    // still remain.
    follow();
    EXPECT_EQ(tracker_.log_path, std::nullopt);
    EXPECT_EQ(tracker_.pending_job, std::nullopt);
    EXPECT_EQ(tracker_.offset, 0u);
    EXPECT_EQ(tracker_.names.size(), 1u);
}

// The lifecycle thread follows the log while a Roblox window is open, and Quit waits for it: what
// stands under a log's name must neither stall it nor hide the real log.
TEST_F(RobloxLog, AFifoOrDeviceNamedLikeALogIsPassedOver) {
    // Both names pass the log filter, so the kind of file has to be what rules them out.
    const fs::path fifo = logs_ / "0.1_20240102_Player_EEEE_last.log";
    const fs::path zero = logs_ / "0.1_20240103_Player_FFFF_last.log";
    struct Case {
        const char* what;
        bool real_log;
        std::function<void()> place;
    };
    // A failed assertion inside one of these lambdas leaves just the lambda; the checks after the
    // call still run.
    const Case cases[] = {
        {"a FIFO newer than the log", true, [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }},
        {"a link to a device newer than the log", true, [&] { fs::create_symlink("/dev/zero", zero); }},
        {"only a FIFO", false, [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }},
        {"only a link to a device", false, [&] { fs::create_symlink("/dev/zero", zero); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs_);
        fs::create_directories(logs_);
        tracker_ = RobloxTracker{};
        if (c.real_log) {
            append(log_, "Joining game 'a' place 1\nReport game_join_loadtime universeid:1\n");
            // Creation times a file system can tell apart.
            std::this_thread::sleep_for(20ms);
        }
        c.place();
        // Opening a FIFO for reading can block until a writer appears, hence the last argument,
        // which opens one.
        EXPECT_TRUE(testing::returns_within(
            5s, [&] { follow(); }, [&] { testing::open_and_close_writer(fifo); }));
        // When a real log exists it must be chosen although the other entry is newer; otherwise no
        // log may be chosen.
        EXPECT_EQ(tracker_.log_path, c.real_log ? std::optional(log_) : std::nullopt);
        EXPECT_EQ(tracker_.current_universe, c.real_log ? std::optional<std::string>("1") : std::nullopt);
    }
}

}  // namespace
}  // namespace galvony
