/*
 * Checks which folders come out of a given home and set of XDG values, and what is put on disk for
 * them. The first test compares paths alone; the others build a temporary tree, since the videos
 * folder depends on a user-dirs.dirs file and the private cache folder is really created. An
 * environment is a brace list in the order home, config, data, cache, so the tests need not change
 * the variables of the running process.
 */
#include "galvony/platform/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::XdgEnvironment;
using galvony::testing::open_and_close_writer;
using galvony::testing::returns_within;
using galvony::testing::TempDir;
using galvony::testing::write_file;
using namespace std::chrono_literals;

namespace {

// Folds a path and a failure into one string, so a table needs a single expected column for both.
// The prefix keeps an error from being taken for a path.
std::string text_of(const galvony::Result<fs::path>& result) {
    return result ? result->string() : "error: " + result.error().text();
}

}  // namespace

// Each base folder is settled on its own: with no home but "/cfg" as the config value, config and
// autostart are found while data and applications fail. Autostart hangs off the config folder and
// applications off the data folder, so an error in the base comes through unchanged. A relative
// home counts as no home.
TEST(KnownFolders, FromTheXdgVariablesElseTheHome) {
    struct Case {
        XdgEnvironment env;
        std::string config, data, autostart, applications;
    };
    const Case cases[] = {
        {{"/home/ann", "", "", ""},
         "/home/ann/.config",
         "/home/ann/.local/share",
         "/home/ann/.config/autostart",
         "/home/ann/.local/share/applications"},
        {{"/home/ann", "/cfg", "/dat", "/cache"}, "/cfg", "/dat", "/cfg/autostart", "/dat/applications"},
        // Relative values are invalid and ignored.
        {{"/home/ann", "cfg", "./dat", ""},
         "/home/ann/.config",
         "/home/ann/.local/share",
         "/home/ann/.config/autostart",
         "/home/ann/.local/share/applications"},
        {{"", "/cfg", "", ""}, "/cfg", "error: no home folder", "/cfg/autostart", "error: no home folder"},
        {{"relative/home", "", "/dat", ""},
         "error: no home folder",
         "/dat",
         "error: no home folder",
         "/dat/applications"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.home + " | " + c.env.config_home + " | " + c.env.data_home);
        EXPECT_EQ(text_of(galvony::config_folder(c.env)), c.config);
        EXPECT_EQ(text_of(galvony::data_folder(c.env)), c.data);
        EXPECT_EQ(text_of(galvony::autostart_folder(c.env)), c.autostart);
        EXPECT_EQ(text_of(galvony::applications_folder(c.env)), c.applications);
    }
}

TEST(KnownFolders, VideosFromUserDirsElseHomeVideos) {
    TempDir temp;
    // Only a path so far: the home is not created until the table is done, so the folders expected
    // there cannot depend on its being there.
    const std::string home = (temp / "home").string();
    const std::string config = (temp / "config").string();
    fs::create_directories(config);
    struct Case {
        std::optional<std::string> user_dirs;  // none: no file
        std::string expected;
    };
    // The last assignment wins ("a" then "b" gives "b"), a trailing slash goes, and an escaped
    // quote or dollar sign loses its backslash. "Movies" is relative and "$HOMEY" is not $HOME, so
    // both fall back to Videos in the home. The row with the zero byte gives its length, 31,
    // because a string made from the bare literal would end at that byte.
    const Case cases[] = {
        {std::nullopt, home + "/Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME/Movies\"\n", home + "/Movies"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"/srv/video/\"\n",
         "/srv/video"},
        {"XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\" \\$1\"\n", home + "/My \"Clips\" $1"},
        {"XDG_VIDEOS_DIR=\"$HOME/Vidéos\"\n", home + "/Vidéos"},
        {"XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", home + "/b"},
        // Set to the home itself: switched off.
        {"XDG_VIDEOS_DIR=\"$HOME/\"\n", home + "/Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME\"\n", home + "/Videos"},
        {"XDG_VIDEOS_DIR=\"Movies\"\n", home + "/Videos"},
        {"XDG_VIDEOS_DIR=\"$HOMEY/x\"\n", home + "/Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME/unterminated\n", home + "/Videos"},
        {"# XDG_VIDEOS_DIR=\"$HOME/commented\"\n", home + "/Videos"},
        {"XDG_VIDEOS_DIRS=\"$HOME/other\"\n", home + "/Videos"},
        // A zero byte would cut the path at "Vid" wherever it is used.
        {std::string("XDG_VIDEOS_DIR=\"$HOME/Vid\0eos\"\n", 31), home + "/Videos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_dirs.value_or("<no file>"));
        // The rows share one folder, so the previous row's file has to go first. Removing a file
        // that is not there is no error, and a row without contents then really runs without one.
        fs::remove(fs::path(config) / "user-dirs.dirs");
        if (c.user_dirs) {
            write_file(fs::path(config) / "user-dirs.dirs", *c.user_dirs);
        }
        EXPECT_EQ(text_of(galvony::videos_folder({home, config, "", ""})), c.expected);
    }

    // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
    fs::create_directories(fs::path(home) / ".config");
    write_file(fs::path(home) / ".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Clips\"\n");
    EXPECT_EQ(text_of(galvony::videos_folder({home, "", "", ""})), home + "/Clips");
    // A config folder alone is not enough: the file left there by the last row refers to $HOME,
    // and the fallback needs the home as well.
    EXPECT_EQ(text_of(galvony::videos_folder({"", config, "", ""})), "error: no home folder");
}

// Asked at start and by every save: what stands in the file's place must not hold either up.
TEST(KnownFolders, AUserDirsFileThatIsNoFileCountsAsNone) {
    TempDir temp;
    const std::string home = (temp / "home").string();
    const fs::path config = temp / "config";
    const fs::path file = config / "user-dirs.dirs";
    struct Case {
        const char* what;
        // Run once the config folder has been made anew. The ASSERT in the FIFO row leaves only
        // the lambda, so the lookup still follows.
        std::function<void()> place;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a file far larger than the desktop writes",
         [&] { write_file(file, "XDG_VIDEOS_DIR=\"$HOME/Movies\"\n" + std::string(1 << 20, '#')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For a symlink this removes the link and not its target, so /dev/zero itself is left
        // alone.
        fs::remove_all(config);
        fs::create_directories(config);
        c.place();
        std::string found;
        // Opening a FIFO for reading normally blocks until it is opened for writing, and /dev/zero
        // never reaches an end, so a plain read of either would hang. The last callable opens and
        // closes the writing end, which lets go a reader stuck on the FIFO.
        EXPECT_TRUE(returns_within(
            5s,
            [&] {
                found = text_of(galvony::videos_folder({home, config.string(), "", ""}));
            },
            [&] { open_and_close_writer(file); }));
        // The large file starts with a valid line naming Movies, followed by 1 MiB of '#'.
        // Expecting Videos means such a file is turned down whole, not parsed up to some limit.
        EXPECT_EQ(found, home + "/Videos");
    }
}

TEST(KnownFolders, PrivateCacheFolderIsOursAndClosed) {
    TempDir temp;
    // lstat describes a symlink itself, so a link could not pass with its target's mode. The mask
    // drops the file type and keeps the permission, setuid, setgid and sticky bits.
    auto mode_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    };

    // Created with missing parents, under $XDG_CACHE_HOME or ~/.cache.
    auto made = galvony::private_cache_folder({"/nonexistent", "", "", (temp / "deep/cache").string()});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, temp / "deep/cache/Galvony");
    EXPECT_EQ(mode_of(*made), 0700u);
    auto from_home = galvony::private_cache_folder({(temp / "home").string(), "", "", ""});
    ASSERT_TRUE(from_home);
    EXPECT_EQ(*from_home, temp / "home/.cache/Galvony");

    // An existing folder left open to others is closed again.
    ASSERT_EQ(chmod(made->c_str(), 0755), 0);
    // The same environment as in the first call, so it meets the folder just set to 0755 and has
    // to bring it back to 0700.
    ASSERT_TRUE(galvony::private_cache_folder({"/nonexistent", "", "", (temp / "deep/cache").string()}));
    EXPECT_EQ(mode_of(*made), 0700u);

    // A symlink in its place is never followed.
    fs::create_directories(temp / "elsewhere");
    fs::create_directories(temp / "linked");
    fs::create_symlink(temp / "elsewhere", temp / "linked/Galvony");
    auto refused = galvony::private_cache_folder({"/nonexistent", "", "", (temp / "linked").string()});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("is not a private folder of this user"), std::string::npos);
    // Both folders were made the same way under one umask, so their modes start out equal. Had the
    // link been followed, its target would now be 0700 and, with a umask of 022, differ from its
    // neighbour's 0755.
    EXPECT_EQ(mode_of(temp / "elsewhere"), mode_of(temp / "linked"));
}
