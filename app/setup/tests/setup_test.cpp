// Installation, uninstallation and the safe replacement of the program file, in a private set of
// XDG folders with real files and real started processes.

#include "setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_info.h"
#include "galvony/platform/spawn.h"
#include "galvony/testing/temp_dir.h"
#include "setup_world.h"
#include "uninstall.h"
#include "update_watch.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SetupWorld;
using testing::write_file;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Setup, InstallPlacesTheProgramItsEntriesAndStartsIt) {
    SetupWorld world;
    auto started = install_run(true, world.env());
    ASSERT_TRUE(started) << started.error().text();

    EXPECT_EQ(read_file(world.program()), read_file(world.setup_copy()));
    EXPECT_EQ(mode_of(world.program()), 0755u);
    EXPECT_EQ(SetupWorld::wait_for_start(world.folder(), "setup"), "");  // no arguments

    const std::string program = world.program().string();
    // The paths as a desktop entry holds them, whatever the test's folder is called (the quoting has its
    // own cases below).
    const std::string exec = desktop_exec_argument(program);
    EXPECT_EQ(read_file(world.config() / "autostart" / "Galvony.desktop"),
              "[Desktop Entry]\nType=Application\nName=Galvony\nExec=" + exec + " --tray\n");
    EXPECT_EQ(read_file(world.data() / "applications" / "Galvony.desktop"),
              "[Desktop Entry]\nType=Application\nName=Galvony\nExec=" + exec +
                  "\nPath=" + desktop_entry_escape(world.folder().string()) +
                  "\nIcon=" + desktop_entry_escape((world.folder() / "Galvony.png").string()) + "\n");
    EXPECT_EQ(read_file(world.folder() / "Galvony.png").substr(1, 3), "PNG");

    const auto size = fs::file_size(world.program());
    EXPECT_EQ(
        read_file(world.data() / "Programs" / "Galvony.uninstall"),
        std::string("DisplayName=Galvony\nDisplayVersion=") + app_version() + "\nPublisher=Galvony\nDisplayIcon=\"" +
            program + "\"\nInstallLocation=" + world.folder().string() + "\nUninstallString=\"" + program +
            "\" --uninstall\nNoModify=1\nNoRepair=1\nEstimatedSize=" + std::to_string((size + 1023) / 1024) + "\n");
    EXPECT_TRUE(autostart_exists(world.env()));
    EXPECT_FALSE(fs::exists(world.data() / "Programs" / "Galvony.uninstall.tmp"));
}

TEST(Setup, ReinstallWithoutAutostartRemovesItAndKeepsTheOldFileAside) {
    SetupWorld world;
    ASSERT_TRUE(install_run(true, world.env()));
    const std::string first = read_file(world.program());
    world.write_program(world.setup_copy(), "second");
    ASSERT_TRUE(install_run(false, world.env()));

    EXPECT_FALSE(autostart_exists(world.env()));
    EXPECT_FALSE(fs::exists(world.config() / "autostart" / "Galvony.desktop"));
    EXPECT_EQ(read_file(world.program()), read_file(world.setup_copy()));
    EXPECT_EQ(read_file(world.folder() / "Galvony.old"), first);
    EXPECT_TRUE(SetupWorld::wait_for_start(world.folder(), "second"));

    // The installed copy's next start clears the side files and describes the file that runs.
    write_file(world.folder() / "Galvony.new", "half");
    post_update_cleanup(world.env_running(world.program()));
    EXPECT_FALSE(fs::exists(world.folder() / "Galvony.old"));
    EXPECT_FALSE(fs::exists(world.folder() / "Galvony.new"));
}

// Why an earlier update was undone is left beside the program until a start shows it; an
// installation or a start that is up never passes it on to a program file it was not about.
TEST(Setup, NoNoteOfAnUndoneUpdateOutlivesAFreshProgramOrAStart) {
    struct Case {
        const char* what;
        std::function<void(const SetupWorld&)> then;
    };
    const Case cases[] = {
        {"installed again from a setup copy",
         [](const SetupWorld& world) { ASSERT_TRUE(install_run(false, world.env())); }},
        {"the installed copy's start",
         [](const SetupWorld& world) { post_update_cleanup(world.env_running(world.program())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetupWorld world;
        ASSERT_TRUE(install_run(false, world.env()));
        const fs::path note = world.folder() / "Galvony.undone";
        write_file(note, "the update was undone: could not start the new version: it was not up within 60 s");
        c.then(world);
        EXPECT_FALSE(fs::exists(note));
    }
}

TEST(Setup, ACopyThatDoesNotQuitLeavesTheInstallationAlone) {
    SetupWorld world;
    ASSERT_TRUE(install_run(false, world.env()));
    const std::string installed = read_file(world.program());
    world.write_program(world.setup_copy(), "other");

    auto env = world.env();
    std::chrono::milliseconds asked{0};
    env.quit_running = [&asked](std::chrono::milliseconds timeout) {
        asked = timeout;
        return false;
    };
    auto result = install_run(true, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Galvony is still running. Quit it from the tray and try again.");
    EXPECT_EQ(asked, std::chrono::seconds(10));
    EXPECT_EQ(read_file(world.program()), installed);
    EXPECT_FALSE(autostart_exists(world.env()));
}

// Two setup copies started together: while one installs, whatever step it is at, the other says so and
// touches nothing; the program file is the first one's, whole. Once it is done, the next may install.
TEST(Setup, OneInstallationAtATimePerFolder) {
    // Where the first installation is held: before it writes anything, and once all is in place.
    enum class HeldAt : std::uint8_t { asking_the_running_copy_to_quit, starting_the_installed_copy };
    for (const HeldAt held_at : {HeldAt::asking_the_running_copy_to_quit, HeldAt::starting_the_installed_copy}) {
        SCOPED_TRACE(static_cast<int>(held_at));
        SetupWorld world;
        const fs::path second_copy = world.root() / "Downloads" / "Galvony-Setup (1)";
        world.write_program(second_copy, "second");

        std::promise<void> reached;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        const auto hold = [&reached, released] {
            reached.set_value();
            released.wait();
        };
        bool let_go = false;
        const auto let_go_of_the_first = [&] {
            if (!std::exchange(let_go, true)) release.set_value();
        };
        SetupEnvironment first_env = world.env();
        if (held_at == HeldAt::asking_the_running_copy_to_quit) {
            first_env.quit_running = [hold](std::chrono::milliseconds) {
                hold();
                return true;
            };
        } else {
            first_env.launch = [hold](const std::vector<std::string>& argv) {
                hold();
                return launch_detached(argv);
            };
        }
        auto first = std::async(std::launch::async, [&first_env] { return install_run(true, first_env); });
        // Also when a check below ends the case early: the first's thread must not wait for ever.
        const std::shared_ptr<void> on_the_way_out(nullptr, [&](void*) { let_go_of_the_first(); });
        reached.get_future().wait();
        const std::optional<std::string> placed_by_first =
            fs::exists(world.program()) ? std::optional(read_file(world.program())) : std::nullopt;

        auto second = install_run(false, world.env_running(second_copy));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(),
                  "Another installation of Galvony is running. Wait for it to finish and try again.");
        EXPECT_EQ(fs::exists(world.program()) ? std::optional(read_file(world.program())) : std::nullopt,
                  placed_by_first);
        EXPECT_FALSE(fs::exists(world.folder() / "Galvony.new"));

        let_go_of_the_first();
        auto done = first.get();
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(read_file(world.program()), read_file(world.setup_copy()));
        EXPECT_FALSE(fs::exists(world.folder() / "Galvony.new"));
        EXPECT_TRUE(autostart_exists(world.env())) << "the second changed nothing";
        EXPECT_EQ(SetupWorld::wait_for_start(world.folder(), "setup"), "");
        EXPECT_FALSE(fs::exists(world.folder() / "started.second"));

        auto again = install_run(false, world.env_running(second_copy));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(read_file(world.program()), read_file(second_copy));
    }
}

// A start of the installed copy clears what an installation or update left, but not the new
// program an installation is writing at that moment.
TEST(Setup, CleanupLeavesTheNewProgramOfAnInstallationThatRuns) {
    SetupWorld world;
    ASSERT_TRUE(install_run(false, world.env()));
    const fs::path fresh = world.folder() / "Galvony.new";
    const fs::path old = world.folder() / "Galvony.old";
    {
        auto installing = InstallLock::take(world.folder());
        ASSERT_TRUE(installing) << installing.error().text();
        write_file(fresh, "being written");
        write_file(old, "old");
        post_update_cleanup(world.env_running(world.program()));
        EXPECT_EQ(read_file(fresh), "being written");
        EXPECT_FALSE(fs::exists(old));
    }
    post_update_cleanup(world.env_running(world.program()));
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(Setup, InstallRefusesALinkedInstallFolder) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case c : {Case{"a link to a folder", true}, Case{"a dangling link", false}}) {
        SetupWorld world;
        const fs::path elsewhere = world.root() / "elsewhere";
        if (c.target_exists) fs::create_directories(elsewhere);
        fs::create_directories(world.data() / "Programs");
        fs::create_directory_symlink(elsewhere, world.folder());
        auto result = install_run(true, world.env());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "The install folder " + world.folder().string() +
                                             " is a symbolic link. Remove the link and try again.")
            << c.name;
        // Nothing written anywhere: not through the link, no entries, no record.
        EXPECT_EQ(fs::exists(elsewhere), c.target_exists) << c.name;
        if (c.target_exists) {
            EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        }
        EXPECT_FALSE(fs::exists(*launcher_entry_path(world.env()))) << c.name;
        EXPECT_FALSE(fs::exists(*uninstall_entry_path(world.env()))) << c.name;
        EXPECT_FALSE(autostart_exists(world.env())) << c.name;
    }
}

TEST(Setup, CleanupLeavesAnotherCopysFilesAlone) {
    SetupWorld world;
    ASSERT_TRUE(install_run(false, world.env()));
    write_file(world.folder() / "Galvony.old", "old");
    const fs::path entry = world.data() / "Programs" / "Galvony.uninstall";
    write_file(entry, "kept");
    post_update_cleanup(world.env());
    EXPECT_TRUE(fs::exists(world.folder() / "Galvony.old"));
    EXPECT_EQ(read_file(entry), "kept");
}

TEST(Setup, RecognisesTheInstalledCopyByTheFileItself) {
    SetupWorld world;
    EXPECT_FALSE(is_installed_copy(world.env_running(world.program())));  // nothing installed yet
    ASSERT_TRUE(install_run(false, world.env()));
    EXPECT_FALSE(is_installed_copy(world.env()));
    EXPECT_TRUE(is_installed_copy(world.env_running(world.program())));
    EXPECT_TRUE(is_installed_copy(world.env_running(world.folder() / ".." / "Galvony" / "Galvony")));
    fs::create_directory_symlink(world.folder(), world.root() / "elsewhere");
    EXPECT_TRUE(is_installed_copy(world.env_running(world.root() / "elsewhere" / "Galvony")));
    fs::copy_file(world.program(), world.root() / "copy");
    EXPECT_FALSE(is_installed_copy(world.env_running(world.root() / "copy")));
}

TEST(Setup, SetupCopiesAreKnownByTheirOwnName) {
    const std::pair<const char*, bool> cases[] = {
        {"/home/u/Downloads/Galvony-Setup.exe", true},
        {"/x/SETUP.exe", true},
        {"/x/mysetup2.exe", true},
        {"/x/setup", true},
        {"/x/Galvony-SETUP", true},
        {"/x/\xC5\x9E"
         "ETUP",
         false},  // a letter that only looks like S
        {"/x/Galvony.exe", false},
        {"/x/Set-up.exe", false},
        {"/setup/Galvony.exe", false},
        {"/x/Galvony", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(is_setup_file_name(path), expected) << path;
    }
}

TEST(Setup, EstimatedSizeRoundsUpToKibibytes) {
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {std::nullopt, "EstimatedSize=0\n"}, {0, "EstimatedSize=0\n"},    {1, "EstimatedSize=1\n"},
        {1024, "EstimatedSize=1\n"},         {1025, "EstimatedSize=2\n"},
    };
    for (const auto& [size, line] : cases) {
        EXPECT_TRUE(uninstall_entry_text("/p/Galvony", size).ends_with(line)) << line;
    }
    EXPECT_NE(uninstall_entry_text("/Galvony", 1).find("InstallLocation=/\n"), std::string::npos);
}

TEST(Setup, UninstallEntryRefusesAPathThatWouldForgeLines) {
    SetupWorld world;
    auto written = write_uninstall_entry("/tmp/x\nNoModify=0/Galvony", world.env());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().messages().front(), "cannot write the uninstall entry");
    EXPECT_FALSE(fs::exists(world.data() / "Programs" / "Galvony.uninstall"));
}

TEST(Setup, ExecArgumentsAreQuotedForDesktopEntries) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/Galvony", R"("/opt/Galvony")"}, {"/my apps/Galvony", R"("/my apps/Galvony")"},
        {"/a\"b/G", R"("/a\\"b/G")"},          {"/a$HOME`x`/G", R"("/a\\$HOME\\`x\\`/G")"},
        {"/a\\b/G", R"("/a\\\\b/G")"},         {"/100%/G", R"("/100%%/G")"},
        {"/a\nb/G", R"("/a\nb/G")"},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(desktop_exec_argument(argument), expected) << argument;
    }
    EXPECT_EQ(desktop_entry_escape(" lead\\"), "\\slead\\\\");
}

TEST(Setup, AutostartFollowsTheSwitch) {
    SetupWorld world;
    EXPECT_TRUE(set_autostart(false, world.env()));  // nothing to remove is no error
    ASSERT_TRUE(set_autostart(true, world.env()));
    EXPECT_TRUE(autostart_exists(world.env()));
    ASSERT_TRUE(set_autostart(false, world.env()));
    EXPECT_FALSE(autostart_exists(world.env()));

    // A file where the autostart folder should be: the entry cannot be written.
    fs::remove_all(world.config() / "autostart");
    write_file(world.config() / "autostart", "not a folder");
    auto failed = set_autostart(true, world.env());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().messages().front(), "cannot write the autostart entry");
    EXPECT_GE(failed.error().messages().size(), 2u);
}

// An autostart entry the user keeps in a dotfiles folder and links into place, perhaps before the file is
// there: the link leads to the entry, so it is the entry. Turning it off removes the link and leaves their
// file. A link that leads to no file is no entry, and is replaced by one.
TEST(Setup, ALinkedAutostartEntryIsTheEntry) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dotfile)> place;  // what the link leads to
        bool on_before;
    };
    const Case cases[] = {
        {"a link to an entry", [](const fs::path& dotfile) { write_file(dotfile, "[Desktop Entry]\n"); }, true},
        {"a dangling link", [](const fs::path&) {}, false},
        {"a link to a folder", [](const fs::path& dotfile) { fs::create_directories(dotfile); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetupWorld world;
        const fs::path entry = world.config() / "autostart" / "Galvony.desktop";
        const fs::path dotfile = world.root() / "dotfiles" / "Galvony.desktop";
        fs::create_directories(entry.parent_path());
        fs::create_directories(dotfile.parent_path());
        c.place(dotfile);
        fs::create_symlink(dotfile, entry);
        EXPECT_EQ(autostart_exists(world.env()), c.on_before);

        ASSERT_TRUE(install_run(true, world.env()));
        EXPECT_TRUE(autostart_exists(world.env()));
        const bool through = fs::is_symlink(entry);
        EXPECT_EQ(through, !fs::is_directory(dotfile)) << "a link to an entry, or to none yet, stays";
        EXPECT_TRUE(read_file(entry).starts_with("[Desktop Entry]\nType=Application\n"));
        if (through) {
            EXPECT_EQ(read_file(dotfile), read_file(entry));
        }

        ASSERT_TRUE(set_autostart(false, world.env()));
        EXPECT_FALSE(autostart_exists(world.env()));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << "the link is removed";
        EXPECT_TRUE(through ? read_file(dotfile).starts_with("[Desktop Entry]\nType=Application\n")
                            : fs::is_directory(dotfile))
            << "what the link led to stays";
    }
}

// Runs `work` in a child process of a mount namespace of its own in which `folder` is mounted read-only, and answers
// what it answered; none where the machine gives a process no mount namespace of its own.
std::optional<std::string> in_read_only_place(const fs::path& folder, const std::function<std::string()>& work) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const uid_t user = ::getuid();
        const gid_t group = ::getgid();
        // Without the right to make one, a namespace of the user's own gives it.
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(3);
            const auto put = [](const char* file, const std::string& text) {
                const int out = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool put =
                    out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (out >= 0) ::close(out);
                return put;
            };
            if (!put("/proc/self/setgroups", "deny") ||
                !put("/proc/self/uid_map", "0 " + std::to_string(user) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(group) + " 1")) {
                ::_exit(3);
            }
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
            ::access(folder.c_str(), W_OK) == 0 || errno != EROFS) {
            ::_exit(3);
        }
        const std::string answer = work();
        const bool told = ::write(ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(told ? 0 : 4);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 3) {
        return std::nullopt;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return answer;
}

// An autostart entry the user links into a place that cannot be written, or an autostart folder that cannot be: the
// install stops at its step, and says which entry, where its link leads and what to do, never the temporary name the
// entry is written under; what the link leads to stays as it was.
TEST(Setup, AnAutostartEntryThatCannotBeWrittenSaysWhichAndWhatToDo) {
    const std::string read_only = ErrorReport::from_errno(EROFS).text();
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "linked into a read-only place" : "in a read-only folder");
        SetupWorld world;
        const fs::path entry = world.config() / "autostart" / "Galvony.desktop";
        const fs::path dotfiles = world.root() / "dotfiles";
        const fs::path kept = dotfiles / "Galvony.desktop";
        fs::create_directories(entry.parent_path());
        fs::create_directories(dotfiles);
        if (linked) {
            write_file(kept, "[Desktop Entry]\nName=mine\n");
            fs::create_symlink(kept, entry);
        }
        const fs::path place = linked ? dotfiles : entry.parent_path();
        const auto answer = in_read_only_place(place, [&world] {
            auto installed = install_run(true, world.env());
            return installed ? std::string("installed") : installed.error().text();
        });
        if (!answer) GTEST_SKIP() << "no mount namespace of a process's own on this machine";
        const std::string expected = "cannot write the autostart entry: cannot write " + entry.string() +
                                     (linked ? " (a link to " + kept.string() + ")" : std::string()) + ": " +
                                     read_only + ". Turn \"Start at login\" off, or make " + place.string() +
                                     " writable.";
        EXPECT_EQ(*answer, expected);
        EXPECT_EQ(answer->find(".tmp"), std::string::npos);
        EXPECT_EQ(fs::is_symlink(entry), linked);
        if (linked) {
            EXPECT_EQ(read_file(kept), "[Desktop Entry]\nName=mine\n");
        }
    }
}

// The files outside the install folder that the installer writes, and the icon in it, kept in a dotfiles
// folder: written through their links, and at the uninstall the links go and the user's files stay.
TEST(Setup, EveryFileKeptBehindALinkIsWrittenThroughAndOnlyItsLinkRemoved) {
    SetupWorld world;
    const std::pair<const char*, fs::path> names[] = {
        {"autostart", world.config() / "autostart" / "Galvony.desktop"},
        {"launcher", world.data() / "applications" / "Galvony.desktop"},
        {"uninstall", world.data() / "Programs" / "Galvony.uninstall"},
        {"icon", world.folder() / "Galvony.png"},
    };
    const fs::path dotfiles = world.root() / "dotfiles";
    fs::create_directories(dotfiles);
    for (const auto& [kept, name] : names) {
        fs::create_directories(name.parent_path());
        fs::create_symlink(dotfiles / kept, name);
    }
    ASSERT_TRUE(install_run(true, world.env()));
    ASSERT_TRUE(SetupWorld::wait_for_start(world.folder(), "setup"));
    for (const auto& [kept, name] : names) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::is_symlink(name));
        EXPECT_FALSE(read_file(dotfiles / kept).empty());
        EXPECT_EQ(read_file(name), read_file(dotfiles / kept));
    }
    EXPECT_TRUE(autostart_exists(world.env()));

    ASSERT_TRUE(uninstall(world.env()));
    for (const auto& [kept, name] : names) {
        SCOPED_TRACE(kept);
        EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
        EXPECT_TRUE(fs::is_regular_file(dotfiles / kept));
    }
}

// The note of an undone update is read as it was written, through a link; taking it removes the link.
TEST(Setup, TheNoteOfAnUndoneUpdateIsReadThroughALink) {
    SetupWorld world;
    world.write_program(world.program(), "installed");
    const fs::path note = world.folder() / "Galvony.undone";
    const fs::path kept = world.root() / "dotfiles" / "undone";
    fs::create_directories(kept.parent_path());
    write_file(kept, "the update was undone: an earlier one");
    fs::create_symlink(kept, note);
    EXPECT_EQ(take_update_undone_note(world.program()), "the update was undone: an earlier one");
    EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(take_update_undone_note(world.program()), std::nullopt);
}

class PutNewVersion : public ::testing::Test {
protected:
    testing::TempDir dir_;
    Result<InstallLock> lock_ = InstallLock::take(dir_.path());
    fs::path target_ = dir_ / "Galvony";
    fs::path fresh_ = dir_ / "Galvony.new";
    fs::path old_ = dir_ / "Galvony.old";
};

TEST_F(PutNewVersion, ReplacesTheFileAndKeepsTheOldOneAside) {
    write_file(target_, "old program");
    write_file(old_, "leftover from an earlier update");
    ASSERT_TRUE(put_new_version(*lock_, target_, "new program"));
    EXPECT_EQ(read_file(target_), "new program");
    EXPECT_EQ(mode_of(target_), 0755u);
    EXPECT_EQ(read_file(old_), "old program");
    EXPECT_FALSE(fs::exists(fresh_));

    // A first installation has nothing to keep aside.
    fs::remove(target_);
    fs::remove(old_);
    ASSERT_TRUE(put_new_version(*lock_, target_, "first"));
    EXPECT_EQ(read_file(target_), "first");
    EXPECT_FALSE(fs::exists(old_));
}

TEST_F(PutNewVersion, FailuresLeaveTheProgramFileIntact) {
    write_file(target_, "old program");
    fs::create_directory(fresh_);  // the new file cannot be written
    auto result = put_new_version(*lock_, target_, "new program");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().messages().front(), "cannot write the new version");
    EXPECT_EQ(read_file(target_), "old program");
    fs::remove(fresh_);

    // A folder in the program's place cannot be linked aside.
    const fs::path folder_target = dir_ / "Folder";
    fs::create_directory(folder_target);
    result = put_new_version(*lock_, folder_target, "new program");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().messages().front(), "cannot move the old version aside");
    EXPECT_TRUE(fs::is_directory(folder_target));
}

TEST_F(PutNewVersion, AFullDiskLeavesNoPartialFile) {
    write_file(target_, "old program");
    // A file-size limit stands in for a full disk: the write fails part-way like it would.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = put_new_version(*lock_, target_, std::string(64 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().messages().front(), "cannot write the new version");
    EXPECT_EQ(read_file(target_), "old program");
    EXPECT_FALSE(fs::exists(fresh_));
}

TEST(Uninstall, RemovesWhatTheInstallerMadeAndNothingElse) {
    SetupWorld world;
    ASSERT_TRUE(install_run(true, world.env()));
    ASSERT_TRUE(SetupWorld::wait_for_start(world.folder(), "setup"));
    // Things the uninstaller must not touch: a neighbour, and a folder reached through a link.
    fs::create_directories(world.data() / "Programs" / "Other");
    write_file(world.data() / "Programs" / "Other" / "keep", "k");
    fs::create_directories(world.root() / "clips");
    write_file(world.root() / "clips" / "clip.mp4", "c");
    fs::create_directory_symlink(world.root() / "clips", world.folder() / "link");
    fs::create_directories(world.folder() / "a" / "b");
    write_file(world.folder() / "a" / "b" / "deep", "d");
    fs::create_symlink(world.root() / "clips" / "clip.mp4", world.folder() / "a" / "file-link");

    auto env = world.env();
    bool asked = false;
    env.quit_running = [&asked](std::chrono::milliseconds) {
        asked = true;
        return false;  // goes on all the same
    };
    auto removed = uninstall(env);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(fs::exists(world.folder()));
    EXPECT_FALSE(fs::exists(world.config() / "autostart" / "Galvony.desktop"));
    EXPECT_FALSE(fs::exists(world.data() / "applications" / "Galvony.desktop"));
    EXPECT_FALSE(fs::exists(world.data() / "Programs" / "Galvony.uninstall"));
    EXPECT_EQ(read_file(world.data() / "Programs" / "Other" / "keep"), "k");
    EXPECT_EQ(read_file(world.root() / "clips" / "clip.mp4"), "c");

    // Nothing left to remove is no error.
    EXPECT_TRUE(uninstall(world.env()));
}

TEST(Uninstall, RefusesAnInstallFolderThatIsALink) {
    SetupWorld world;
    fs::create_directories(world.root() / "precious");
    write_file(world.root() / "precious" / "file", "p");
    fs::create_directories(world.data() / "Programs");
    fs::create_directory_symlink(world.root() / "precious", world.folder());
    auto removed = uninstall(world.env());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().messages().front(), "cannot remove the program folder");
    EXPECT_EQ(read_file(world.root() / "precious" / "file"), "p");
}

TEST(Uninstall, WithoutADataFolderThereIsNothingToFind) {
    SetupEnvironment env;
    env.xdg = XdgEnvironment{"relative/home", "", "", ""};
    env.program_file = "/x/Galvony";
    auto removed = uninstall(env);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "no local app data folder");
    EXPECT_FALSE(install_folder(env));
    EXPECT_FALSE(is_installed_copy(env));
}

}  // namespace
}  // namespace galvony
