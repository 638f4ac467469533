// The updater on a real main window (offscreen): UpdateState's handlers, the automatic check and
// the results that come back through the UI thread, against a fake update site.

#include "update_ui.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "app_info.h"
#include "fake_update_site.h"
#include "galvony/platform/thread_name.h"
#include "galvony/testing/qt_wait.h"
#include "setup_world.h"
#include "ui_window.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpdateSite;
using testing::SetupWorld;
using testing::wait_until;

class UpdateUi : public ::testing::Test {
protected:
    UpdateUi() { world_.write_program(world_.program(), "installed"); }

    void SetUp() override {
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
    }

    void init(const fs::path& running, bool check_updates) {
        Settings settings;
        settings.check_updates = check_updates;
        UpdaterEnvironment env = site_.env(running);
        env.own_pid = old_copy_.pid();
        update_ui_init(*window_, settings, std::move(env),
                       UpdateUiHooks{.save_settings = [this](ui::MainWindow&) { ++saves_; },
                                     .quit = [this] { ++quits_; },
                                     .start_thread = [this](std::function<void()> body) -> Result<void> {
                                         // The system's answer when it has no thread to give.
                                         if (refuse_threads_) return ErrorReport::from_errno(EAGAIN);
                                         if (!start_detached_thread("galvony-update", std::move(body))) {
                                             return ErrorReport("no thread");
                                         }
                                         return {};
                                     }});
    }

    ui::UpdateState& state() { return window_->update(); }
    std::size_t manifest_requests() const { return site_.requests_for("/update/latest.json"); }

    SetupWorld world_;
    FakeUpdateSite site_{world_};
    // The process the new copy waits for, standing for this one.
    testing::StandInCopy old_copy_;
    std::unique_ptr<ui::MainWindow> window_;
    int saves_ = 0;
    int quits_ = 0;
    bool refuse_threads_ = false;
};

TEST_F(UpdateUi, AnotherCopyNeverChecksByItself) {
    site_.publish_program("99.0.0", "new");
    init(world_.setup_copy(), true);
    EXPECT_EQ(state().version(), QString::fromUtf8(app_version()));
    EXPECT_FALSE(state().installed());
    EXPECT_TRUE(state().check_on_launch());
    EXPECT_FALSE(state().busy());
    EXPECT_FALSE(state().start_with_windows());

    // A manual check still offers the version, but only the installed copy may take it.
    state().check_for_updates();
    EXPECT_EQ(state().status(), "Checking…");
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().new_version(), "99.0.0");
    EXPECT_FALSE(state().update_available());
    state().install_update();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().status(), "only the installed app can update itself");
    EXPECT_TRUE(state().update_available());
    EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(UpdateUi, TheInstalledCopyChecksAtStartAndUpdates) {
    site_.publish_program("99.0.0", SetupWorld::program_text("new"));
    init(world_.program(), true);
    EXPECT_TRUE(state().installed());
    EXPECT_TRUE(state().busy());
    EXPECT_EQ(state().status(), "");
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_TRUE(state().update_available());
    EXPECT_EQ(state().new_version(), "99.0.0");
    EXPECT_EQ(state().status(), "");

    // Dismissed, the offer still stands.
    state().dismiss();
    EXPECT_FALSE(state().update_available());
    state().install_update();
    EXPECT_TRUE(state().busy());
    EXPECT_EQ(state().status(), "Downloading…");
    EXPECT_TRUE(state().update_available());
    ASSERT_TRUE(wait_until([&] { return quits_ == 1; }));
    EXPECT_TRUE(state().busy());
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "new"), "--after " + std::to_string(old_copy_.pid()));
    EXPECT_TRUE(fs::exists(world_.folder() / "Galvony.old"));
}

TEST_F(UpdateUi, ANewVersionThatEndsAtOnceIsUndoneAndSaysSo) {
    // As a build missing a library does: the loader gives up before the program's own code runs.
    site_.publish_program("99.0.0", "#!/bin/sh\nexit 127\n");
    init(world_.program(), false);
    state().check_for_updates();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    state().install_update();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().status(),
              "the update was undone: could not start the new version: it ended at once with exit status 127");
    EXPECT_EQ(quits_, 0);
    EXPECT_TRUE(state().update_available());
    EXPECT_EQ(testing::read_file(world_.program()), SetupWorld::program_text("installed"));
    EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.old"));
}

// A new version that failed after the hand-over: its watcher put this, the old program, back and
// started it, leaving why beside it.
TEST_F(UpdateUi, TheOldVersionStartedAgainSaysWhyTheUpdateWasUndone) {
    const std::string why =
        "the update was undone: could not start the new version: it ended before it was up with exit status 1";
    testing::write_file(world_.folder() / "Galvony.undone", why);
    site_.publish_program("99.0.0", "new");
    init(world_.program(), true);
    EXPECT_EQ(state().status().toStdString(), why);
    EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.undone")) << "said once";
    // The automatic check offers the version again and leaves the reason standing.
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_TRUE(state().update_available());
    EXPECT_EQ(state().status().toStdString(), why);

    // Another copy than the installed one leaves it to the installed one.
    testing::write_file(world_.folder() / "Galvony.undone", why);
    auto other = ui_create_main_window();
    ASSERT_TRUE(other) << other.error().text();
    update_ui_init(**other, Settings{}, site_.env(world_.setup_copy()), UpdateUiHooks{});
    EXPECT_EQ((*other)->update().status(), "");
    EXPECT_TRUE(fs::exists(world_.folder() / "Galvony.undone"));
}

TEST_F(UpdateUi, CheckResultsShowOnlyForManualChecks) {
    // Automatic and failing: no trace.
    init(world_.program(), true);
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().status(), "");
    EXPECT_FALSE(state().update_available());

    state().check_for_updates();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_TRUE(state().status().startsWith("could not check for updates: ")) << state().status().toStdString();

    site_.publish_program("99.0.0", "new");
    state().check_for_updates();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().status(), "");
    EXPECT_EQ(state().new_version(), "99.0.0");
    EXPECT_FALSE(state().update_available());

    // Up to date now: the earlier offer stays.
    site_.publish_program(app_version(), "same");
    state().check_for_updates();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().status(), "Up to date");
    EXPECT_EQ(state().new_version(), "99.0.0");
}

TEST_F(UpdateUi, OneCheckOrDownloadAtATime) {
    init(world_.program(), false);
    EXPECT_FALSE(state().busy());
    EXPECT_EQ(manifest_requests(), 0u);

    state().install_update();  // nothing offered yet
    EXPECT_FALSE(state().busy());
    EXPECT_EQ(state().status(), "");

    FakeReply slow = FakeUpdateSite::manifest_reply(site_.manifest("99.0.0", std::string(64, 'a')));
    slow.delay = 300ms;
    site_.serve("/update/latest.json", slow);
    state().check_for_updates();
    state().check_for_updates();
    state().install_update();
    EXPECT_EQ(state().status(), "Checking…");
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(UpdateUi, AThreadThatCannotStartEndsTheCheckOrDownload) {
    const QString refused =
        QStringLiteral("cannot start the update thread: Resource temporarily unavailable (0x0000000B)");
    // Automatic: not busy for good, and like any failure of the automatic check, nothing shown.
    refuse_threads_ = true;
    init(world_.program(), true);
    EXPECT_FALSE(state().busy());
    EXPECT_EQ(state().status(), "");

    state().check_for_updates();
    EXPECT_FALSE(state().busy());
    EXPECT_EQ(state().status(), refused);
    EXPECT_EQ(manifest_requests(), 0u);

    refuse_threads_ = false;
    site_.publish_program("99.0.0", "new");
    state().check_for_updates();
    ASSERT_TRUE(wait_until([&] { return !state().busy(); }));
    EXPECT_EQ(state().new_version(), "99.0.0");

    refuse_threads_ = true;
    state().install_update();
    EXPECT_FALSE(state().busy());
    EXPECT_EQ(state().status(), refused);
    EXPECT_TRUE(state().update_available()) << "the offer stays for another try";
    EXPECT_EQ(quits_, 0);
}

TEST_F(UpdateUi, TheAutostartSwitchShowsWhatIsReallyThere) {
    init(world_.program(), false);
    state().set_start_with_windows(true);
    state().set_start_with_windows();
    EXPECT_TRUE(state().start_with_windows());
    EXPECT_TRUE(fs::exists(world_.config() / "autostart" / "Galvony.desktop"));

    state().set_start_with_windows(false);
    state().set_start_with_windows();
    EXPECT_FALSE(state().start_with_windows());
    EXPECT_EQ(state().status(), "");

    fs::remove_all(world_.config() / "autostart");
    testing::write_file(world_.config() / "autostart", "in the way");
    state().set_start_with_windows(true);
    state().set_start_with_windows();
    EXPECT_FALSE(state().start_with_windows());
    EXPECT_TRUE(state().status().startsWith("cannot write the autostart entry: ")) << state().status().toStdString();

    state().save_settings();
    EXPECT_EQ(saves_, 1);
}

// "Start at login" with the entry kept as a link in a dotfiles folder: shown on, and a click turns it off
// (the link goes, the user's file stays); the next click writes the entry again.
TEST_F(UpdateUi, TheAutostartSwitchShowsALinkedEntry) {
    const fs::path entry = world_.config() / "autostart" / "Galvony.desktop";
    const fs::path dotfile = world_.root() / "dotfiles" / "Galvony.desktop";
    fs::create_directories(entry.parent_path());
    fs::create_directories(dotfile.parent_path());
    testing::write_file(dotfile, "[Desktop Entry]\nType=Application\n");
    fs::create_symlink(dotfile, entry);
    init(world_.program(), false);
    EXPECT_TRUE(state().start_with_windows());

    state().set_start_with_windows(false);
    state().set_start_with_windows();
    EXPECT_FALSE(state().start_with_windows());
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_TRUE(fs::exists(dotfile));

    state().set_start_with_windows(true);
    state().set_start_with_windows();
    EXPECT_TRUE(state().start_with_windows());
    EXPECT_EQ(state().status(), "");
}

}  // namespace
}  // namespace galvony
