// Reading files that others can put in place, and writing through a temporary name that others can
// fill first: neither may wait on what it finds there, nor read or write without end.
#include "galvony/platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "galvony/platform/file_write.h"
#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::read_regular_file;
using galvony::replace_file_contents;
using galvony::testing::open_and_close_writer;
using galvony::testing::read_file;
using galvony::testing::returns_within;
using galvony::testing::TempDir;
using galvony::testing::write_file;
using namespace std::chrono_literals;

namespace {

// Folds both outcomes into one string, so that a table row can name either the bytes or the
// message it expects. Contents that themselves begin with "error: " could not be told from a
// failure, so the rows avoid them.
std::string text_of(const galvony::Result<std::string>& result) {
    return result ? *result : "error: " + result.error().text();
}

// The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and an empty file
// passes with 0. Links are followed, and what counts is the type at their end: the link to "ten"
// is read, the link to /dev/zero is refused.
TEST(ReadRegularFile, TakesOnlyARegularFileWithinItsLimit) {
    TempDir temp;
    write_file(temp / "ten", "0123456789");
    write_file(temp / "empty", "");
    fs::create_symlink(temp / "ten", temp / "link to ten");
    // A blocking open of a FIFO for reading waits until somebody opens it for writing. Nobody has
    // it open here, so a plain open would hang on this row.
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", temp / "zero");
    fs::create_directory(temp / "folder");
    struct Case {
        fs::path path;
        std::uint64_t limit;
        std::string expected;
    };
    // The numbers in brackets are errno values in hexadecimal, with the texts Linux gives them:
    // 0x1B is 27, EFBIG, and 0x02 is ENOENT.
    const Case cases[] = {
        {temp / "ten", 10, "0123456789"},
        {temp / "ten", 9, "error: File too large (0x0000001B)"},
        {temp / "empty", 0, ""},
        {temp / "link to ten", 10, "0123456789"},
        {temp / "fifo", 1 << 20, "error: not a regular file"},
        {temp / "zero", 1 << 20, "error: not a regular file"},
        {temp / "folder", 1 << 20, "error: not a regular file"},
        {temp / "missing", 1 << 20, "error: No such file or directory (0x00000002)"},
        // A regular file whose size says nothing of its length: the limit holds while reading too.
        {"/proc/self/maps", 16, "error: File too large (0x0000001B)"},
    };
    for (const auto& c : cases) {
        // Stays empty until the call has come back, which keeps "did not return" apart from
        // "returned an error".
        std::optional<galvony::Result<std::string>> read;
        // The last callable can free a read that is stuck on the FIFO: a writer that opens it lets
        // the blocked open go on, and its closing gives the reader end of file.
        EXPECT_TRUE(returns_within(
            5s, [&] { read = read_regular_file(c.path, c.limit); }, [&] { open_and_close_writer(c.path); }))
            << c.path;
        ASSERT_TRUE(read) << c.path;
        EXPECT_EQ(text_of(*read), c.expected) << c.path;
    }
}

// What may sit under "<name>.tmp" when a save begins: a leftover of a crash, or something placed there.
TEST(ReplaceFileContents, WhateverHoldsTheTemporaryNameIsReplacedNotWrittenThrough) {
    struct Case {
        const char* what;
        // Puts something under the temporary name; `outside` is a file that must come through the
        // save unchanged.
        std::function<void(const fs::path& temporary, const fs::path& outside)> place;
    };
    // Opening the temporary name and truncating it would change `outside` in both link rows:
    // through the symbolic link by its path, and through the hard link because both names share
    // one inode. The FIFO would hold up a blocking open for writing until a reader came.
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a leftover", [](const fs::path& temporary, const fs::path&) { write_file(temporary, "half a file"); }},
        {"a FIFO nobody reads",
         [](const fs::path& temporary, const fs::path&) { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
        {"a link to another file",
         [](const fs::path& temporary, const fs::path& outside) { fs::create_symlink(outside, temporary); }},
        {"a hard link of another file",
         [](const fs::path& temporary, const fs::path& outside) { fs::create_hard_link(outside, temporary); }},
        {"a link to an endless device",
         [](const fs::path& temporary, const fs::path&) { fs::create_symlink("/dev/zero", temporary); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path target = temp / "settings.json";
        // The temporary name is the target's whole name plus ".tmp" in the same folder, which
        // keeps both on one file system, as a rename between them would need.
        const fs::path temporary = temp / "settings.json.tmp";
        const fs::path outside = temp / "outside";
        write_file(target, "old");
        write_file(outside, "someone else's");
        c.place(temporary, outside);
        std::optional<galvony::Result<void>> replaced;
        EXPECT_TRUE(returns_within(
            5s, [&] { replaced = replace_file_contents(target, "new"); }, [&] { open_and_close_writer(temporary); }));
        ASSERT_TRUE(replaced);
        ASSERT_TRUE(*replaced) << replaced->error().text();
        EXPECT_EQ(read_file(target), "new");
        // symlink_status looks at the name itself. A plain exists() would follow a link left there
        // and report on its target instead.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        EXPECT_EQ(read_file(outside), "someone else's");
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
}

// A file the user keeps elsewhere (a dotfiles folder) and links into place stays linked: the file at
// the end of the links is replaced, its temporary file beside it.
TEST(ReplaceFileContents, ALinkIsFollowedAndStays) {
    struct Case {
        const char* what;
        // Links `file` to the user's file; answers where the user's file is.
        std::function<fs::path(const fs::path& file, const fs::path& dotfiles)> place;
        bool exists = true;  // whether the user's file is there before
    };
    const Case cases[] = {
        {"a link by full path",
         [](const fs::path& file, const fs::path& dotfiles) {
             fs::create_symlink(dotfiles / "settings.json", file);
             return dotfiles / "settings.json";
         }},
        {"a relative link",
         [](const fs::path& file, const fs::path& dotfiles) {
             fs::create_symlink("../dotfiles/galvony/settings.json", file);
             return dotfiles / "settings.json";
         }},
        {"a chain of links, each relative to its own folder",
         [](const fs::path& file, const fs::path& dotfiles) {
             fs::create_directories(dotfiles / "current");
             fs::create_symlink(dotfiles / "current" / "settings.json", file);
             // The second link must be resolved from "current", where it lies, which gives
             // dotfiles/settings.json. Resolved from the config folder, where the chain began, it
             // would give a settings.json beside config, a wrong place.
             fs::create_symlink("../settings.json", dotfiles / "current" / "settings.json");
             return dotfiles / "settings.json";
         }},
        {"a link whose \"..\" comes after a linked folder",
         [](const fs::path& file, const fs::path& dotfiles) {
             fs::create_directories(dotfiles / "deep" / "er");
             fs::create_directory_symlink(dotfiles / "deep" / "er", file.parent_path() / "shortcut");
             // The ".." must be taken after "shortcut" is followed: shortcut leads to deep/er,
             // whose parent is deep, so the end is deep/settings.json. Shortening "shortcut/.." as
             // text would give config/settings.json, which is the link itself.
             fs::create_symlink("shortcut/../settings.json", file);
             return dotfiles / "deep" / "settings.json";
         }},
        {"a dangling link into a folder that exists",
         [](const fs::path& file, const fs::path& dotfiles) {
             fs::create_symlink(dotfiles / "settings.json", file);
             return dotfiles / "settings.json";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path config = temp / "config";
        const fs::path dotfiles = temp / "dotfiles" / "galvony";
        fs::create_directories(config);
        fs::create_directories(dotfiles);
        const fs::path file = config / "settings.json";
        const fs::path kept = c.place(file, dotfiles);
        if (c.exists) write_file(kept, "old");
        // Taken before the save and compared after it, so that a link made anew with another
        // spelling of the same path fails too.
        const fs::path link_text = fs::read_symlink(file);

        const auto replaced = replace_file_contents(file, "new");
        ASSERT_TRUE(replaced) << replaced.error().text();
        ASSERT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(fs::read_symlink(file), link_text);
        EXPECT_EQ(read_file(kept), "new");
        EXPECT_EQ(read_file(file), "new");
        struct stat info {};
        ASSERT_EQ(::lstat(kept.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        // Searches both folders, since a temporary file could be left beside the link as well as
        // beside the file it leads to.
        for (const fs::path& folder : {config, kept.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
            }
        }
    }
}

// A link to what is no file (a device, a FIFO, a folder) is replaced by the file itself, as any other
// name in the way is; what it leads to is never touched. A FIFO and a folder of the test's own stand
// for a device, which must not be put at risk.
TEST(ReplaceFileContents, ALinkToWhatIsNoFileIsItselfReplaced) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& end)> place;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& end) { ASSERT_EQ(::mkfifo(end.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& end) { fs::create_directories(end / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path file = temp / "settings.json";
        const fs::path end = temp / "elsewhere" / "end";
        fs::create_directories(end.parent_path());
        c.place(end);
        const auto type = fs::symlink_status(end).type();
        fs::create_symlink(end, file);
        std::optional<galvony::Result<void>> replaced;
        EXPECT_TRUE(returns_within(
            5s, [&] { replaced = replace_file_contents(file, "new"); }, [&] { open_and_close_writer(end); }));
        ASSERT_TRUE(replaced);
        ASSERT_TRUE(*replaced) << replaced->error().text();
        // The name itself must now be a regular file; symlink_status keeps a surviving link from
        // passing for one.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(read_file(file), "new");
        EXPECT_EQ(fs::symlink_status(end).type(), type);
        EXPECT_FALSE(fs::exists(fs::symlink_status(end.string() + ".tmp")));
    }
}

// What the user gave their file stays its own: its permission bits (also at the end of a link) and its owner
// where the process may give it; a file new to the name gets the caller's mode.
TEST(ReplaceFileContents, AFileKeepsItsModeAndANewOneGetsTheCallers) {
    struct Case {
        const char* what;
        std::optional<mode_t> before;  // none: no file yet
        bool linked;
        mode_t after;
    };
    // A 0444 file cannot be opened for writing without root's rights, so for other users that row
    // passes only if a new file takes the name. Under a umask of 022 a file created with 0666
    // comes out as 0644, so that row then needs the mode set explicitly.
    const Case cases[] = {
        {"a private file", 0600, false, 0600},
        {"a private file behind a link", 0600, true, 0600},
        {"a read-only file", 0444, false, 0444},
        {"a file for its group", 0640, false, 0640},
        {"a file open to all, behind a link", 0666, true, 0666},
        {"no file yet", std::nullopt, false, 0644},
        {"no file yet behind a dangling link", std::nullopt, true, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path file = temp / "settings.json";
        // Where the contents really lie; without a link it is the same path as `file`, so the
        // checks below serve both kinds of row.
        const fs::path kept = c.linked ? temp / "dotfiles" / "settings.json" : file;
        fs::create_directories(kept.parent_path());
        if (c.linked) fs::create_symlink(kept, file);
        if (c.before) {
            write_file(kept, "old");
            ASSERT_EQ(::chmod(kept.c_str(), *c.before), 0);
        }
        const auto replaced = replace_file_contents(file, "new");
        ASSERT_TRUE(replaced) << replaced.error().text();
        EXPECT_EQ(read_file(kept), "new");
        EXPECT_EQ(fs::is_symlink(file), c.linked);
        struct stat info {};
        ASSERT_EQ(::lstat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
    }

    // Another owner's file, where the process may keep it (root, and an owner its namespace maps).
    TempDir temp;
    const fs::path file = temp / "settings.json";
    write_file(file, "old");
    // 0604 differs from the 0644 that a new file gets, so a mode that was not carried over shows.
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    // Ids that differ from the process's own, so a replacement left with the process's ids fails
    // the checks.
    const uid_t other_user = ::geteuid() + 1;
    const gid_t other_group = ::getegid() + 1;
    // Giving a file to another user takes privilege. The skip comes after the table above, whose
    // checks have already run by then.
    if (::chown(file.c_str(), other_user, other_group) != 0) GTEST_SKIP() << "the process cannot give a file away";
    const auto replaced = replace_file_contents(file, "new");
    ASSERT_TRUE(replaced) << replaced.error().text();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other_user);
    EXPECT_EQ(info.st_gid, other_group);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
}

TEST(ReplaceFileContents, AFailureNamesTheFileAndLeavesTheOldOne) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& target)> place;
        std::string expected;  // with <dir> for the folder
    };
    // 0x15 is 21, EISDIR, and 0x28 is 40, ELOOP. The folders have something inside them, so they
    // cannot be removed as empty folders could.
    const Case cases[] = {
        {"a folder under the temporary name",
         [](const fs::path& target) {
             fs::create_directories(target.parent_path() / "settings.json.tmp" / "inside");
             write_file(target, "old");
         },
         "cannot write <dir>/settings.json.tmp: Is a directory (0x00000015)"},
        {"a folder under the name itself", [](const fs::path& target) { fs::create_directories(target / "inside"); },
         "cannot replace <dir>/settings.json: Is a directory (0x00000015)"},
        {"a link into a folder that does not exist",
         [](const fs::path& target) { fs::create_symlink(target.parent_path() / "gone" / "settings.json", target); },
         "cannot write <dir>/settings.json: it is a link to <dir>/gone/settings.json, whose folder does not exist"},
        {"links that lead round in a circle",
         [](const fs::path& target) {
             fs::create_symlink("round", target);
             fs::create_symlink("settings.json", target.parent_path() / "round");
         },
         "cannot write <dir>/settings.json: Too many levels of symbolic links (0x00000028)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path target = temp / "settings.json";
        c.place(target);
        const auto replaced = replace_file_contents(target, "new");
        ASSERT_FALSE(replaced);
        std::string expected = c.expected;
        // Puts the real folder in for each "<dir>", which occurs twice in the row of the link into
        // a missing folder. The search begins anew each time, and 5 is the length of "<dir>".
        for (auto at = expected.find("<dir>"); at != std::string::npos; at = expected.find("<dir>")) {
            expected.replace(at, 5, temp.path().string());
        }
        EXPECT_EQ(replaced.error().text(), expected);
        std::error_code unreadable;  // links round in a circle cannot be looked through
        // Only the first row leaves a regular file at the target, so only there is "old" compared.
        // The overload with an error code is needed because the other one throws on the circle of
        // links.
        if (fs::is_regular_file(target, unreadable)) {
            EXPECT_EQ(read_file(target), "old");
        }
        // Asks for a regular file rather than for any entry, since the first row keeps its folder
        // under that name.
        EXPECT_FALSE(fs::is_regular_file(temp / "settings.json.tmp"));
    }
}

}  // namespace
