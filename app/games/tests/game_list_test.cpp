/*
 * Runs GameList over a games.json in a temporary directory, with the download, both clocks and the
 * thread starter supplied by the fixture. A call to game_db() loads the file and may hand a
 * refresh to start_thread, which only stores it. A test then moves a clock, swaps the file or runs
 * the stored refresh with run_held(), and checks the number of starts, the file and the list
 * served next. Nothing here sleeps to make time pass: file age follows file_now_, and the gap
 * between checks follows monotonic_.
 */
#include "game_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view k_small_list = R"([{"name":"Fake Game","exes":["fake.exe"],"steam":[],"id":"1"}])";

// A list whose clocks the test sets and whose refresh threads are held back for the test to run.
class GameListTiming : public ::testing::Test {
protected:
    // The callbacks read the fixture's members when they are called, so a test can change answer_,
    // a clock or threads_work_ after the list is built. They hold a pointer to the fixture, so the
    // list must not be used beyond the test.
    std::unique_ptr<GameList> make_list() {
        GameListOptions options;
        fs::path path = path_;
        options.path = [path]() -> Result<fs::path> { return path; };
        options.http = [this](std::string_view, std::uint64_t, std::chrono::seconds,
                              HttpTimeLimit) -> Result<std::string> { return answer_; };
        options.monotonic_now = [this] { return monotonic_; };
        options.file_now = [this] { return file_now_; };
        options.start_thread = [this](std::function<void()> body) {
            // Counted before the refusal below, so starts_ is the number of attempts, including
            // those that gave no thread.
            ++starts_;
            if (!threads_work_) {
                return false;
            }
            held_.push_back(std::move(body));
            return true;
        };
        return std::make_unique<GameList>(std::move(options));
    }
    // The age is taken from the frozen file_now_, not the real clock, which makes borders exact to
    // the second. A negative age dates the file in the future: -3600s puts it one hour ahead.
    void write_list_aged(std::chrono::seconds age) {
        write_file(path_, k_small_list);
        fs::last_write_time(path_, file_now_ - age);
    }
    void run_held() {
        // The bodies are moved out first, so one that starts another refresh adds to held_ without
        // disturbing this loop.
        auto bodies = std::move(held_);
        held_.clear();
        for (auto& body : bodies) {
            body();
        }
    }

    TempDir dir_;
    fs::path path_ = dir_ / "Galvony" / "games.json";
    // Downloads fail unless a test sets another answer before run_held().
    Result<std::string> answer_ = ErrorReport("offline");
    std::chrono::steady_clock::time_point monotonic_ = std::chrono::steady_clock::now();
    fs::file_time_type file_now_ = fs::file_time_type::clock::now();
    int starts_ = 0;
    bool threads_work_ = true;
    std::vector<std::function<void()>> held_;

    void SetUp() override { fs::create_directories(path_.parent_path()); }
};

// The border is strict: 604800 s is 7 * 86400 and still fresh, 604801 s is stale. A stale file is
// loaded all the same, and the refresh is started beside it.
TEST_F(GameListTiming, FileAgeDecidesARefresh) {
    struct Case {
        const char* what;
        // No value means that no file is written for the case.
        std::optional<std::chrono::seconds> age;
        bool loaded;
        int starts;
    } cases[] = {
        {"fresh", 86400s, true, 0},           {"exactly seven days", 604800s, true, 0},
        {"a second older", 604801s, true, 1}, {"written in the future", -3600s, true, 1},
        {"missing", std::nullopt, false, 1},
    };
    for (const auto& c : cases) {
        // Takes away the file of the case before; without this the "missing" case would find one.
        fs::remove(path_);
        if (c.age) {
            write_list_aged(*c.age);
        }
        starts_ = 0;
        auto list = make_list();
        EXPECT_EQ(list->game_db() != nullptr, c.loaded) << c.what;
        EXPECT_EQ(starts_, c.starts) << c.what;
    }
}

TEST_F(GameListTiming, ChecksComeHourlyWithAListAndEveryFiveMinutesWithout) {
    // Exactly at the age limit, so moving file_now_ by one second is enough to make the file
    // stale.
    write_list_aged(604800s);
    auto list = make_list();
    ASSERT_TRUE(list->game_db());
    EXPECT_EQ(starts_, 0);
    // The file turns stale, but the next check is an hour after the last.
    file_now_ += 1s;
    // 3599 s after the first check nothing is looked at; the one second added below makes it 3600
    // and the stale age is noticed.
    monotonic_ += 3599s;
    list->game_db();
    EXPECT_EQ(starts_, 0);
    monotonic_ += 1s;
    list->game_db();
    EXPECT_EQ(starts_, 1);

    fs::remove(path_);
    // Drops the loaded list, so that the next call depends on the disk, where the file is now
    // gone.
    list->release();
    run_held();  // the fetch fails; the flag clears
    monotonic_ += 3600s;
    EXPECT_FALSE(list->game_db());
    EXPECT_EQ(starts_, 2);
    // Ends the second refresh. While it was still held, no third could start, whatever the clock
    // says.
    run_held();
    // Without a list the wait is 300 s: 299 s gives no new start, one more second does.
    monotonic_ += 299s;
    list->game_db();
    EXPECT_EQ(starts_, 2);
    monotonic_ += 1s;
    list->game_db();
    EXPECT_EQ(starts_, 3);
}

// The first refresh is never run, so it still counts as going on when the next check falls due
// after 300 s.
TEST_F(GameListTiming, OnlyOneRefreshAtATime) {
    auto list = make_list();
    list->game_db();
    monotonic_ += 300s;
    list->game_db();
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(held_.size(), 1u);
}

// A refused start must not leave the refresh marked as running, or the attempt 300 s later would
// be held back as in the test above.
TEST_F(GameListTiming, AThreadThatCannotStartIsTriedAgainLater) {
    threads_work_ = false;
    auto list = make_list();
    list->game_db();
    EXPECT_EQ(starts_, 1);
    monotonic_ += 300s;
    list->game_db();
    EXPECT_EQ(starts_, 2);
}

TEST_F(GameListTiming, ARefreshReplacesTheListAndReadersKeepTheirs) {
    write_list_aged(30 * 86400s);
    auto list = make_list();
    auto old = list->game_db();
    ASSERT_TRUE(old);
    answer_ = std::string(R"([{"id":"9","name":"New Game","executables":[{"name":"new.exe","os":"win32"}]}])");
    run_held();
    // The file holds the reduced form rather than the downloaded text: "executables" has become a
    // plain list of names under "exes".
    EXPECT_EQ(testing::read_file(path_), R"([{"name":"New Game","exes":["new.exe"],"steam":[],"id":"9"}])");
    EXPECT_FALSE(fs::exists(dir_ / "Galvony" / "games.json.tmp"));
    // No clock has moved since the first call, so the refresh itself put the new list in place; it
    // did not wait for the next hourly check.
    auto now = list->game_db();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->names, std::vector<std::string>{"New Game"});
    // The caller's pointer keeps the former list alive and unchanged after the swap.
    EXPECT_EQ(old->names, std::vector<std::string>{"Fake Game"});
    EXPECT_TRUE(list->wait_until_idle(0ms));
}

// The text is valid JSON, but its entry lacks a required field. The outcome is the same as for a
// missing file: no list, and a refresh at once.
TEST_F(GameListTiming, ABadListOnDiskCountsAsNone) {
    write_file(path_, R"([{"name":"Broken"}])");
    auto list = make_list();
    EXPECT_FALSE(list->game_db());
    EXPECT_EQ(starts_, 1);
}

// A list the user keeps elsewhere and links into place is the list: read, aged and replaced at the end of
// the link, which stays.
TEST_F(GameListTiming, AListBehindALinkIsReadAndRefreshedThroughIt) {
    const fs::path kept = dir_ / "dotfiles" / "games.json";
    fs::create_directories(kept.parent_path());
    write_file(kept, k_small_list);
    fs::create_symlink(kept, path_);
    for (const auto& [age, stale] : {std::pair{86400s, false}, std::pair{30 * 86400s, true}}) {
        SCOPED_TRACE(stale ? "stale" : "fresh");
        // Sets the time of the link's target, because that is the age that has to count.
        fs::last_write_time(kept, file_now_ - age);
        starts_ = 0;
        auto list = make_list();
        const auto loaded = list->game_db();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->names, std::vector<std::string>{"Fake Game"});
        EXPECT_EQ(starts_, stale ? 1 : 0);
    }
    answer_ = std::string(R"([{"id":"9","name":"New Game","executables":[{"name":"new.exe","os":"win32"}]}])");
    // Only the stale round left a body behind, and its GameList went out of scope with the loop.
    run_held();
    // Renaming a new file onto path_ itself would replace the link and leave the old list in the
    // target.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(testing::read_file(kept), R"([{"name":"New Game","exes":["new.exe"],"steam":[],"id":"9"}])");
}

// What may stand where the list should be: each is refused at once with one line, is not read, and
// the refresh puts a real list in its place.
TEST_F(GameListTiming, AListThatIsNoFileIsRefusedAtOnceAndReplaced) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;
        std::string error;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to an endless device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         "not a regular file"},
        {"a file over the download's limit",
         [](const fs::path& at) {
             write_file(at, k_small_list);
             // The text starts as a good list, so only the size, one byte over the limit, can be
             // the reason for refusing it.
             fs::resize_file(at, k_game_list_max_bytes + 1);
         },
         "File too large (0x0000001B)"},
        {"a list that does not parse", [](const fs::path& at) { write_file(at, R"([{"name":"Broken"}])"); },
         "missing field `exes` at line 1 column 18"},
    };
    answer_ = std::string(R"([{"id":"9","name":"New Game","executables":[{"name":"new.exe","os":"win32"}]}])");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the FIFO or the link itself; the device behind a link is not touched.
        fs::remove(path_);
        c.place(path_);
        starts_ = 0;
        auto list = make_list();
        std::shared_ptr<const GameDb> first;
        std::shared_ptr<const GameDb> second;
        ::testing::internal::CaptureStderr();
        // Opening a FIFO for reading waits until someone opens it for writing. The calls therefore
        // run under a limit of 5 s, and the last argument supplies a writer to free a reader that
        // got stuck.
        EXPECT_TRUE(testing::returns_within(
            5s,
            [&] {
                first = list->game_db();
                // One second is far below the wait between checks, so the second call must neither
                // report the problem again nor start another refresh.
                monotonic_ += 1s;
                second = list->game_db();
            },
            [&] { testing::open_and_close_writer(path_); }));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "galvony: ignoring " + path_.string() + ": " + c.error + "\n");
        EXPECT_FALSE(first);
        EXPECT_FALSE(second);
        EXPECT_EQ(starts_, 1);
        run_held();
        EXPECT_EQ(testing::read_file(path_), R"([{"name":"New Game","exes":["new.exe"],"steam":[],"id":"9"}])");
        // Forces the next call to read the replaced file instead of answering from memory.
        list->release();
        const auto loaded = list->game_db();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->names, std::vector<std::string>{"New Game"});
    }
}

// The refresh writes through "games.json.tmp": what another party left there must not stall it.
TEST_F(GameListTiming, WhateverHoldsTheTemporaryNameDoesNotStallARefresh) {
    const fs::path temporary = dir_ / "Galvony" / "games.json.tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    answer_ = std::string(R"([{"id":"9","name":"New Game","executables":[{"name":"new.exe","os":"win32"}]}])");
    auto list = make_list();
    EXPECT_FALSE(list->game_db());
    ASSERT_EQ(held_.size(), 1u);
    EXPECT_TRUE(testing::returns_within(
        5s, [&] { run_held(); }, [&] { testing::open_and_close_writer(temporary); }));
    EXPECT_EQ(testing::read_file(path_), R"([{"name":"New Game","exes":["new.exe"],"steam":[],"id":"9"}])");
    // symlink_status looks at the name itself; following a dangling link would wrongly report that
    // nothing is there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    const auto loaded = list->game_db();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->names, std::vector<std::string>{"New Game"});
}

}  // namespace
}  // namespace galvony
