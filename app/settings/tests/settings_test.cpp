/*
 * Tests the settings record against real files in temporary folders, then the mapping from the
 * window's values, which needs no file. A typical file test puts some content or object in place,
 * loads or saves it, and compares the record, the bytes on disk and the text on stderr. Rejected
 * files and failed saves are compared by their full message, positions and error numbers included,
 * so a change of wording shows up here. Expected records start from a default Settings with a few
 * members changed, which ties many of these tests to the defaults in the header.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact text of a saved Settings{}, also used as the old content that a failed save must leave
// in place. Adding, renaming or moving a field, or changing a default, means changing this text
// too.
const std::string default_file =
    "{\n"
    "  \"capture\": \"desktop\",\n"
    "  \"pause_when_not_gaming\": false,\n"
    "  \"hotkey\": \"F8\",\n"
    "  \"resolution\": 0,\n"
    "  \"fps\": 60,\n"
    "  \"clip_seconds\": 30,\n"
    "  \"discord_clips\": true,\n"
    "  \"overlay\": {\n"
    "    \"x\": 0.0,\n"
    "    \"y\": 0.5,\n"
    "    \"scale\": 1.0\n"
    "  },\n"
    "  \"medal_auto_upload\": false,\n"
    "  \"check_updates\": true,\n"
    "  \"clip_sound\": true\n"
    "}";

// Loads the file and returns what went to stderr with it.
std::pair<Settings, std::string> load_capturing_stderr(const std::filesystem::path& path) {
    ::testing::internal::CaptureStderr();
    // The load is a statement of its own between the start and the end of the capture, so its
    // output is complete when it is fetched. GetCapturedStderr also ends the capture, which lets a
    // test call this helper several times.
    Settings settings = load_settings_from(path);
    return {settings, ::testing::internal::GetCapturedStderr()};
}

TEST(Settings, DefaultFileByteForByte) {
    TempDir dir;
    const auto path = dir / "Galvony" / "settings.json";
    // The test does not make the Galvony folder, so the save has to create it.
    ASSERT_TRUE(save_settings_to(path, Settings{}));
    const std::string text = read_file(path);
    EXPECT_EQ(text, default_file);
    // Seventeen lines joined by sixteen breaks.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    EXPECT_EQ(text.back(), '}');  // no final line break
    // The temporary file must have been renamed, not copied and left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "Galvony" / "settings.json.tmp"));
}

TEST(Settings, EveryValueSurvivesSaveAndLoad) {
    TempDir dir;
    const auto path = dir / "settings.json";
    Settings settings;
    // Each value below differs from its default, so a field left out of the writing or the reading
    // shows up as a mismatch.
    settings.capture = CaptureMode::game;
    settings.pause_when_not_gaming = true;
    settings.hotkey = Hotkey{hotkey_mod_ctrl | hotkey_mod_shift, Key::Backslash};
    // The largest 32-bit unsigned value, 2^32 - 1, which a detour through a signed 32-bit number
    // would damage.
    settings.resolution = 4294967295u;
    settings.fps = 120;
    settings.clip_seconds = 300;
    settings.discord_clips = false;
    // None of these three has an exact binary form, so the equality after loading holds only if
    // the written digits lead back to the same float.
    settings.overlay = Placement{0.1f, 0.9f, 1.7f};
    settings.medal_auto_upload = true;
    settings.check_updates = false;
    settings.clip_sound = false;
    ASSERT_TRUE(save_settings_to(path, settings));
    const std::string text = read_file(path);
    // The display text ends in one backslash, JSON escapes it as two, and the C++ literal needs
    // four.
    EXPECT_NE(text.find("\"hotkey\": \"Ctrl+Shift+\\\\\""), std::string::npos) << text;
    // The shortest digits that name the float are expected, not a longer form such as
    // 0.10000000149.
    EXPECT_NE(text.find("\"x\": 0.1,"), std::string::npos) << text;
    auto [loaded, err] = load_capturing_stderr(path);
    EXPECT_EQ(loaded, settings);
    EXPECT_EQ(err, "");
}

TEST(Settings, RejectedFilesGiveDefaultsAndOneLine) {
    // Columns count from 1: in {"fps": 60,} the closing brace after the comma is character 12. A
    // number is reported at its last character, so -1 in {"fps": -1} gives column 10. 4294967296
    // is one more than a u32 holds, and 60.0 is refused although it is whole. The long array has
    // twelve elements for eleven fields, and column 62 is where the twelfth stands.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"fps\": 60,}", "trailing comma at line 1 column 12"},
        {"{\"fps\": 60.0}", "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
        {"{\"fps\": 0.0}", "invalid type: floating point `0.0`, expected u32 at line 1 column 11"},
        {"{\"fps\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {"{\"fps\": \"60\"}", "invalid type: string \"60\", expected u32 at line 1 column 12"},
        {"{\"fps\": null}", "invalid type: null, expected u32 at line 1 column 12"},
        {"{\"resolution\": -1080}", "invalid value: integer `-1080`, expected u32 at line 1 column 20"},
        {"{\"clip_seconds\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {"{\"capture\": \"Game\"}", "unknown variant `Game`, expected `desktop` or `game` at line 1 column 18"},
        {"{\"capture\": null}", "expected value at line 1 column 13"},
        {"{\"hotkey\": 5}", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"{\"clip_sound\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
        {"{\"fps\": 30, \"fps\": 30}", "duplicate field `fps` at line 1 column 17"},
        {"{\"overlay\": null}", "invalid type: null, expected struct Placement at line 1 column 16"},
        {"{\"overlay\": {\"x\": null}}", "invalid type: null, expected f32 at line 1 column 22"},
        {"[\"game\", true, \"F9\", 0, 60, 30, true, {}, false, true, true, 1]",
         "trailing characters at line 1 column 62"},
        {"{\n  \"fps\": 60\n  \"clip_seconds\": 30\n}", "expected `,` or `}` at line 3 column 3"},
    };
    for (const auto& [content, error] : cases) {
        TempDir dir;
        const auto path = dir / "settings.json";
        write_file(path, content);
        auto [loaded, err] = load_capturing_stderr(path);
        // Valid values in a rejected file are dropped as well: the row with fps 30 given twice
        // loads as 60.
        EXPECT_EQ(loaded, Settings{}) << content;
        EXPECT_EQ(err, "galvony: ignoring " + path.string() + ": " + error + "\n") << content;
        EXPECT_EQ(read_file(path), content);  // the file itself is left alone
    }
}

TEST(Settings, AFileOverOneMebibyteIsRefusedUnread) {
    const std::string values = "{\"fps\": 45}";
    // 45 is not the default of 60, so a file that was read can be told from one that was refused.
    Settings fps_45;
    fps_45.fps = 45;
    struct Case {
        const char* what;
        std::uint64_t size;  // the values, then spaces up to this size
        bool sparse;         // instead: the values, then a hole up to this size
        Settings expected;
        bool refused;
    } cases[] = {
        {"exactly the limit", k_settings_max_bytes, false, fps_45, false},
        {"one byte over", k_settings_max_bytes + 1, false, Settings{}, true},
        {"a 300 MB file", 300'000'000, true, Settings{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir / "settings.json";
        if (c.sparse) {
            write_file(path, values);
            // Growing the file this way leaves a hole that reads as zero bytes, so 300 MB need not
            // be written out. Zero bytes after the values are not JSON either, but the message
            // expected below is the one about size, so the size has to be judged before the
            // content.
            std::filesystem::resize_file(path, c.size);
        } else {
            // JSON allows spaces after the value, so only the size separates the first two rows.
            // The first gets 1048576 - 11 = 1048565 of them.
            write_file(path, values + std::string(c.size - values.size(), ' '));
        }
        auto [loaded, err] = load_capturing_stderr(path);
        EXPECT_EQ(loaded, c.expected);
        // 0x1B is 27, the number of EFBIG on Linux.
        EXPECT_EQ(err, c.refused ? "galvony: ignoring " + path.string() + ": File too large (0x0000001B)\n" : "");
        EXPECT_EQ(std::filesystem::file_size(path), c.size);  // the file itself is left alone
    }
}

TEST(Settings, AcceptedFiles) {
    // Neither 45 fps nor a height of 900 is among the window's choices. The file may hold them all
    // the same, as the choices bind only settings_from_ui.
    Settings shown_as_given;
    shown_as_given.fps = 45;
    shown_as_given.resolution = 900;

    Settings moved_overlay;
    // The file gives x alone, so y and scale must come from the Placement defaults and not from
    // zero.
    moved_overlay.overlay = Placement{1.0f, 0.5f, 1.0f};

    Settings game_ctrl_alt_f9;
    game_ctrl_alt_f9.capture = CaptureMode::game;
    game_ctrl_alt_f9.hotkey = Hotkey{hotkey_mod_ctrl | hotkey_mod_alt, Key::F9};

    Settings far_overlay;
    far_overlay.overlay = Placement{-3.0f, 7.0f, 100.0f};  // read as given; limits apply on use

    // The array form may stop early: two elements set the first two fields and the other nine keep
    // their defaults.
    Settings array_form;
    array_form.capture = CaptureMode::game;
    array_form.pause_when_not_gaming = true;

    // Keys are case-sensitive, so "Capture" and "FPS" are skipped like any unknown key, nested
    // values included. An enumeration may also be written as an object with the name as its key
    // and null as its value. A float field takes the integer 1, though an integer field does not
    // take 60.0.
    const std::pair<std::string, Settings> cases[] = {
        {"{}", Settings{}},
        {" \r\n\t{ }\n\n", Settings{}},
        {R"({"Capture":"game","FPS":120,"later_feature":{"a":[1,2,{"b":null}]}})", Settings{}},
        {R"({"fps":45,"resolution":900})", shown_as_given},
        {R"({"overlay":{"x":1}})", moved_overlay},
        {R"({"capture":"game","hotkey":"  Alt+Ctrl+F9 "})", game_ctrl_alt_f9},
        {R"({"capture":{"game":null},"hotkey":"Ctrl+Alt+F9"})", game_ctrl_alt_f9},
        {R"({"hotkey":"ctrl+nothing"})", Settings{}},
        {R"({"overlay":{"x":-3,"y":7e0,"scale":100.0}})", far_overlay},
        {R"(["game",true])", array_form},
    };
    for (const auto& [content, expected] : cases) {
        TempDir dir;
        const auto path = dir / "settings.json";
        write_file(path, content);
        auto [loaded, err] = load_capturing_stderr(path);
        EXPECT_EQ(loaded, expected) << content;
        EXPECT_EQ(err, "") << content;
    }
}

TEST(Settings, MissingOrUnreadableFilesGiveDefaultsSilently) {
    TempDir dir;
    auto [missing, err_missing] = load_capturing_stderr(dir / "no" / "settings.json");
    EXPECT_EQ(missing, Settings{});
    EXPECT_EQ(err_missing, "");

    // A folder under the file's name exists but has no content to read, and must be as silent as a
    // missing file.
    std::filesystem::create_directories(dir / "settings.json");
    auto [folder, err_folder] = load_capturing_stderr(dir / "settings.json");
    EXPECT_EQ(folder, Settings{});
    EXPECT_EQ(err_folder, "");

    // A FIFO without a writer would block a plain read forever.
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // This load has no time limit around it, so a blocking open would show as a test that does not
    // end.
    auto [from_fifo, err_fifo] = load_capturing_stderr(fifo);
    EXPECT_EQ(from_fifo, Settings{});
    EXPECT_EQ(err_fifo, "");
}

TEST(Settings, UnknownKeysAreGoneAfterTheNextSave) {
    TempDir dir;
    const auto path = dir / "settings.json";
    // The fps of 30 differs from the default, which proves that the known key was read although
    // unknown ones surround it.
    write_file(path, R"({"fps":30,"theme":"dark","window":{"w":800}})");
    auto [loaded, err] = load_capturing_stderr(path);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded.fps, 30u);
    // The record has no place for theme or window, so writing it back cannot carry them over.
    ASSERT_TRUE(save_settings_to(path, loaded));
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("window"), std::string::npos);
    EXPECT_NE(text.find("\"fps\": 30,"), std::string::npos);
}

TEST(Settings, NonFiniteOverlayValuesAreSavedWithinLimits) {
    TempDir dir;
    const auto path = dir / "settings.json";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The first two rows have no finite value and end in the fallbacks, so +inf as x gives 0 and
    // not 1. The finite values in the last two rows go to the nearest limit: 5 to 2, 0.1 to 0.5,
    // and 0.25 stays.
    const std::pair<Placement, Placement> cases[] = {
        {{nan, nan, nan}, {0.0f, 0.0f, 1.0f}},
        {{inf, -inf, inf}, {0.0f, 0.0f, 1.0f}},
        {{0.25f, 0.75f, 5.0f}, {0.25f, 0.75f, 2.0f}},
        {{-1.0f, 2.0f, 0.1f}, {0.0f, 1.0f, 0.5f}},
    };
    for (const auto& [given, saved] : cases) {
        Settings settings;
        settings.overlay = given;
        ASSERT_TRUE(save_settings_to(path, settings));
        auto [loaded, err] = load_capturing_stderr(path);
        // Silence here shows that the saved file was accepted; otherwise the failure prints its
        // content.
        EXPECT_EQ(err, "") << read_file(path);
        EXPECT_EQ(loaded.overlay, saved);
    }
}

// The user reads these in a notice: each names the folder or file that could not be made.
TEST(Settings, FailedSavesNameTheFileAndKeepTheOldOne) {
    // The test's folder is known only at run time, so the expected text carries a marker that is
    // replaced before the comparison.
    struct Case {
        const char* what;
        std::string in;  // the settings file's path below the test's folder
        std::function<void(const std::filesystem::path& dir)> place;
        std::string expected;  // <dir> stands for the test's folder
    };
    // The rows fail at successive steps of a save: the first two at making the folder, the third
    // at the temporary file, the last at putting that file in place.
    const Case cases[] = {
        {"the folder's parent is a file", "blocker/Galvony/settings.json",
         [](const std::filesystem::path& dir) { write_file(dir / "blocker", "x"); },
         "cannot create the settings folder <dir>/blocker/Galvony: Not a directory (0x00000014)"},
        {"the folder is a file", "Galvony/settings.json",
         [](const std::filesystem::path& dir) { write_file(dir / "Galvony", "x"); },
         "cannot create the settings folder <dir>/Galvony: Not a directory (0x00000014)"},
        {"a folder holds the temporary name", "settings.json",
         [](const std::filesystem::path& dir) {
             write_file(dir / "settings.json", default_file);
             // The inner folder keeps the outer one from being empty, so removing the temporary
             // name as if it were a leftover file or an empty folder cannot clear the way.
             std::filesystem::create_directories(dir / "settings.json.tmp" / "inside");
         },
         "cannot write <dir>/settings.json.tmp: Is a directory (0x00000015)"},
        {"a folder holds the file's name", "settings.json",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir / "settings.json" / "inside");
         },
         "cannot replace <dir>/settings.json: Is a directory (0x00000015)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.place(dir.path());
        Settings settings;
        settings.fps = 30;
        const auto saved = save_settings_to(dir / c.in, settings);
        ASSERT_FALSE(saved);
        std::string expected = c.expected;
        // 5 is the length of the marker. An expected text without it would make replace throw,
        // since find would return npos.
        expected.replace(expected.find("<dir>"), 5, dir.path().string());
        EXPECT_EQ(saved.error().text(), expected);
        // Only the third row begins with a settings file, so the old content is compared there; in
        // the others the path is missing or a folder.
        if (std::filesystem::is_regular_file(dir / c.in)) {
            EXPECT_EQ(read_file(dir / c.in), default_file);
        }
    }

    // A good file is replaced whole.
    TempDir dir;
    const auto good = dir / "good" / "settings.json";
    Settings first;
    first.fps = 30;
    ASSERT_TRUE(save_settings_to(good, first));
    // The file holds fps 30 at this point, so a match with default_file proves that the second
    // save really replaced it.
    ASSERT_TRUE(save_settings_to(good, Settings{}));
    EXPECT_EQ(read_file(good), default_file);
}

// Whatever sits under the temporary name (a crash's leftover, or something placed there) is
// replaced, never written through or waited on; the same for the file's own name.
TEST(Settings, WhateverHoldsTheNamesIsReplacedWithoutWaiting) {
    struct Case {
        const char* what;
        const char* name;  // "settings.json" or "settings.json.tmp"
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& elsewhere)> place;
    };
    using std::filesystem::path;
    // The rows differ in what a careless write would do: wait for a reader on a FIFO, pour into a
    // device, or change the user's file. The hard link is the least visible of them, because it is
    // the same file under a second name, and truncating it would empty both.
    const Case cases[] = {
        {"a FIFO as the temporary file", "settings.json.tmp",
         [](const path& at, const path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to a device as the temporary file", "settings.json.tmp",
         [](const path& at, const path&) { std::filesystem::create_symlink("/dev/zero", at); }},
        {"a link to the user's file as the temporary file", "settings.json.tmp",
         [](const path& at, const path& elsewhere) { std::filesystem::create_symlink(elsewhere, at); }},
        {"a hard link of the user's file as the temporary file", "settings.json.tmp",
         [](const path& at, const path& elsewhere) { std::filesystem::create_hard_link(elsewhere, at); }},
        {"a FIFO as the settings file", "settings.json",
         [](const path& at, const path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "Galvony" / "settings.json";
        const auto at = dir / "Galvony" / c.name;
        // The folder must exist before the save this time, because the obstacle is placed inside
        // it.
        std::filesystem::create_directories(file.parent_path());
        write_file(dir / "elsewhere.txt", "the user's");
        c.place(at, dir / "elsewhere.txt");
        // Stays empty until the save has returned, which tells a save that did not finish from one
        // that finished with an error.
        std::optional<Result<void>> saved;
        // Waiting on the FIFO counts as a failure here, hence the bound of five seconds around the
        // save.
        EXPECT_TRUE(testing::returns_within(
            5s, [&] { saved = save_settings_to(file, Settings{}); }, [&] { testing::open_and_close_writer(at); }));
        ASSERT_TRUE(saved);
        ASSERT_TRUE(*saved) << saved->error().text();
        EXPECT_EQ(read_file(file), default_file);
        // symlink_status looks at the name itself. A plain exists follows links and would report a
        // leftover link with a missing target as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "Galvony" / "settings.json.tmp")));
        EXPECT_EQ(read_file(dir / "elsewhere.txt"), "the user's");
    }
}

// The settings file kept in a dotfiles folder and linked into place: a change reaches the kept file,
// and the link stays the one in use.
TEST(Settings, ALinkedFileStaysLinkedAndTakesTheChange) {
    TempDir dir;
    const auto kept = dir / "dotfiles" / "galvony" / "settings.json";
    const auto file = dir / "config" / "Galvony" / "settings.json";
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::create_directories(file.parent_path());
    write_file(kept, default_file);
    // The target is relative to the folder that holds the link: two levels up from config/Galvony
    // is the test's folder. A save that resolved it against the working directory would miss the
    // kept file.
    std::filesystem::create_symlink("../../dotfiles/galvony/settings.json", file);

    Settings settings = load_settings_from(file);
    // Makes sure that switching the sound off is a real change, so the comparisons below cannot
    // pass on an untouched file.
    ASSERT_TRUE(settings.clip_sound);
    settings.clip_sound = false;
    const auto saved = save_settings_to(file, settings);
    ASSERT_TRUE(saved) << saved.error().text();

    ASSERT_TRUE(std::filesystem::is_symlink(file));
    // The link must keep its relative text as well; being some link to the right file is not
    // enough.
    EXPECT_EQ(std::filesystem::read_symlink(file), "../../dotfiles/galvony/settings.json");
    EXPECT_EQ(read_file(kept), settings_to_text(settings));
    EXPECT_FALSE(load_settings_from(file).clip_sound);
    // A temporary file may be left neither beside the link nor beside the kept file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.string() + ".tmp")));
    EXPECT_FALSE(std::filesystem::exists(kept.string() + ".tmp"));
}

TEST(Settings, PathAndDefaultsFollowTheConfigFolder) {
    TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid
    // afterwards.
    const std::string saved_value = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);

    const auto path = settings_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "Galvony" / "settings.json");
    // Nothing has been saved in this folder yet, so the load goes through the missing-file path.
    EXPECT_EQ(load_settings(), Settings{});
    Settings settings;
    // 120 differs from the default of 30, so the equality below can only come from the saved file.
    settings.clip_seconds = 120;
    EXPECT_TRUE(save_settings(settings));
    EXPECT_EQ(load_settings(), settings);

    // An unset variable and an empty one are different states, so a variable that was absent is
    // removed again instead of being set to the empty copy.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(Settings, FromUiMapsIndexesToOfferedValues) {
    struct Case {
        int resolution_index, fps_index, clip_length_index;
        std::uint32_t resolution, fps, clip_seconds;
    };
    // The row {4, 3, 5} is one past the end of each table, which have four, three and five
    // entries. It and the row of -1 must both give the fallbacks 0, 60 and 30.
    const Case cases[] = {
        {0, 0, 0, 0, 30, 15},  {1, 1, 1, 1440, 60, 30}, {2, 2, 2, 1080, 120, 60}, {3, 1, 3, 720, 60, 120},
        {0, 1, 4, 0, 60, 300}, {4, 3, 5, 0, 60, 30},    {-1, -1, -1, 0, 60, 30},
    };
    for (const auto& c : cases) {
        SettingsUiValues ui;
        ui.resolution_index = c.resolution_index;
        ui.fps_index = c.fps_index;
        ui.clip_length_index = c.clip_length_index;
        const Settings settings = settings_from_ui(ui);
        EXPECT_EQ(settings.resolution, c.resolution) << c.resolution_index;
        EXPECT_EQ(settings.fps, c.fps) << c.fps_index;
        EXPECT_EQ(settings.clip_seconds, c.clip_seconds) << c.clip_length_index;
    }
}

TEST(Settings, FromUiCopiesTheSwitchesAndKeepsTheConfiguredHotkey) {
    // Each switch is set opposite to its default, so one that is not copied shows up. The overlay
    // mixes values outside and inside the limits: 1.5 becomes 1, -0.5 becomes 0, and 1.25 passes
    // unchanged.
    SettingsUiValues ui;
    ui.capture_game = true;
    ui.pause_when_not_gaming = true;
    ui.configured_hotkey = Hotkey{hotkey_mod_alt, Key::F9};
    ui.discord_add_clips = false;
    ui.overlay = Placement{1.5f, -0.5f, 1.25f};
    ui.medal_auto_upload = true;
    ui.check_on_launch = false;
    ui.clip_sound = false;
    const Settings settings = settings_from_ui(ui);
    EXPECT_EQ(settings.capture, CaptureMode::game);
    EXPECT_TRUE(settings.pause_when_not_gaming);
    EXPECT_EQ(settings.hotkey, (Hotkey{hotkey_mod_alt, Key::F9}));
    EXPECT_FALSE(settings.discord_clips);
    EXPECT_EQ(settings.overlay, (Placement{1.0f, 0.0f, 1.25f}));
    EXPECT_TRUE(settings.medal_auto_upload);
    EXPECT_FALSE(settings.check_updates);
    EXPECT_FALSE(settings.clip_sound);

    // No configured hotkey means F8 alone.
    EXPECT_EQ(settings_from_ui(SettingsUiValues{}).hotkey, Hotkey{});
    // Ties the two sets of defaults together: the indexes 0, 1 and 1 must lead to 0, 60 and 30,
    // the values a default Settings holds. A default changed in one struct has to be changed in
    // the other.
    EXPECT_EQ(settings_from_ui(SettingsUiValues{}), Settings{});
}

}  // namespace
}  // namespace galvony
