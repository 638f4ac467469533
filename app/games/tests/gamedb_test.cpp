/*
 * Checks how a game list becomes lookups, and how a Steam game is recognised from its install
 * folder. Discord's JSON or the stored file is parsed into entries, game_db_build indexes them,
 * and the find functions answer by path, Steam app id or name. The SteamLibrary tests build a
 * library in a temporary directory and pass one SteamAppCache through successive lookups, so
 * within a test an earlier answer can decide a later one. The last test pins the lower-casing of
 * text, including invalid UTF-8.
 */
#include "gamedb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"
#include "game_list_file.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// The environment variable wins over the directory fixed at build time. It is only tested for
// null, so a variable that is set but empty is used as given.
std::string fixture(const char* name) {
    const char* dir = std::getenv("GALVONY_TEST_DATA");
    return testing::read_file(fs::path(dir ? dir : GALVONY_TEST_DATA_DIR) / name);
}

TEST(GameListFile, DiscordListBecomesEntries) {
    auto entries = detectable_to_entries(fixture("detectable.json"));
    ASSERT_TRUE(entries) << entries.error().text();
    std::vector<Entry> expected{
        {"Big Game", {"game/bin/game.exe", "extra.exe"}, {"111", "112"}, "356869127241072640"},
        {"Steam Only", {}, {"333"}, "3"},
        {"Äpfel", {"äpfel/äpfel.exe"}, {}, "4"},
        {"Array App", {"arr.exe"}, {}, "5"},
    };
    EXPECT_EQ(*entries, expected);
}

// Tabs and quotes are escaped, while slashes and non-ASCII letters are written as they are. A
// missing id becomes null instead of being left out, and reading the bytes back must restore the
// same entries.
TEST(GameListFile, FileBytesAreCompactInKeyOrder) {
    std::vector<Entry> entries{
        {"Big Game", {"game/bin/game.exe", "extra.exe"}, {"111"}, "35"},
        {"Tab\tand \"quotes\" / Äpfel", {}, {"333"}, std::nullopt},
    };
    std::string bytes = json_write_entries(entries);
    EXPECT_EQ(bytes, R"([{"name":"Big Game","exes":["game/bin/game.exe","extra.exe"],"steam":["111"],"id":"35"},)"
                     R"({"name":"Tab\tand \"quotes\" / Äpfel","exes":[],"steam":["333"],"id":null}])");
    EXPECT_EQ(json_write_entries({}), "[]");

    auto back = entries_from_text(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, entries);
}

TEST(GameListFile, BadInputIsAnErrorWithItsPosition) {
    struct Case {
        std::string_view text;
        std::string_view starts;
    } cases[] = {
        {R"([{"id":"1"}])", "missing field `name`"},
        {R"([{"id":"1","name":"A","executables":[{"name":"a.exe"}]}])", "missing field `os`"},
        {R"([{"id":1,"name":"A"}])", "invalid type: integer `1`, expected a string"},
        {R"({"id":"1"})", "invalid type: map, expected a sequence"},
        {R"([{"id":"1","name":"A"}] x)", "trailing characters"},
        {R"([{"id":"1","name":"A")", "EOF while parsing an object"},
        {R"([["1"]])", "invalid length 1, expected struct DiscordApp with 4 elements"},
    };
    // Only the start of the message and the presence of a position are compared, so the exact
    // column may change without breaking the test.
    for (const auto& c : cases) {
        auto entries = detectable_to_entries(c.text);
        ASSERT_FALSE(entries) << c.text;
        EXPECT_TRUE(entries.error().text().starts_with(c.starts)) << entries.error().text();
        EXPECT_NE(entries.error().text().find(" at line 1 column "), std::string::npos) << entries.error().text();
    }
    // The stored file has its own parser, which rejects a repeated key instead of letting the last
    // one win.
    auto file = entries_from_text(R"([{"name":"A","exes":[],"steam":[],"id":null,"name":"B"}])");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().text().starts_with("duplicate field `name`")) << file.error().text();
}

// Case and slash direction are evened out before matching. The FooGame path ends in the text
// game/bin/game.exe, but the character before it is an o and not a slash, so it does not match;
// notbare.exe fails in the same way.
TEST(GameDbIndex, PathsMatchWholeOrAfterASlash) {
    GameDb db = game_db_build({
        {"Nested", {"game/bin/game.exe"}, {}, "1"},
        {"Bare", {"bare.exe"}, {}, std::nullopt},
        {"Linux", {"native_game"}, {}, std::nullopt},
        {"Äpfel", {"äpfel.exe"}, {}, std::nullopt},
    });
    struct Case {
        std::string_view path;
        std::optional<std::string> name;
    } cases[] = {
        {"C:\\Games\\Foo\\Game\\Bin\\game.exe", "Nested"},
        {"C:\\Games\\FooGame\\Bin\\game.exe", std::nullopt},
        {"game/bin/game.exe", "Nested"},
        {"/home/me/Games/GAME/BIN/Game.EXE", "Nested"},
        {"/anywhere/at/all/Bare.exe", "Bare"},
        {"bare.exe", "Bare"},
        {"/anywhere/notbare.exe", std::nullopt},
        {"/opt/native_game", "Linux"},
        {"/games/ÄPFEL.EXE", "Äpfel"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(game_db_find_by_path(db, c.path), c.name) << c.path;
    }
}

// App id 200 stands in two entries and stays with the first. The id 30 finds nothing although 300
// exists, so ids are compared whole. SECOND, with id 3, does not displace Second, with id 2.
TEST(GameDbIndex, FirstEntryKeepsSteamIdsAndNames) {
    GameDb db = game_db_build({
        {"First", {}, {"100", "200"}, "1"},
        {"Second", {}, {"200", "300"}, "2"},
        {"SECOND", {}, {}, "3"},
        {"No Id", {}, {}, std::nullopt},
        {"no id", {}, {}, "4"},
        {"Straße", {}, {}, "5"},
        {"Tab\tand\nline", {}, {"400"}, "6"},
    });
    EXPECT_EQ(game_db_find_by_steam_app(db, "100"), "First");
    EXPECT_EQ(game_db_find_by_steam_app(db, "200"), "First");
    EXPECT_EQ(game_db_find_by_steam_app(db, "300"), "Second");
    EXPECT_EQ(game_db_find_by_steam_app(db, "30"), std::nullopt);
    EXPECT_EQ(game_db_find_by_name(db, "second"), "2");
    EXPECT_EQ(game_db_find_by_name(db, "No ID"), "4");  // entries without an id are not indexed
    // Lower-casing keeps ß as one letter and does not turn it into ss.
    EXPECT_EQ(game_db_find_by_name(db, "STRASSE"), std::nullopt);
    EXPECT_EQ(game_db_find_by_name(db, "STRAßE"), "5");
    // A name from the list is shown on one line, and found by what it shows, as a clip's title names it.
    EXPECT_EQ(game_db_find_by_steam_app(db, "400"), "Tab and line");
    EXPECT_EQ(game_db_find_by_name(db, "Tab and line"), "6");
    EXPECT_EQ(game_db_find_by_name(db, "Tab\tand\nline"), "6");
    // There are seven entries and seven names, so the repeated name and the one without an id are
    // kept here too.
    EXPECT_EQ(db.names.size(), 7u);
}

class SteamLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        steamapps_ = dir_ / "Lib" / "SteamApps";
        fs::create_directories(steamapps_ / "common");
        // There is no appid line in this manifest, yet the lookup below expects 10: the id comes
        // from the file name.
        write_file(steamapps_ / "appmanifest_10.acf", "\"AppState\"\n{\n\t\"installdir\"\t\t\"Other\"\n}\n");
        // Carriage returns and a differently cased key must not hide the folder.
        write_file(steamapps_ / "appmanifest_20.acf",
                   "\"AppState\"\r\n{\r\n\t\"appid\"\t\"20\"\r\n\t\"InstallDir\"\t\t\"MyGame\"\r\n}\r\n");
        // The first installdir line with a value decides; one without a value does not.
        write_file(steamapps_ / "appmanifest_30.acf",
                   "\"installdir\"\n\"installdir\"\t\"Third\"\n\"installdir\"\t\"Fourth\"\n");
        // Also names mygame, but has the wrong extension. The expected answer for that folder is
        // 20, so this file must be ignored.
        write_file(steamapps_ / "appmanifest_5.txt", "\"installdir\"\t\"mygame\"\n");
    }
    // Joins plain text instead of paths: the tails start with a slash, which would make path
    // joining drop the library, and the double slash in one case has to survive.
    std::string exe(std::string_view tail) { return (dir_ / "Lib").string() + std::string(tail); }

    TempDir dir_;
    fs::path steamapps_;
    SteamAppCache cache_;
};

// The names common and the install folder match in any case, but steamapps is opened as spelled in
// the path. An empty or unknown folder name gives no app.
TEST_F(SteamLibrary, ManifestNamesTheInstallFolder) {
    struct Case {
        std::string tail;
        std::optional<std::string> app;
    } cases[] = {
        {"/SteamApps/common/mygame/bin/game.exe", "20"},
        {"/SteamApps/COMMON/MYGAME/game.x86_64", "20"},
        {"/SteamApps/common/Other/x.exe", "10"},
        {"/SteamApps/common/Unknown/x.exe", std::nullopt},
        {"/SteamApps/common//x.exe", std::nullopt},
        {"/SteamApps/commonx/mygame/x.exe", std::nullopt},
        {"/SteamApps/common/mygame", "20"},
        {"/SteamApps/common/third/x.exe", "30"},
        {"/SteamApps/common/Fourth/x.exe", std::nullopt},
        {"/steamapps/common/mygame/x.exe", std::nullopt},  // the folder itself is found as written
    };
    for (const auto& c : cases) {
        EXPECT_EQ(steam_app_for_exe(exe(c.tail), cache_), c.app) << c.tail;
    }
}

TEST_F(SteamLibrary, AnswersAreCachedButAnUnlistableLibraryIsAskedAgain) {
    EXPECT_EQ(steam_app_for_exe(exe("/SteamApps/common/MyGame/g.exe"), cache_), "20");
    fs::remove(steamapps_ / "appmanifest_20.acf");
    // The manifest is gone, so this answer can only come from the cache.
    EXPECT_EQ(steam_app_for_exe(exe("/SteamApps/common/MyGame/g.exe"), cache_), "20");

    std::string elsewhere = (dir_ / "Later" / "steamapps" / "common" / "G" / "g.exe").string();
    // This library does not exist yet. If the empty answer were cached, the lookup after its
    // creation would not find 77.
    EXPECT_EQ(steam_app_for_exe(elsewhere, cache_), std::nullopt);
    fs::create_directories(dir_ / "Later" / "steamapps");
    write_file(dir_ / "Later" / "steamapps" / "appmanifest_77.acf", "\"installdir\" \"G\"\n");
    EXPECT_EQ(steam_app_for_exe(elsewhere, cache_), "77");
}

// Detection reads the manifests on the lifecycle thread: what stands under a manifest's name must
// neither stall it nor be read without end, and the real manifests after it still answer.
TEST_F(SteamLibrary, AManifestThatIsNoFileIsSkippedAtOnce) {
    // Opening a FIFO for reading normally blocks until a writer opens it, which would stall the
    // lookup.
    ASSERT_EQ(::mkfifo((steamapps_ / "appmanifest_11.acf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", steamapps_ / "appmanifest_12.acf");
    // Listed before the real one and naming the same folder, but far larger than any manifest.
    write_file(steamapps_ / "appmanifest_13.acf", "\"installdir\"\t\"MyGame\"\n");
    // Growing the file appends zero bytes and leaves its valid first line in place, so size is
    // what must rule it out. Otherwise 13 could be the answer instead of 20.
    fs::resize_file(steamapps_ / "appmanifest_13.acf", 2 * 1024 * 1024);
    std::optional<std::string> app;
    EXPECT_TRUE(testing::returns_within(
        5s, [&] { app = steam_app_for_exe(exe("/SteamApps/common/MyGame/g.exe"), cache_); },
        [&] { testing::open_and_close_writer(steamapps_ / "appmanifest_11.acf"); }));
    EXPECT_EQ(app, "20");
}

TEST(TextCase, LowerCaseIgnoresTheProcessLocale) {
    EXPECT_EQ(unicode_lower("GAME.EXE"), "game.exe");
    EXPECT_EQ(unicode_lower("İI"), "i̇i");  // Turkish rules would give a dotless i
    EXPECT_EQ(unicode_lower("ÄÖÜ"), "äöü");
    // The literals are split because the b would otherwise be read as part of the hex escape. The
    // invalid byte turns into the three bytes of U+FFFD.
    EXPECT_EQ(unicode_lower("a\xff"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace galvony
