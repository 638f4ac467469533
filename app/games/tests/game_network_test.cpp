// The list of games and Roblox names against a fake HTTPS server speaking the services' formats.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/test_pki.h"
#include "game_list.h"
#include "roblox.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::TempDir;
using testing::write_file;

// The first game has a Windows executable written with a leading ">", capitals and a backslash,
// plus a Steam entry. The second has only a "darwin" executable.
constexpr std::string_view k_detectable =
    R"([{"id":"7","name":"Served Game","executables":[{"name":">Bin\\Served.exe","os":"win32","is_launcher":false}],)"
    R"("third_party_skus":[{"distributor":"steam","id":"70"}],"icon_hash":"x"},{"id":"8","name":"Mac Only",)"
    R"("executables":[{"name":"served.app","os":"darwin"}]}])";
// What a refresh must write for k_detectable. The executable has lost its ">" and is in lower case
// with a forward slash, the Steam id has moved into "steam", and "icon_hash" is gone. "Mac Only"
// is left out, having no "win32" executable.
constexpr std::string_view k_written = R"([{"name":"Served Game","exes":["bin/served.exe"],"steam":["70"],"id":"7"}])";
FakeReply status(int code, std::string reason, std::string body) {
    FakeReply reply;
    reply.status = code;
    reply.reason = std::move(reason);
    reply.body = std::move(body);
    return reply;
}

// Already in the stored form, and with a name the server never sends, so a test can tell which
// list it is looking at.
constexpr std::string_view k_old = R"([{"name":"Old Game","exes":["old.exe"],"steam":[],"id":"1"}])";

// Runs GameList with the real HTTPS transport and its default clocks and thread starter; only the
// path, the certificate file and the URL are set. Refreshes are therefore truly concurrent, and a
// test must call wait_until_idle() before it looks at the file or at the server's requests.
class GameListRefresh : public ::testing::Test {
protected:
    GameListRefresh()
        : server_([this](const RecordedRequest& request) {
              // reply_ is read for each request, so a test may change it between refreshes. Any
              // other target gets a 404, which makes a wrong URL show up as a failed refresh.
              return request.target == "/api/v9/applications/detectable" ? reply_ : status(404, "Not Found", "");
          }) {}

    std::unique_ptr<GameList> make_list() {
        GameListOptions options;
        fs::path path = path_;
        options.path = [path]() -> Result<fs::path> { return path; };
        // The fake server's certificate comes from the test's own authority, which the transport
        // accepts only when given this file.
        options.http = https_get(testing::TestPki::shared().write_ca_file(dir_.path()).string());
        options.detectable_url = server_.url("/api/v9/applications/detectable");
        return std::make_unique<GameList>(std::move(options));
    }
    // The age is measured from the real clock here, so the cases stay hours or days away from the
    // seven-day border.
    void write_old(std::chrono::seconds age) {
        fs::create_directories(path_.parent_path());
        write_file(path_, k_old);
        fs::last_write_time(path_, fs::file_time_type::clock::now() - age);
    }

    TempDir dir_;
    // The constructor does not create the directories. When a test does not call write_old(), the
    // refresh has to make them before it can write the list.
    fs::path path_ = dir_ / "data" / "Galvony" / "games.json";
    // Declared before server_, so it exists before the first request can arrive and is destroyed
    // only after the server.
    FakeReply reply_ = FakeReply::ok(std::string(k_detectable));
    FakeHttpsServer server_;
};

TEST_F(GameListRefresh, AMissingFileIsFetchedAtOnce) {
    auto list = make_list();
    // The first call does not wait for the download: it answers with no list while the fetch goes
    // on in the background.
    EXPECT_FALSE(list->game_db());
    ASSERT_TRUE(list->wait_until_idle(20s));
    EXPECT_EQ(testing::read_file(path_), k_written);
    auto db = list->game_db();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->names, std::vector<std::string>{"Served Game"});
    auto requests = server_.requests();
    // One request although game_db() was called twice: the second call found the fetched list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(GameListRefresh, FileAgeDecides) {
    struct Case {
        const char* what;
        std::chrono::seconds age;
        bool fetched;
    } cases[] = {
        {"fresh", 3600s, false},
        {"stale", 8 * 86400s, true},
        {"future-dated", -86400s, true},
    };
    // A running total, because the server keeps its requests over all cases: 0 after "fresh", 1
    // after "stale", 2 after "future-dated".
    std::size_t fetched = 0;
    for (const auto& c : cases) {
        write_old(c.age);
        auto list = make_list();
        auto db = list->game_db();
        ASSERT_TRUE(db) << c.what;
        // Even a stale file is served at first; the new list appears only once the refresh is
        // done.
        EXPECT_EQ(db->names, std::vector<std::string>{"Old Game"}) << c.what;
        ASSERT_TRUE(list->wait_until_idle(20s)) << c.what;
        fetched += c.fetched ? 1 : 0;
        EXPECT_EQ(server_.requests().size(), fetched) << c.what;
        EXPECT_EQ(testing::read_file(path_), c.fetched ? k_written : k_old) << c.what;
        EXPECT_EQ(list->game_db()->names[0], c.fetched ? "Served Game" : "Old Game") << c.what;
    }
}

// The three replies fail at different stages: by HTTP status, by the type of the outermost value,
// and by text that ends in the middle of the array. Each must leave the file and the loaded list
// as they were.
TEST_F(GameListRefresh, AFailedFetchKeepsTheOldFileAndList) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::string_view error;
    } cases[] = {
        {"server error", status(503, "Service Unavailable", "down"), "server answered 503"},
        {"not a list", FakeReply::ok(R"({"message":"nope"})"), "invalid type: map, expected a sequence at line 1"},
        {"cut short", FakeReply::ok(R"([{"id":"1","name":"A"},)"), "EOF while parsing"},
    };
    for (const auto& c : cases) {
        reply_ = c.reply;
        // Written anew in each round, so the file is stale again and the refresh really starts.
        write_old(30 * 86400s);
        auto list = make_list();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(list->game_db());
        ASSERT_TRUE(list->wait_until_idle(20s));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with("galvony: could not update the game list: ")) << c.what << ": " << err;
        // Only part of the reason is compared, since the parser may add a position after it.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
        EXPECT_TRUE(err.ends_with("\n")) << c.what;
        EXPECT_EQ(testing::read_file(path_), k_old) << c.what;
        // A failed refresh must not leave its temporary file beside the list.
        EXPECT_FALSE(fs::exists(path_.parent_path() / "games.json.tmp")) << c.what;
        EXPECT_EQ(list->game_db()->names, std::vector<std::string>{"Old Game"}) << c.what;
    }
}

// Discord's list runs to megabytes; on a slow link it takes longer than its time-out. Here the minute is
// shrunk to 2 s around the real transport: a list that comes slowly but steadily for longer than that
// arrives; one that stalls, or crawls, ends, and the old list stays.
TEST_F(GameListRefresh, ASlowListArrivesAndAStalledOneEnds) {
    // 600 entries of about 80 bytes make roughly 50,000 bytes. That is large enough for the paced
    // replies below to outlast the shortened time-out.
    std::string big = "[";
    for (int i = 0; i < 600; ++i) {
        big += R"({"id":")" + std::to_string(100 + i) + R"(","name":"Game )" + std::to_string(i) +
               R"(","executables":[{"name":"game)" + std::to_string(i) + R"(.exe","os":"win32"}]},)";
    }
    // Drops the opening bracket of k_detectable, so that its two entries follow the last comma and
    // its end closes the array.
    big += std::string(k_detectable.substr(1));
    struct Case {
        const char* what;
        std::function<void(FakeReply&)> pace;
        bool arrives;
    } cases[] = {
        {"steady, 16 KiB/s",
         [](FakeReply& reply) {
             // 4096 bytes every 250 ms is 16 KiB/s, so the 50,000 bytes take about 3 s, longer
             // than the 2 s time-out.
             reply.pace = FakeReply::Pace{4096, 250ms};
         },
         true},
        {"stalled", [](FakeReply& reply) { reply.stall_after = 20'000; }, false},
        {"crawling, 100 B/s",
         [](FakeReply& reply) {
             // Bytes never stop coming here, but at 100 B/s the whole list would need over eight
             // minutes. Waiting for a complete silence would not end this transfer.
             reply.pace = FakeReply::Pace{10, 100ms};
         },
         false},
    };
    const HttpGet real = https_get(testing::TestPki::shared().write_ca_file(dir_.path()).string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reply_ = FakeReply::ok(big);
        c.pace(reply_);
        write_old(30 * 86400s);
        std::vector<std::pair<std::uint64_t, std::chrono::seconds>> asked;
        GameListOptions options;
        options.path = [path = path_]() -> Result<fs::path> { return path; };
        options.detectable_url = server_.url("/api/v9/applications/detectable");
        // Stands between GameList and the real transport: it notes the limits GameList asks for,
        // then passes on 2 s in place of its time-out. It refers to locals of this round, so the
        // refresh must be over before the round ends.
        options.http = [&](std::string_view url, std::uint64_t max_body_bytes, std::chrono::seconds timeout,
                           HttpTimeLimit limit) {
            asked.emplace_back(max_body_bytes, timeout);
            // The size cap and the kind of time limit go through untouched, so what GameList chose
            // is what gets tested.
            return real(url, max_body_bytes, std::chrono::seconds(2), limit);
        };
        GameList list(std::move(options));
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(list.game_db());
        ASSERT_TRUE(list.wait_until_idle(30s));
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Exactly one request, with a cap of 64 * 2^20 = 67,108,864 bytes and the unshortened 60
        // s.
        EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::chrono::seconds>>{{64ull << 20, 60s}}))
            << "the list keeps its size cap and its minute";
        if (c.arrives) {
            EXPECT_EQ(err, "");
            // Guards the test itself: a transfer faster than 2 s would prove nothing about the
            // time-out.
            EXPECT_GT(took, 2s) << "the list took longer than its time-out";
            // The 600 generated games and "Served Game"; "Mac Only" does not count.
            EXPECT_EQ(list.game_db()->names.size(), 601u);
        } else {
            EXPECT_EQ(err,
                      "galvony: could not update the game list: Network error: Timeout was reached (0x0000001C)\n");
            // Far more than the 2 s allowed and far less than the crawling reply would take if it
            // were left to finish.
            EXPECT_LT(took, 10s);
            EXPECT_EQ(list.game_db()->names, std::vector<std::string>{"Old Game"});
            EXPECT_EQ(testing::read_file(path_), k_old);
        }
    }
}

// Feeds roblox_game() a log that grows between calls and a games API with fixed answers. tracker_
// lives through the whole test and carries the read position, the current universe and the names
// already asked for from call to call.
class RobloxNames : public ::testing::Test {
protected:
    RobloxNames()
        : server_([this](const RecordedRequest& request) {
              if (request.target == "/v1/games?universeIds=1234") {
                  return FakeReply::ok(R"({"data":[{"id":1234,"rootPlaceId":5,"name":"Tower of Tests"}]})");
              }
              if (request.target == "/v1/games?universeIds=4321") {
                  return FakeReply::ok(R"({"data":[{"id":4321,"rootPlaceId":6,"name":"Tower\tof\nTests"}]})");
              }
              if (request.target == "/v1/games?universeIds=55") {
                  return FakeReply::ok(R"({"data":[]})");
              }
              // Every other universe fails; the lookup of 777 relies on this.
              return status(500, "Internal Server Error", "{}");
          }) {
        fs::create_directories(logs_);
        options_.log_folders = [this] { return std::vector<fs::path>{logs_}; };
        options_.http = https_get(testing::TestPki::shared().write_ca_file(dir_.path()).string());
        options_.games_api = server_.base_url();
    }
    // The file is written again in full with the old text in front, so the bytes the tracker has
    // already read stay where they were and its offset remains valid.
    void append(std::string_view lines) {
        std::string all = fs::exists(log_) ? testing::read_file(log_) : std::string();
        write_file(log_, all + std::string(lines));
    }

    TempDir dir_;
    fs::path logs_ = dir_ / "Roblox" / "logs";
    fs::path log_ = logs_ / "0.1_20240101T100000Z_Player_AB12_last.log";
    FakeHttpsServer server_;
    RobloxOptions options_;
    RobloxTracker tracker_;
};

TEST_F(RobloxNames, AUniverseIsAskedForOnce) {
    // The folder exists but holds no log yet, which simply means no game.
    EXPECT_EQ(roblox_game(tracker_, options_), std::nullopt);
    append("10:00 [FLog::Output] ! Joining game 'f00d-1' place 920 at 10.1.2.3\n");
    // The join line names a place but no universe, so there is nothing to ask the API about yet.
    EXPECT_EQ(roblox_game(tracker_, options_), std::nullopt);
    append("10:01 [FLog::GameJoinLoadTime] Report game_join_loadtime: placeid:920, universeid:1234, ms:900\n");
    EXPECT_EQ(roblox_game(tracker_, options_), "Tower of Tests");
    // Answered from tracker_.names; the request count below shows that the server was not asked
    // again.
    EXPECT_EQ(roblox_game(tracker_, options_), "Tower of Tests");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/games?universeIds=1234");

    // Leaving the game ends the name at once, although it is still remembered for the universe.
    append("10:05 [FLog::Network] Client:Disconnect\n");
    EXPECT_EQ(roblox_game(tracker_, options_), std::nullopt);
}

// A name with a line feed and a tab is the game's name as every window shows it, on one line.
TEST_F(RobloxNames, ANameWithALineFeedOrATabIsOneLine) {
    // Both lines arrive in one read, so a single call must go from joining to a known universe and
    // its name.
    append("Joining game 'c' place 6\nReport game_join_loadtime universeid:4321\n");
    EXPECT_EQ(roblox_game(tracker_, options_), "Tower of Tests");
}

TEST_F(RobloxNames, AFailedLookupLeavesTheUniverseNameless) {
    append("Joining game 'a' place 1\nReport game_join_loadtime universeid:777\n");
    EXPECT_EQ(roblox_game(tracker_, options_), std::nullopt);
    // The failed answer was stored as "no name", so this second call sends no request. That is why
    // the total below is 2, one for each universe.
    EXPECT_EQ(roblox_game(tracker_, options_), std::nullopt);
    // This universe gets a successful reply with an empty "data" array, which must also end as no
    // name.
    append("Joining game 'b' place 2\nReport game_join_loadtime universeid:55\n");
    EXPECT_EQ(roblox_game(tracker_, options_), std::nullopt);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/games?universeIds=55");
    EXPECT_EQ(tracker_.names.at("777"), std::nullopt);
}

}  // namespace
}  // namespace galvony
