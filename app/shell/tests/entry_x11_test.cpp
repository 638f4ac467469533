// The built program on X servers of the test's own, with and without a tray host: one running
// copy, starting in the tray, "--after", closing the window, a killed copy, a save cut short.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "program_world.h"
#include "sound_world.h"

namespace galvony {
namespace {

using namespace program_world;

TEST_F(ProgramTest, SecondStartBringsUpTheTrayCopysWindow) {
    ASSERT_TRUE(start_display(true));
    auto first = start({"--tray"});
    ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(first->pid()); })) << "the tray icon appears";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(display_->shown_main_window(first->pid())) << "--tray starts hidden";

    auto second = start();
    EXPECT_EQ(second->wait_for(k_patience), 0);
    EXPECT_EQ(testing::read_file(out("2")), "");
    EXPECT_EQ(testing::read_file(err("2")), "");

    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(first->pid())).has_value(); }));
    EXPECT_TRUE(first->running());
    // The first show styles the window.
    EXPECT_TRUE(eventually([&] { return display_->text_property(*window, "_GTK_THEME_VARIANT") == "dark"; }));
    const std::vector<std::uint32_t> sizes{16, 20, 24, 32, 48, 64, 256};
    EXPECT_TRUE(eventually([&] { return display_->icon_widths(*window) == sizes; }))
        << ::testing::PrintToString(display_->icon_widths(*window));

    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(first->wait_for(k_patience), 0);
    EXPECT_FALSE(copy_running());
}

TEST_F(ProgramTest, ClosingHidesTheWindowWhileATrayHoldsTheProgram) {
    ASSERT_TRUE(start_display(true));
    auto program = start();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(program->pid())).has_value(); }));
    EXPECT_TRUE(eventually([&] { return display_->tray_icon_shown(program->pid()); }));
    display_->close(*window);
    EXPECT_TRUE(eventually([&] { return !display_->shown_main_window(program->pid()); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program->running());

    auto again = start();
    EXPECT_EQ(again->wait_for(k_patience), 0);
    EXPECT_TRUE(eventually([&] { return display_->shown_main_window(program->pid()).has_value(); }));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

TEST_F(ProgramTest, WithoutATrayClosingQuits) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(program->pid())).has_value(); }));
    display_->close(*window);
    EXPECT_EQ(program->wait_for(k_patience), 0);
    EXPECT_NE(testing::read_file(err("1")).find("galvony: no system tray\n"), std::string::npos);
    EXPECT_FALSE(copy_running());
}

TEST_F(ProgramTest, ATrayHostThatComesLaterHoldsTheProgram) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(program->pid())).has_value(); }));
    ASSERT_TRUE(display_->start_tray_host());
    ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(program->pid()); }));
    display_->close(*window);
    EXPECT_TRUE(eventually([&] { return !display_->shown_main_window(program->pid()); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

TEST_F(ProgramTest, KilledCopyDoesNotBlockTheNextStart) {
    ASSERT_TRUE(start_display(false));
    auto killed = start();
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(killed->pid()).has_value(); }));
    killed->kill_now(SIGKILL);

    auto next = start();
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(next->pid()).has_value(); }));
    EXPECT_TRUE(next->running()) << "it runs as the one copy, not as a second start";
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(next->wait_for(k_patience), 0);
}

// A copy whose start failed after it became the running copy waits in its error box, listening to
// no one: later starts still end at once, more of them than its socket queues.
TEST_F(ProgramTest, StartsWhileTheCopyShowsItsStartUpErrorEnd) {
    ASSERT_TRUE(start_display(false));
    // The clips folder cannot be made, which fails the start after the lock is taken.
    testing::write_file(root_ / "home/Videos", "in the way");
    auto stuck = start({});
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(stuck->pid()).has_value(); }))
        << "the error box is up";
    ASSERT_TRUE(copy_running());
    std::vector<std::unique_ptr<Child>> later;
    for (int i = 0; i < 12; ++i) later.push_back(start({"--tray"}));
    for (std::size_t i = 0; i < later.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 2));
        EXPECT_EQ(later[i]->wait_for(k_patience), 0);
        EXPECT_EQ(testing::read_file(err(std::to_string(i + 2))), "");
    }
    EXPECT_TRUE(stuck->running());
    ::kill(stuck->pid(), SIGTERM);
    EXPECT_EQ(stuck->wait_for(k_patience), 1);
}

TEST_F(ProgramTest, AfterWaitsForTheProcessToEnd) {
    ASSERT_TRUE(start_display(false));
    Child sleeper({"sleep", "1.5"}, {"PATH=" + env_value("PATH")}, root_ / "logs/sleep.out", root_ / "logs/sleep.err");
    auto program = start({"--tray", "--after", std::to_string(sleeper.pid())});
    ASSERT_TRUE(eventually(
        [&] {
            const bool sleeper_running = sleeper.running();
            if (copy_running()) {
                EXPECT_FALSE(sleeper_running) << "started before the process it waits for ended";
                return true;
            }
            return false;
        },
        k_patience));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

TEST_F(ProgramTest, MalformedOrLaterAfterIsIgnored) {
    ASSERT_TRUE(start_display(false));
    Child sleeper({"sleep", "60"}, {"PATH=" + env_value("PATH")}, root_ / "logs/sleep.out", root_ / "logs/sleep.err");
    const std::string pid = std::to_string(sleeper.pid());
    const std::vector<std::vector<std::string>> cases = {
        {"--tray", "--after", "-" + pid},
        {"--tray", "--after", "soon", "--after", pid},
        {"--tray", "--after", pid + "0000000000"},
        {"--tray", "--after"},
    };
    for (const auto& args : cases) {
        auto program = start(args);
        EXPECT_TRUE(eventually([&] { return copy_running(); })) << args[2];
        EXPECT_TRUE(sleeper.running());
        EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
        EXPECT_EQ(program->wait_for(k_patience), 0);
    }
}

// The program records the desktop; F8 starts a save, and the moment the save's part file appears in
// the clips folder `interrupt` runs. Answers the saved clip's streams and length as ffprobe reads them.
class SaveInterruptedTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        testing::write_file(root_ / "config/Galvony/settings.json", settings_to_text(Settings{}));
    }

    fs::path clips() const { return root_ / "home/Videos/Galvony"; }

    // True once the part file appeared and `interrupt` ran.
    bool interrupt_save(Child& program, const std::function<void()>& interrupt) {
        if (!eventually([&] { return display_->shown_main_window(program.pid()).has_value(); })) return false;
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, clips().c_str(), IN_CREATE) < 0) return false;
        // Something to save.
        std::this_thread::sleep_for(2s);
        Child keys({"xdotool", "key", "F8"}, {"DISPLAY=" + display_->name(), "PATH=" + env_value("PATH")},
                   root_ / "logs/xdotool.out", root_ / "logs/xdotool.err");
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + k_patience;
        alignas(inotify_event) char buffer[4096];
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{watch, POLLIN, 0};
            if (poll(&readable, 1, 100) != 1) continue;
            const ssize_t got = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len ? event->name : "";
                if (name.starts_with(".") && name.ends_with(".mp4.part")) seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (seen) interrupt();
        ::close(watch);
        return seen;
    }

    // "h264,video" and the like for each stream, then the length in seconds.
    std::pair<std::vector<std::string>, double> saved_clip() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(clips())) {
            const std::string name = entry.path().filename();
            if (name.ends_with(".mp4") || name.ends_with(".part")) found.push_back(name);
        }
        EXPECT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
        if (found.size() != 1 || !found[0].ends_with(".mp4")) return {};
        const std::string clip = clips() / found[0];
        auto streams = testing::run_process(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0", clip});
        std::vector<std::string> lines;
        std::istringstream text(streams.out);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        auto format = testing::run_process(
            {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip});
        return {lines, std::atof(format.out.c_str())};
    }
};

TEST_F(SaveInterruptedTest, SigtermDuringASaveQuitsAfterTheClipIsWhole) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    ASSERT_TRUE(interrupt_save(*program, [&] { ::kill(program->pid(), SIGTERM); }));
    // The ordinary quit: exit code 0, the instance lock released.
    EXPECT_EQ(program->wait_for(40s), 0);
    EXPECT_FALSE(copy_running());
    const auto [streams, seconds] = saved_clip();
    EXPECT_NE(std::find(streams.begin(), streams.end(), "h264,video"), streams.end())
        << ::testing::PrintToString(streams);
    EXPECT_GT(seconds, 1.0);
}

TEST_F(SaveInterruptedTest, ALostDisplayDuringASaveEndsAfterTheClipIsWhole) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    ASSERT_TRUE(interrupt_save(*program, [&] { display_->stop_server(); }));
    // Qt ends a program whose X connection broke with code 1; the program passes it on once the
    // clip is whole, without a crash on the way out.
    const auto code = program->wait_for(40s);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(program->end_signal(), 0) << strsignal(program->end_signal());
    EXPECT_EQ(*code, 1);
    EXPECT_FALSE(copy_running());
    const auto [streams, seconds] = saved_clip();
    EXPECT_NE(std::find(streams.begin(), streams.end(), "h264,video"), streams.end())
        << ::testing::PrintToString(streams);
    EXPECT_GT(seconds, 1.0);
}

// A save killed midway leaves its hidden part file behind. The next start, as the one running copy,
// clears it at once, through the user's link to the clips folder; a start beside a running copy clears
// nothing. Files of the user's own beside the clips stay, whatever their age and however like ours
// their names look, and so does a link under a name of ours.
TEST_F(SaveInterruptedTest, TheNextStartClearsWhatAKilledSaveLeftUnlessACopyRuns) {
    const fs::path elsewhere = root_ / "home/My clips";
    fs::create_directories(elsewhere);
    fs::create_directories(clips().parent_path());
    fs::create_directory_symlink(elsewhere, clips());
    const std::vector<std::string> users = {".notes.part", "Holiday.mp4.part", ".Holiday.mp4.part",
                                            ".Holiday 2025.mp4.part", ".edit.mp4.part"};
    for (const std::string& name : users) {
        testing::write_file(elsewhere / name, "the user's");
        // Old enough for any clean-up that goes by age.
        fs::last_write_time(elsewhere / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    const std::string linked = ".Galvony 2025-01-02 03-04-05.mp4.part";
    fs::create_symlink(elsewhere / "Holiday.mp4.part", elsewhere / linked);
    // The part files of clips and edited copies that nothing holds.
    const auto ours = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(elsewhere)) {
            const std::string name = entry.path().filename();
            if (name.starts_with(".") && name.ends_with(".mp4.part") && !entry.is_symlink() &&
                std::find(users.begin(), users.end(), name) == users.end()) {
                found.push_back(name);
            }
        }
        return found;
    };
    ASSERT_TRUE(start_display(false));

    auto running = start();
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(running->pid()).has_value(); }));
    // Left by a copy killed before this one started, say.
    const std::string left = ".Galvony 2025-01-02 03-04-06 edit 2.mp4.part";
    testing::write_file(elsewhere / left, "");
    auto beside = start({"--tray"});
    EXPECT_EQ(beside->wait_for(k_patience), 0);
    EXPECT_EQ(ours(), std::vector<std::string>{left}) << "cleared beside a running copy";
    running->kill_now(SIGKILL);

    // The next start, now the one running copy, clears it; its save is killed midway.
    auto saving = start();
    ASSERT_TRUE(interrupt_save(*saving, [&] { ::kill(saving->pid(), SIGKILL); }));
    EXPECT_EQ(saving->wait_for(k_patience), -1);
    const std::vector<std::string> killed = ours();
    ASSERT_EQ(killed.size(), 1u) << ::testing::PrintToString(killed);
    EXPECT_NE(killed[0], left) << "left for later";

    auto next = start();
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(next->pid()).has_value(); }));
    EXPECT_EQ(ours(), std::vector<std::string>{}) << "left for later";
    for (const std::string& name : users) EXPECT_EQ(testing::read_file(elsewhere / name), "the user's") << name;
    EXPECT_TRUE(fs::is_symlink(elsewhere / linked));
    next->kill_now(SIGKILL);
}

// Started with nohup, or as a background job of a script, the program outlives the terminal: the
// signal ignored at its start stays ignored, and a termination request still ends it as Quit does.
TEST_F(ProgramTest, AQuitSignalIgnoredAtTheStartStaysIgnored) {
    ASSERT_TRUE(start_display(true));
    for (const int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        auto program = start({"--tray"}, true, {ignored});
        // The tray icon comes after the quit signals are set up.
        ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(program->pid()); }));
        ::kill(program->pid(), ignored);
        // A caught signal ends the program within moments; this one must change nothing.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(program->running());
        EXPECT_TRUE(copy_running());
        ::kill(program->pid(), SIGTERM);
        EXPECT_EQ(program->wait_for(k_patience), 0);
        EXPECT_EQ(program->end_signal(), 0) << strsignal(program->end_signal());
        EXPECT_FALSE(copy_running());
    }
}

// An updated copy proves it is up by removing the old program, which until then stands ready to be
// put back: a start that fails on the way leaves it.
TEST_F(ProgramTest, TheInstalledCopyRemovesTheOldProgramOnlyOnceItIsUp) {
    const fs::path folder = root_ / "data/Programs/Galvony";
    const fs::path installed = folder / "Galvony";
    place_program(installed);
    testing::write_file(folder / "Galvony.old", "the version before");

    const std::string failed = std::to_string(++started_);
    Child no_display({installed.string()}, environment(false), out(failed), err(failed));
    EXPECT_EQ(no_display.wait_for(k_patience), 1);
    EXPECT_NE(testing::read_file(err(failed)).find("Galvony could not start."), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "Galvony.old"));
    EXPECT_FALSE(fs::exists(root_ / "data/Programs/Galvony.uninstall"));

    ASSERT_TRUE(start_display(false));
    const std::string up = std::to_string(++started_);
    Child program({installed.string(), "--tray"}, environment(), out(up), err(up));
    ASSERT_TRUE(eventually([&] { return !fs::exists(folder / "Galvony.old"); }));
    EXPECT_TRUE(copy_running()) << "removed by the copy that is up";
    // Written just after.
    EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "data/Programs/Galvony.uninstall"); }));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program.wait_for(k_patience), 0);
}

// The start-up error box on the screen: a quit signal closes it and ends the program as elsewhere.
TEST_F(ProgramTest, AQuitSignalClosesTheStartUpErrorBox) {
    ASSERT_TRUE(start_display(false));
    // The runtime folder's place is taken, so the start fails before anything else is made.
    testing::write_file(runtime() / "galvony", "in the way");
    auto program = start({});
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(program->pid()).has_value(); }))
        << "the error box is up";
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_for(k_patience), 1);
    EXPECT_EQ(program->end_signal(), 0) << strsignal(program->end_signal());
}

// The program records the desktop and its sound, from a sound server of the test's own.
class HeldSoundServerTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        testing::write_file(root_ / "config/Galvony/settings.json", settings_to_text(Settings{}));
        ASSERT_TRUE(sound_.ok()) << "private PulseAudio did not start";
        extra_env_.push_back(sound_.env());
    }
    void TearDown() override {
        resume();
        ProgramTest::TearDown();
    }

    // The whole server stops, as one that hangs or has not started yet at login.
    bool hold() { return ::kill(sound_.pid(), SIGSTOP) == 0; }
    void resume() { ::kill(sound_.pid(), SIGCONT); }

    core::testing::PrivateServer sound_;
};

// While the sound server answers nothing, a quit ends the program at once all the same, and a start made after it,
// at once or two seconds later, runs the program anew with its window.
TEST_F(HeldSoundServerTest, AQuitEndsAtOnceAndTheNextStartShowsItsWindow) {
    ASSERT_TRUE(start_display(true));
    struct Case {
        const char* name;
        bool by_signal;  // else another copy's quit request
        std::chrono::milliseconds then_start;
    };
    const Case cases[] = {
        {"a termination signal, a start 2 s later", true, 2000ms},
        {"a quit request, a start 2 s later", false, 2000ms},
        {"a termination signal, a start at once", true, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hold());
        auto first = start();
        ASSERT_TRUE(eventually([&] { return display_->shown_main_window(first->pid()).has_value(); }));
        // Up to the listener for other copies, which starts just after the tray icon.
        ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(first->pid()); }));
        // Its sound thread waits for the server meanwhile.
        std::this_thread::sleep_for(1s);
        const auto quit = std::chrono::steady_clock::now();
        if (c.by_signal) {
            ::kill(first->pid(), SIGTERM);
        } else {
            ASSERT_EQ(instance_send(*instance_folder(runtime()), InstanceRequest::Quit), InstanceDelivery::Taken);
        }
        // When it ends, told by the kernel, whatever the test does meanwhile.
        std::optional<std::chrono::steady_clock::time_point> ended;
        std::thread watch([&ended, pid = first->pid()] {
            if (ProcessExitWatch(static_cast<std::uint32_t>(pid)).ended(k_patience)) {
                ended = std::chrono::steady_clock::now();
            }
        });
        std::this_thread::sleep_until(quit + c.then_start);
        auto second = start();
        std::optional<xcb_window_t> window;
        EXPECT_TRUE(eventually([&] { return (window = display_->shown_main_window(second->pid())).has_value(); }))
            << "the start after the quit shows no window";
        EXPECT_TRUE(second->running());
        EXPECT_EQ(first->wait_for(k_patience), 0)
            << strsignal(first->end_signal()) << ": " << testing::read_file(err(std::to_string(started_ - 1)));
        watch.join();
        ASSERT_TRUE(ended) << "the quit did not end the program";
        const double took = std::chrono::duration<double>(*ended - quit).count();
        RecordProperty(std::string("quit_seconds_") + (c.by_signal ? "signal_" : "request_") +
                           std::to_string(c.then_start.count()),
                       std::to_string(took));
        // A program waiting for the server's answers would take ten seconds and more.
        EXPECT_LT(took, 5.0) << "the quit took " << took << " s";
        ::kill(second->pid(), SIGTERM);
        EXPECT_EQ(second->wait_for(k_patience), 0);
        EXPECT_FALSE(copy_running());
        resume();
        ASSERT_TRUE(eventually([&] { return sound_.pactl({"info"}); }));
    }
}

}  // namespace
}  // namespace galvony
