/*
 * Checks how clip files are named, recognised, cleaned up and deleted, against expected strings
 * and files on disk. The naming tests are pure text work around one fixed time: a title becomes a
 * file name, the parser takes such a name apart again, and part-file names are built from the same
 * functions before the recogniser judges them. The folder tests use a temporary directory and pass
 * an explicit environment, so that the clips folder, the user's folder settings and the Trash
 * resolve inside it. The deletion tests tie the clip to its thumbnail: it goes when the clip does
 * and stays when the deletion fails.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "galvony/platform/part_file.h"
#include "galvony/testing/temp_dir.h"
#include "thumbs.h"

namespace fs = std::filesystem;
using galvony::LocalDateTime;
using galvony::XdgEnvironment;
using galvony::testing::read_file;
using galvony::testing::TempDir;
using galvony::testing::write_file;

namespace {

// Month, day, minute and second are single digits, so the expected "2025-03-03 14-05-09" also
// proves the zero padding.
const LocalDateTime k_saved{2025, 3, 3, 14, 5, 9};

// Counts chunks, not bytes: repeat("é", 60) is 60 characters but 120 bytes, a difference the
// length tests depend on. A count of zero gives an empty string.
std::string repeat(std::string_view chunk, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += chunk;
    }
    return text;
}

// Gives each test its own directory, since the test framework builds a new fixture object per
// test. Nothing is created under it up front: a test that needs "config" or "clips" makes it
// first.
class ClipFolderTest : public ::testing::Test {
protected:
    TempDir temp;
    // Must stay below `temp`: members are initialised in declaration order, and these paths are
    // built from it. The third path is where the deletion test later finds the Trash.
    XdgEnvironment env{(temp / "home").string(), (temp / "config").string(), (temp / "data").string(), ""};
};

}  // namespace

// Each row gives a raw title and what must stand before the stamp. Forbidden characters become
// spaces, runs of spaces shrink to one, dots and spaces go from both ends, and a title with
// nothing left falls back to "Galvony", as a missing one does.
TEST(ClipFileName, TitlesAreCleanedCutAndNeverEmpty) {
    struct Case {
        std::optional<std::string> title;
        std::string expected_title;
    };
    // Ten letters over the limit of 60. The limit counts characters, which the row of 70 two-byte
    // letters shows: it keeps 60 of them, 120 bytes.
    const std::string letters70 = repeat("abcdefghij", 7);
    const Case cases[] = {
        {std::nullopt, "Galvony"},
        {"Galvony", "Galvony"},
        {"Minecraft", "Minecraft"},
        {"Half-Life: Alyx", "Half-Life Alyx"},
        {"Roblox - Adopt Me!", "Roblox - Adopt Me!"},
        {"<>:\"/\\|?*", "Galvony"},
        {"\x01\x1f\x7f\xc2\x85\xc2\x9f", "Galvony"},
        {" \t\n\r  ", "Galvony"},
        {"...", "Galvony"},
        {". . .", "Galvony"},
        {"", "Galvony"},
        {"Two\t\n   words", "Two words"},
        {"a/b\\c|d", "a b c d"},
        {"  padded  ", "padded"},
        {"Unicode\xc2\xa0spaces\xe3\x80\x80here", "Unicode spaces here"},
        {"Café Ünïcode 日本", "Café Ünïcode 日本"},
        {"ends with dots...", "ends with dots"},
        {"ends. . .", "ends"},
        {letters70, letters70.substr(0, 60)},
        // The cut comes first; what it leaves at the end is then removed.
        {repeat("a", 58) + "..more", repeat("a", 58)},
        {repeat("a", 59) + " x", repeat("a", 59)},
        {repeat("é", 70), repeat("é", 60)},
        // A leading dot would hide the clip.
        {".hidden", "hidden"},
        {"...Game", "Game"},
        {". .Game", "Game"},
        {" .Game.", "Game"},
        // Malformed UTF-8 reads as U+FFFD.
        {"bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output; a missing title needs a printable substitute.
        SCOPED_TRACE(c.title.value_or("<none>"));
        EXPECT_EQ(galvony::clip_file_name(c.title, k_saved), c.expected_title + " 2025-03-03 14-05-09.mp4");
    }
    EXPECT_EQ(galvony::clip_file_name("Game", {2026, 1, 2, 3, 4, 5}), "Game 2026-01-02 03-04-05.mp4");
}

// A directory entry holds at most 255 bytes. The stamp with its extension takes 24 and " edit 999"
// takes 9, which leaves 222 bytes for the title.
TEST(ClipFileName, WholeNameFitsADirectoryEntryWithRoomForAnEditNumber) {
    // 60 four-byte characters would make 264 bytes: cut on a character boundary instead.
    const std::string emoji = "\xf0\x9f\x98\x80";
    // The first title breaks the byte limit. The second has 61 characters, so its "x" falls to the
    // character limit. The third starts with one single byte, which shifts the emoji so that a cut
    // at a fixed byte count would land at a different place inside a character.
    for (const auto& title : {repeat(emoji, 60), repeat("日", 60) + "x", "a" + repeat(emoji, 59)}) {
        std::string name = galvony::clip_file_name(title, k_saved);
        EXPECT_LE(name.size() + std::string(" edit 999").size(), 255u) << name;
        EXPECT_TRUE(name.ends_with(" 2025-03-03 14-05-09.mp4"));
        // 24 bytes is the length of the ending checked just above: a space, 10 for the date, a
        // space, 8 for the time and 4 for ".mp4".
        std::string cleaned = name.substr(0, name.size() - 24);
        // Cleaning a title that is already clean must change nothing; a character cut in half
        // would not survive it unchanged.
        EXPECT_EQ(galvony::clip_title_clean(cleaned), cleaned) << "cut inside a character";
        // Catches the opposite order too: had the cut come before the cleaning, the broken
        // character would already be U+FFFD here and pass the comparison above.
        EXPECT_EQ(cleaned.find("\xef\xbf\xbd"), std::string::npos);
    }
    // 55 emoji are 220 bytes and fit into 222; a 56th would make 224.
    EXPECT_EQ(galvony::clip_file_name(repeat(emoji, 60), k_saved), repeat(emoji, 55) + " 2025-03-03 14-05-09.mp4");
    // 60 characters of three bytes are 180 bytes, so here the character limit decides and nothing
    // is cut.
    EXPECT_EQ(galvony::clip_file_name(repeat("日", 60), k_saved), repeat("日", 60) + " 2025-03-03 14-05-09.mp4");
}

// This step alone neither trims, nor joins spaces, nor drops dots, nor supplies the fallback name;
// those belong to the building of the whole file name.
TEST(ClipFileName, CleaningReplacesEachForbiddenCharacterByOneSpace) {
    // The second row counts characters, not bytes: \xc2\x85 is one control character in two bytes,
    // so five bytes become four spaces.
    const std::pair<std::string, std::string> cases[] = {
        {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
        {"\t\n\x7f\xc2\x85", "    "},
        {"a  b", "a  b"},
        {"Café.", "Café."},
        {"", ""},
    };
    for (const auto& [text, cleaned] : cases) {
        EXPECT_EQ(galvony::clip_title_clean(text), cleaned);
    }
}

// The stamp must be a real date and time with two-digit fields, at the start of the stem or after
// a space. What precedes it is the label, and what follows, unless it is only spaces, counts as
// trailing text.
TEST(ParseClipFileName, FindsTheStampAfterASpace) {
    struct Case {
        std::string stem;
        bool found;
        std::optional<std::string> label;
        LocalDateTime time;
        bool trailing;
    };
    // A label of "Galvony" reads as none, because that is the name given to untitled clips. With
    // two valid stamps the first one wins and the second is trailing text. 2024-02-29 is accepted
    // and 2025-02-29 refused, so leap years count.
    const Case cases[] = {
        {"Game 2025-03-03 14-05-09", true, "Game", k_saved, false},
        {"Game 2025-03-03 14-05-09 edit", true, "Game", k_saved, true},
        {"Game 2025-03-03 14-05-09 edit 2", true, "Game", k_saved, true},
        {"Game 2025-03-03 14-05-09   ", true, "Game", k_saved, false},
        {"  Game   2025-03-03 14-05-09", true, "Game", k_saved, false},
        {"Galvony 2025-03-03 14-05-09", true, std::nullopt, k_saved, false},
        {"2025-03-03 14-05-09", true, std::nullopt, k_saved, false},
        {"A 1 2025-12-31 23-59-59", true, "A 1", {2025, 12, 31, 23, 59, 59}, false},
        {"Roblox - Adopt Me! 2024-02-29 00-00-00", true, "Roblox - Adopt Me!", {2024, 2, 29, 0, 0, 0}, false},
        {"Two 2025-03-03 14-05-09 2025-03-04 10-00-00", true, "Two", k_saved, true},
        {"Game2025-03-03 14-05-09", false, {}, {}, false},
        {"Game 2025-13-03 14-05-09", false, {}, {}, false},
        {"Game 2025-02-29 10-00-00", false, {}, {}, false},
        {"Game 2025-04-31 10-00-00", false, {}, {}, false},
        {"Game 2025-03-03 24-00-00", false, {}, {}, false},
        {"Game 2025-03-03 14-60-00", false, {}, {}, false},
        {"Game 2025-3-03 14-05-09", false, {}, {}, false},
        {"Game 2025-03-03 14-05-0", false, {}, {}, false},
        {"Game 2025-03-03_14-05-09", false, {}, {}, false},
        {"", false, {}, {}, false},
        // A glued stamp is skipped, a later one after a space still counts.
        {"x2025-03-03 14-05-09 2025-03-03 14-05-09", true, "x2025-03-03 14-05-09", k_saved, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        auto parsed = galvony::parse_clip_file_name(c.stem);
        // Stops the test at the first wrong row, since the checks below would otherwise read an
        // empty result.
        ASSERT_EQ(parsed.has_value(), c.found);
        // Rows without a stamp end here; their label, time and trailing values are placeholders
        // that are not compared.
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->label, c.label);
        EXPECT_EQ(parsed->time, c.time);
        EXPECT_EQ(parsed->has_trailing_text, c.trailing);
    }
}

// The two functions must agree on the format: a change to the name that is written has to be
// matched by the one that reads it.
TEST(ParseClipFileName, ReadsBackWhatNamingWrote) {
    for (const char* title : {"Game", "Half-Life: Alyx", "Galvony", "日本 ゲーム", ".hidden"}) {
        std::string name = galvony::clip_file_name(std::string(title), k_saved);
        // The parser takes the stem, so the extension is removed first.
        auto parsed = galvony::parse_clip_file_name(fs::path(name).stem().string());
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(parsed->time, k_saved);
        EXPECT_FALSE(parsed->has_trailing_text);
        std::string cleaned = name.substr(0, name.size() - 24);
        // What comes back is the cleaned title, not the one passed in: "Half-Life: Alyx" returns
        // as "Half-Life Alyx" and ".hidden" as "hidden". A clip really titled "Galvony" cannot be
        // told from an untitled one.
        EXPECT_EQ(parsed->label, cleaned == "Galvony" ? std::nullopt : std::optional<std::string>(cleaned));
    }
    auto untitled =
        galvony::parse_clip_file_name(fs::path(galvony::clip_file_name(std::nullopt, k_saved)).stem().string());
    ASSERT_TRUE(untitled);
    EXPECT_FALSE(untitled->label);
}

// The function only chooses a name and creates no file, so the test writes each copy itself before
// it asks for the next name.
TEST_F(ClipFolderTest, EditedCopiesTakeTheFirstFreeNameOfTheSameBase) {
    const fs::path folder = temp / "clips";
    fs::create_directories(folder);
    const fs::path clip = folder / "Game 2025-03-03 14-05-09.mp4";
    write_file(clip, "clip");

    // Every fresh clip ends with digits (its seconds): they stay.
    EXPECT_EQ(galvony::edit_copy_path(clip), folder / "Game 2025-03-03 14-05-09 edit.mp4");
    // The first copy has no number and the second is "edit 2"; there is no "edit 1".
    write_file(folder / "Game 2025-03-03 14-05-09 edit.mp4", "1");
    EXPECT_EQ(galvony::edit_copy_path(clip), folder / "Game 2025-03-03 14-05-09 edit 2.mp4");
    write_file(folder / "Game 2025-03-03 14-05-09 edit 2.mp4", "2");
    // Editing an edited copy counts on from the same base; suffixes never stack.
    EXPECT_EQ(galvony::edit_copy_path(folder / "Game 2025-03-03 14-05-09 edit 2.mp4"),
              folder / "Game 2025-03-03 14-05-09 edit 3.mp4");
    // Starting from the unnumbered copy gives the same answer: the suffix is removed, then the
    // search runs from the beginning past "edit" and "edit 2".
    EXPECT_EQ(galvony::edit_copy_path(folder / "Game 2025-03-03 14-05-09 edit.mp4"),
              folder / "Game 2025-03-03 14-05-09 edit 3.mp4");
    // Anything at a name, even a dangling link, makes it taken.
    fs::create_symlink(folder / "nowhere", folder / "Game 2025-03-03 14-05-09 edit 3.mp4");
    // The link's target does not exist, so a check that follows links would call "edit 3" free.
    EXPECT_EQ(galvony::edit_copy_path(clip), folder / "Game 2025-03-03 14-05-09 edit 4.mp4");

    // Only a space, "edit" and optional digits at the end count as a suffix, and only with a name
    // before them. "Myedit" lacks the space and "edit 5" lacks the name, so both get a suffix
    // added. The result ends in ".mp4" even for a ".mov" source.
    const std::pair<std::string, std::string> bases[] = {
        {"Clip 12.mp4", "Clip 12 edit.mp4"}, {"Clip edit7.mp4", "Clip edit.mp4"}, {"Game edit  3.mov", "Game edit.mp4"},
        {"Myedit.mp4", "Myedit edit.mp4"},   {"a.b.mp4", "a.b edit.mp4"},         {"edit 5.mp4", "edit 5 edit.mp4"},
    };
    for (const auto& [name, copy] : bases) {
        EXPECT_EQ(galvony::edit_copy_path(folder / name), folder / copy) << name;
    }
}

// The hidden names saves and exports write under: those of clips and of edited copies, as they name them.
TEST(ClipPartFileName, OnlyTheNamesSavesAndEditsWriteAreOurs) {
    const fs::path folder = "/clips";
    std::vector<std::string> ours;
    for (const std::optional<std::string>& title :
         {std::optional<std::string>(), std::optional<std::string>("Game"), std::optional<std::string>(".hidden"),
          std::optional<std::string>("日本 ゲーム")}) {
        // Built with the functions that name clips and part files, so the recogniser is held to
        // what they really produce rather than to a copied pattern.
        ours.push_back(galvony::part_path_for(folder / galvony::clip_file_name(title, k_saved)).filename());
    }
    for (const char* edited : {"Game 2025-03-03 14-05-09 edit.mp4", "Game 2025-03-03 14-05-09 edit 12.mp4",
                               "Clip edit.mp4", "Clip 12 edit.mp4", "edit 5 edit 3.mp4", "a.b edit.mp4"}) {
        ours.push_back(galvony::part_path_for(folder / edited).filename());
    }
    for (const std::string& name : ours) EXPECT_TRUE(galvony::is_clip_part_file_name(name)) << name;

    // Near misses, each breaking the pattern somewhere: no leading dot, no ".part", another
    // extension, month 13, neither stamp nor edit suffix, no name before "edit", or text after it.
    // Accepting one would let the clean-up remove a file that belongs to the user.
    for (const char* name : {".notes.part", "Game 2025-03-03 14-05-09.mp4.part", ".Game 2025-03-03 14-05-09.mp4",
                             ".Game 2025-03-03 14-05-09.mov.part", ".Game 2025-13-03 14-05-09.mp4.part",
                             ".Holiday.mp4.part", ".Holiday 2025.mp4.part", ".edit.mp4.part", ". edit.mp4.part",
                             ".Clip edited.mp4.part", ".Clip edit 2x.mp4.part", ".mp4.part", "..part", ""}) {
        EXPECT_FALSE(galvony::is_clip_part_file_name(name)) << name;
    }
}

// The clean-up at the start of the one running copy: every part file of ours that nothing holds,
// however new; never a file of the user's, nor a link, nor what it points to.
TEST_F(ClipFolderTest, LeftoversOfOursGoAtAnyAgeAndNothingElse) {
    const fs::path folder = temp / "clips";
    fs::create_directories(folder);
    const std::vector<std::string> left = {".Game 2025-03-03 14-05-09.mp4.part",
                                           ".Game 2025-03-03 14-05-09 edit 2.mp4.part"};
    for (const std::string& name : left) write_file(folder / name, "");
    // The third name has a valid stamp and ends in ".part" but lacks the leading dot, so it is not
    // one of ours.
    const std::vector<std::string> kept = {".notes.part", ".Holiday.mp4.part", "Game 2025-03-03 14-05-10.mp4.part",
                                           "Game 2025-03-03 14-05-09.mp4"};
    for (const std::string& name : kept) write_file(folder / name, "the user's");
    // The link's own name matches the pattern while its target is a user's file, so the clean-up
    // must judge the entry itself and not follow it.
    fs::create_symlink(folder / ".notes.part", folder / ".Game 2025-03-03 14-05-11.mp4.part");
    // Holds its part file for as long as this object lives, which is to the end of the test; both
    // later clean-ups have to pass it by.
    auto writing = galvony::PartFile::create(folder / "Game 2025-03-03 14-05-12.mp4");
    ASSERT_TRUE(writing);

    // The second argument is the age a leftover must have reached. These files were written
    // moments ago, so with one minute none qualifies.
    EXPECT_EQ(galvony::remove_clip_leftovers(folder, std::chrono::minutes(1)), 0u) << "new ones wait";
    // With no minimum age the two leftovers go. The link and the held file have matching names too
    // but are not counted.
    EXPECT_EQ(galvony::remove_clip_leftovers(folder, std::chrono::seconds(0)), left.size());
    for (const std::string& name : left) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(read_file(folder / name), "the user's") << name;
    EXPECT_TRUE(fs::is_symlink(folder / ".Game 2025-03-03 14-05-11.mp4.part"));
    EXPECT_TRUE(fs::exists(writing->path())) << "a save still writing holds its file";
    // Through a link to the folder, as a user may keep it elsewhere.
    write_file(folder / left[0], "");
    fs::create_directory_symlink(folder, temp / "linked clips");
    EXPECT_EQ(galvony::remove_clip_leftovers(temp / "linked clips", std::chrono::seconds(0)), 1u);
    EXPECT_FALSE(fs::exists(folder / left[0]));
}

TEST_F(ClipFolderTest, ClipsFolderIsCreatedInTheVideosFolder) {
    // There is no user-dirs.dirs yet, so the Videos folder is the default one under the home
    // directory.
    auto folder = galvony::clips_folder(env);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(*folder, temp / "home/Videos/Galvony");
    EXPECT_TRUE(fs::is_directory(*folder));

    fs::create_directories(temp / "config");
    // Takes effect on the next call with the same `env`, so the setting is read again each time
    // and not remembered.
    write_file(temp / "config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    auto moved = galvony::clips_folder(env);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, temp / "home/Filme/Galvony");

    auto path = galvony::clip_save_path(std::string("Game: One"), env);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), *moved);
    // The stamp is the current time, so only its shape can be checked.
    EXPECT_TRUE(std::regex_match(path->filename().string(),
                                 std::regex("Game One \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.mp4")));
    // Only the name is chosen here; the clip's file is left to whoever saves it.
    EXPECT_FALSE(fs::exists(*path));

    // With no directories to go by there is no Videos folder, and both functions report that
    // instead of falling back to some other place.
    EXPECT_EQ(galvony::clips_folder({"", "", "", ""}).error().text(), "no Videos folder");
    EXPECT_EQ(galvony::clip_save_path(std::nullopt, {"", "", "", ""}).error().text(), "no Videos folder");
}

TEST_F(ClipFolderTest, AClipsFolderThatCannotBeMadeIsNamedInTheError) {
    // The error ends up in the start-up box, which must tell the user which path is in the way.
    fs::create_directories(temp / "config");
    fs::create_directories(temp / "home/Taken");
    write_file(temp / "home/Blocked", "a file where the Videos folder should be");
    write_file(temp / "home/Taken/Galvony", "a file where the clips folder should be");
    // The obstacle sits at two depths: "Blocked" is a file in place of the Videos folder, "Taken"
    // a real folder whose "Galvony" entry is a file. Both end in error 20, "Not a directory",
    // written in hex as 0x14, and both name the full clips path.
    const struct {
        const char* videos;
        fs::path folder;
        std::string error;
    } cases[] = {
        {"Blocked", temp / "home/Blocked/Galvony", "Not a directory (0x00000014)"},
        {"Taken", temp / "home/Taken/Galvony", "Not a directory (0x00000014)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videos);
        write_file(temp / "config/user-dirs.dirs", std::string("XDG_VIDEOS_DIR=\"$HOME/") + c.videos + "\"\n");
        auto folder = galvony::clips_folder(env);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().text(), "cannot create the clips folder " + c.folder.string() + ": " + c.error);
        auto path = galvony::clip_save_path(std::nullopt, env);
        ASSERT_FALSE(path);
        // The folder's error is passed on unchanged, so a failed save reports the same path and
        // reason.
        EXPECT_EQ(path.error().text(), folder.error().text());
    }
}

TEST_F(ClipFolderTest, OpenClipsFolderCreatesItAndHandsItToTheOpener) {
    fs::path opener = temp / "opener";
    // The script records its argument count and first argument. It writes to a temporary name and
    // then renames it, so "opened" appears only once its content is complete and the wait below
    // cannot read half of it.
    write_file(opener,
               "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
               "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
    // The script has to be executable to be started as a program.
    fs::permissions(opener, fs::perms::owner_all);
    galvony::ShellOptions options;
    options.opener = opener.string();

    galvony::open_clips_folder(env, options);
    // The opener is a separate process, so its result is polled for: 500 waits of 10 ms, about
    // five seconds at most, ending as soon as the file appears.
    for (int i = 0; i < 500 && !fs::exists(temp / "opened"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The "1" shows that the folder arrives as a single argument.
    EXPECT_EQ(read_file(temp / "opened"), "1|" + (temp / "home/Videos/Galvony").string());

    // Without a Videos folder nothing is started.
    fs::remove(temp / "opened");
    galvony::open_clips_folder({"", "", "", ""}, options);
    // There is no event to wait for when nothing should happen, so a wrongly started opener gets a
    // short while to leave its mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(temp / "opened"));
}

TEST_F(ClipFolderTest, DeletingMovesTheClipToTheTrashAndDropsItsThumbnail) {
    auto folder = galvony::clips_folder(env);
    ASSERT_TRUE(folder);
    const fs::path clip = *folder / "Game 2025-03-03 14-05-09.mp4";
    write_file(clip, "clip");
    const fs::path thumb = *galvony::thumb_path(clip);
    EXPECT_EQ(thumb, *folder / ".thumbs/Game 2025-03-03 14-05-09.mp4.thumb");
    fs::create_directories(thumb.parent_path());
    write_file(thumb, "thumb");

    std::optional<galvony::Result<void>> outcome;
    // Runs on a thread of its own, with the callback writing to a local of the test. The join
    // below comes before `outcome` is read, so no lock is needed.
    std::thread worker(
        galvony::delete_clip_thread, clip, [&](galvony::Result<void> r) { outcome = std::move(r); }, env);
    worker.join();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().text();
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(thumb));
    // The Trash keeps a deleted file under "files" and its record under "info"; both must be there
    // for a file manager to restore it.
    EXPECT_EQ(read_file(temp / "data/Trash/files/Game 2025-03-03 14-05-09.mp4"), "clip");
    EXPECT_TRUE(fs::exists(temp / "data/Trash/info/Game 2025-03-03 14-05-09.mp4.trashinfo"));
    auto notice = galvony::clip_deleted_notice(*outcome);
    EXPECT_EQ(notice.text, "Moved to Trash");
    EXPECT_EQ(notice.kind, 0);
}

TEST_F(ClipFolderTest, AFailedDeleteKeepsTheThumbnailAndSaysWhy) {
    auto folder = galvony::clips_folder(env);
    ASSERT_TRUE(folder);
    // Only the path is formed and no file is written, so the deletion has nothing to move and must
    // fail.
    const fs::path clip = *folder / "Gone 2025-03-03 14-05-09.mp4";
    const fs::path thumb = *galvony::thumb_path(clip);
    fs::create_directories(thumb.parent_path());
    write_file(thumb, "thumb");

    std::optional<galvony::Result<void>> outcome;
    galvony::delete_clip_thread(
        clip, [&](galvony::Result<void> r) { outcome = std::move(r); }, env);
    // The function was called directly this time, so its callback must have run before it
    // returned.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    // Both codes are error 2, "No such file or directory": once as the shell's code and once
    // behind the system's text.
    EXPECT_EQ(outcome->error().text(), "the shell refused (code 0x2): cannot find " + clip.string() +
                                           ": No such file or directory (0x00000002)");
    EXPECT_TRUE(fs::exists(thumb));
    auto notice = galvony::clip_deleted_notice(*outcome);
    EXPECT_EQ(notice.text, "Could not delete clip: " + outcome->error().text());
    EXPECT_EQ(notice.kind, 2);
}

// Works on the path's text alone. The clip's full name is kept, so "a.mp4" and "a.mov" would get
// different thumbnails. A path without a file name, or without a folder before it, has none.
TEST(ThumbPath, BesideTheClipInAHiddenFolder) {
    EXPECT_EQ(galvony::thumb_path("/v/Galvony/a b.mp4"), fs::path("/v/Galvony/.thumbs/a b.mp4.thumb"));
    EXPECT_FALSE(galvony::thumb_path("/v/Galvony/"));
    EXPECT_FALSE(galvony::thumb_path("a.mp4"));
}
