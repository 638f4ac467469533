#include "game.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

constexpr std::uint32_t k_own = 1;

// Gives a window that passes the rules on visibility, class and title, so a case needs to spoil
// only the one property it is about.
TopLevelWindow window(std::uint32_t id, std::uint32_t pid, std::uint32_t width, std::uint32_t height) {
    TopLevelWindow w;
    w.id = id;
    w.pid = pid;
    w.visible = true;
    w.class_name = "GameWindow";
    w.title = "A game";
    w.width = width;
    w.height = height;
    return w;
}

// Works on a copy, which lets a table entry change a single field in place.
template <class F>
TopLevelWindow with(TopLevelWindow w, F change) {
    change(w);
    return w;
}

// Processes 10..19 run games named after their pid, all others none.
std::optional<std::string> game_by_pid(std::uint32_t pid) {
    if (pid >= 10 && pid < 20) {
        return "game" + std::to_string(pid);
    }
    return std::nullopt;
}

// Size is judged twice. Each side must be at least 200: 150 by 1080 fails although its area of
// 162,000 exceeds the 40,000 of 200 by 200, which passes. Among those left the largest area wins,
// and a tie, such as 400 * 300 and 300 * 400, goes to the earlier window.
TEST(GameSelection, RulesPickOneWindow) {
    struct Case {
        const char* what;
        std::vector<TopLevelWindow> windows;
        std::optional<DetectedGame> expected;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"larger wins whatever the order",
         {window(1, 10, 800, 600), window(2, 11, 1920, 1080), window(3, 12, 1024, 768)},
         DetectedGame{"game11", 2, 11}},
        {"equal areas keep the first",
         {window(1, 10, 400, 300), window(2, 11, 300, 400)},
         DetectedGame{"game10", 1, 10}},
        {"a launcher bar is too narrow", {window(1, 10, 150, 1080)}, std::nullopt},
        {"200 by 200 counts", {window(1, 10, 200, 200)}, DetectedGame{"game10", 1, 10}},
        {"199 high does not", {window(1, 10, 1000, 199)}, std::nullopt},
        {"no size", {with(window(1, 10, 800, 600), [](auto& w) { w.width.reset(); })}, std::nullopt},
        {"no game process", {window(1, 30, 1920, 1080), window(2, 10, 300, 300)}, DetectedGame{"game10", 2, 10}},
        {"invisible", {with(window(1, 10, 800, 600), [](auto& w) { w.visible = false; })}, std::nullopt},
        {"unknown process", {window(1, 0, 800, 600)}, std::nullopt},
        {"own process", {window(1, k_own, 800, 600)}, std::nullopt},
        {"shell class",
         {with(window(1, 10, 800, 600), [](auto& w) { w.class_name = "MSTaskListWClass"; })},
         std::nullopt},
        {"class names match exactly",
         {with(window(1, 10, 800, 600), [](auto& w) { w.class_name = "Button2"; })},
         DetectedGame{"game10", 1, 10}},
        {"helper window type", {with(window(1, 10, 800, 600), [](auto& w) { w.helper = true; })}, std::nullopt},
        {"driver probe window",
         {with(window(1, 10, 800, 600), [](auto& w) { w.title = "__wglDummyWindowFodder"; }), window(2, 10, 300, 300)},
         DetectedGame{"game10", 2, 10}},
    };
    for (const auto& c : cases) {
        // A new cache for each case, so no answer is carried over from the case before.
        ProcessCache cache;
        EXPECT_EQ(pick_game_window(c.windows, k_own, cache, game_by_pid), c.expected) << c.what;
    }
}

TEST(GameSelection, CacheWorksOutEachProcessOnceAndForgetsClosedOnes) {
    int asked = 0;
    auto counting = [&](std::uint32_t pid) {
        ++asked;
        return game_by_pid(pid);
    };
    ProcessCache cache;
    // Process 10 owns two windows, process 30 runs no game, and process 11 has only a hidden
    // window.
    std::vector<TopLevelWindow> windows{window(1, 10, 800, 600), window(2, 10, 300, 300), window(3, 30, 500, 500),
                                        with(window(4, 11, 800, 600), [](auto& w) { w.visible = false; })};
    pick_game_window(windows, k_own, cache, counting);
    // Two questions for four windows: process 10 is asked about once, and the hidden window is
    // dropped before its process is looked up.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(cache.size(), 2u);
    // "No game" is stored as an entry of its own, which saves asking about process 30 again in the
    // next call.
    EXPECT_EQ(cache.at(30), std::nullopt);

    pick_game_window(windows, k_own, cache, counting);
    EXPECT_EQ(asked, 2);

    // Process 10's windows closed: it leaves the cache at the end of the call.
    windows.erase(windows.begin(), windows.begin() + 2);
    // The windows left belong to process 30, which is no game, and to process 11, which is hidden.
    EXPECT_EQ(pick_game_window(windows, k_own, cache, counting), std::nullopt);
    EXPECT_FALSE(cache.contains(10));
    EXPECT_TRUE(cache.contains(30));
}

TEST(GameSelection, ShellAndOwnExecutablesAreNeverGames) {
    // The shell's and Galvony's own executables are listed as a game on purpose: a result of none
    // then comes from their being excluded, not from a missing entry.
    GameDb db = game_db_build({{"Listed Shell", {"explorer.exe", "galvony", "searchhost.exe"}, {}, std::nullopt},
                               {"Real", {"real.exe"}, {}, std::nullopt}});
    EXPECT_EQ(game_name_for_image(db, "C:/Windows/Explorer.EXE"), std::nullopt);
    EXPECT_EQ(game_name_for_image(db, "/home/me/.local/share/Programs/Galvony/Galvony"), std::nullopt);
    EXPECT_EQ(game_name_for_image(db, "C:/Windows/SearchHost.exe"), std::nullopt);
    EXPECT_EQ(game_name_for_image(db, "/games/real.exe"), "Real");
    // "unreal.exe" ends in "real.exe", but the whole file name has to match.
    EXPECT_EQ(game_name_for_image(db, "/games/unreal.exe"), std::nullopt);
}

class TitleLookup : public ::testing::Test {
protected:
    // Without a value no file is written, and the list starts with nothing to load.
    std::unique_ptr<GameList> list_with(std::optional<std::string> file) {
        fs::path path = dir_ / "games.json";
        if (file) {
            write_file(path, *file);
        }
        GameListOptions options;
        options.path = [path]() -> Result<fs::path> { return path; };
        // Reports a started thread but drops the body, so no refresh ever downloads anything and
        // the file changes only when a test changes it.
        options.start_thread = [](std::function<void()>) { return true; };
        return std::make_unique<GameList>(std::move(options));
    }
    TempDir dir_;
    AppIdCache cache_;
};

// The full title is tried first, then the part before the first " - ", without regard to case.
// "fake game - Level 2 - Boss" finds 42 through its head, while "Fake Game - Deluxe" gets 43
// because the full title matches before the head could give 42.
TEST_F(TitleLookup, FullTitleThenItsHead) {
    auto games = list_with(R"([{"name":"Fake Game","exes":[],"steam":["1"],"id":"42"},)"
                           R"({"name":"Fake Game - Deluxe","exes":[],"steam":["2"],"id":"43"}])");
    EXPECT_EQ(discord_app_id_for_title("fake game - Level 2 - Boss", *games, cache_), "42");
    EXPECT_EQ(discord_app_id_for_title("Fake Game - Deluxe", *games, cache_), "43");
    EXPECT_EQ(discord_app_id_for_title("Another", *games, cache_), std::nullopt);
    // Remembered: the answers stay even once the list is gone.
    games->release();
    fs::remove(dir_ / "games.json");
    EXPECT_EQ(discord_app_id_for_title("fake game - Level 2 - Boss", *games, cache_), "42");
    EXPECT_EQ(discord_app_id_for_title("Another", *games, cache_), std::nullopt);
    // Nothing known about this title or its head, and no list to ask.
    EXPECT_EQ(discord_app_id_for_title("Fake Game - Level 3", *games, cache_), std::nullopt);
}

TEST_F(TitleLookup, AHeadStoredWithAnIdAnswersNewTitles) {
    auto games = list_with(R"([{"name":"Fake Game","exes":[],"steam":["1"],"id":"42"}])");
    // Stores the id under "Fake Game" itself. A later title with that head can use it even when
    // there is no list left to ask.
    EXPECT_EQ(discord_app_id_for_title("Fake Game", *games, cache_), "42");
    EXPECT_EQ(discord_app_id_for_title("Unknown", *games, cache_), std::nullopt);
    games->release();
    fs::remove(dir_ / "games.json");
    EXPECT_EQ(discord_app_id_for_title("Fake Game - Level 9", *games, cache_), "42");
    EXPECT_EQ(discord_app_id_for_title("Unknown - Level 9", *games, cache_), std::nullopt);
}

TEST_F(TitleLookup, WithoutAListNothingIsRemembered) {
    auto games = list_with(std::nullopt);
    EXPECT_EQ(discord_app_id_for_title("Fake Game", *games, cache_), std::nullopt);
    // With no list to ask, the miss must not be stored; a stored one would hide the list that is
    // written next.
    EXPECT_EQ(cache_.find("Fake Game", "Fake Game"), std::nullopt);
    write_file(dir_ / "games.json", R"([{"name":"Fake Game","exes":[],"steam":["1"],"id":"42"}])");
    EXPECT_EQ(discord_app_id_for_title("Fake Game", *games, cache_), "42");
}

TEST(AppIdCacheBound, EmptiedWhenItHoldsMoreThan256) {
    AppIdCache cache;
    // Stores 257 titles, 0 to 256. The limit is checked when something is stored, so going one
    // over 256 does not yet empty the cache.
    for (int i = 0; i <= 256; ++i) {
        cache.store("title " + std::to_string(i), std::to_string(i));
    }
    EXPECT_TRUE(cache.find("title 0", "title 0"));
    // This store finds 257 entries, empties the cache and then adds its own, which is why the new
    // title is found below and "title 0" is not.
    cache.store("one more", std::nullopt);
    EXPECT_FALSE(cache.find("title 0", "title 0"));
    // A title stored without an id still counts as found; that is how a known miss differs from an
    // unknown title.
    EXPECT_TRUE(cache.find("one more", "one more"));
}

}  // namespace
}  // namespace galvony
