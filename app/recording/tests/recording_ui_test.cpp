// Recording's handlers on a real main window (offscreen): the settings handler, what a finished
// save shows, and the settings read back from the window.

#include "recording_ui.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "galvony/testing/temp_dir.h"
#include "recording_fakes.h"
#include "ui_window.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The comparison is memberwise, so the EXPECT_EQ on whole vectors checks the text, kind, number
// and order of the notices at once.
struct Notice {
    QString text;
    int kind = 0;
    bool operator==(const Notice&) const = default;
};

// The hooks capture the fixture and only record what they are given, so a test that passes hooks_
// to a handler can check its effects without the library or a notice on screen.
class RecordingUi : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings file goes to a folder of this test's own.
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        auto created = ui_create_main_window();
        // A fatal failure in SetUp makes googletest skip the test body, which is why the tests
        // dereference window_ without a check.
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        hooks_.show_notice = [this](ui::MainWindow&, const QString& text, int kind) {
            notices_.push_back({text, kind});
        };
        hooks_.refresh_library = [this](ui::MainWindow&) { ++refreshes_; };
    }

    // Members are destroyed in reverse order, so this folder's object outlives both the engine and
    // the window.
    testing::TempDir config_;
    // Outlives the window, whose handlers may still hold a recording that uses it.
    testing::FakeEngine engine_;
    std::unique_ptr<ui::MainWindow> window_;
    RecordingUiHooks hooks_;
    std::vector<Notice> notices_;
    int refreshes_ = 0;
};

// The cases run in order on one window, so each must set the visibility it needs and start from
// cleared records.
TEST_F(RecordingUi, AFinishedSaveShowsItsResult) {
    struct Case {
        bool shown;
        bool saved;
        std::vector<Notice> notices;
        int refreshes;
    };
    const Case cases[] = {
        {true, true, {{"Clip saved", 0}}, 1},
        {true, false, {{"Could not save clip: a clip was just saved", 2}}, 0},
        // Held back by show_notice while hidden; a success waits for the next show's refresh.
        {false, false, {{"Could not save clip: a clip was just saved", 2}}, 0},
        {false, true, {}, 0},
    };
    for (const auto& c : cases) {
        notices_.clear();
        refreshes_ = 0;
        if (c.shown) {
            window_->show();
        } else {
            window_->hide();
        }
        // Both branches name Result<fs::path> because the conditional operator needs a common
        // type. The path is only a value to report; the test creates no such file.
        const Result<fs::path> result = c.saved ? Result<fs::path>(fs::path("/clips/Galvony 2024-05-06 07-08-09.mp4"))
                                                : Result<fs::path>(ErrorReport("a clip was just saved"));
        ui_clip_saved(*window_, result, hooks_);
        // The streamed flags identify the failing row: "10" is the window shown and the save
        // failed.
        EXPECT_EQ(notices_, c.notices) << c.shown << c.saved;
        EXPECT_EQ(refreshes_, c.refreshes) << c.shown << c.saved;
    }
}

// The list controls hold positions, not values. The expected settings below fix the mapping:
// resolution 3 is 720, frame rate 2 is 120 and clip length 4 is 300 seconds.
TEST_F(RecordingUi, SettingsAreReadBackFromTheWindow) {
    auto& props = window_->props();
    props.set_capture_game(true);
    props.set_pause_when_not_gaming(true);
    props.set_resolution_index(3);
    props.set_fps_index(2);
    props.set_clip_length_index(4);
    props.set_clip_sound(false);
    window_->discord().set_add_clips(false);
    window_->medal().set_auto_upload(true);
    window_->update().set_check_on_launch(false);
    // These three fractions are exact in binary floating point, so they can be compared for
    // equality after the round trip.
    window_->overlay().set_x(0.25f);
    window_->overlay().set_y(0.75f);
    window_->overlay().set_scale(1.5f);

    Settings expected;
    expected.capture = CaptureMode::game;
    expected.pause_when_not_gaming = true;
    expected.resolution = 720;
    expected.fps = 120;
    expected.clip_seconds = 300;
    expected.clip_sound = false;
    expected.discord_clips = false;
    expected.medal_auto_upload = true;
    expected.check_updates = false;
    expected.overlay = Placement{0.25f, 0.75f, 1.5f};
    EXPECT_EQ(settings_from_window(*window_), expected);
}

// Each start of the fake recorder adds an entry to configs(): entry 0 is the initial start, entry
// 1 follows the change to 30 fps and entry 2 the change to 120.
TEST_F(RecordingUi, ApplyingSettingsWritesTheFileAndRestartsForANewFrameRate) {
    LifecycleEnv env;
    env.start_recorder = engine_.starter();
    env.pass_wait = 5ms;
    auto control = recording_start(Settings{}, nullptr, env);
    ASSERT_TRUE(control);
    SharedRecording recording(std::move(*control));
    install_apply_settings(*window_, recording);

    window_->props().set_fps_index(0);
    window_->props().apply_settings();
    // Read without waiting, so the handler has to have written the file by the time
    // apply_settings() returns.
    const auto written = load_settings_from(config_ / "Galvony" / "settings.json");
    EXPECT_EQ(written.fps, 30u);
    // The restart may come after the handler returns, so this polls for up to 500 × 5 ms, about
    // 2.5 seconds. The ASSERT after it guards the index into configs().
    for (int i = 0; i < 500 && engine_.configs().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(engine_.configs().size(), 2u);
    EXPECT_EQ(engine_.configs()[1].fps, 30u);
    EXPECT_FALSE(window_->props().notice_visible());

    // A settings file that cannot be written is an error notice, and recording still follows.
    fs::remove(config_ / "Galvony" / "settings.json");
    // A directory in the file's place makes replacing it fail even for root, whom file permissions
    // would not stop. The regular file has to go first, or create_directories would fail on it.
    fs::create_directories(config_ / "Galvony" / "settings.json");
    window_->props().set_fps_index(2);
    window_->props().apply_settings();
    // The notice says which file it is about.
    EXPECT_EQ(window_->props().notice_text().toStdString(), "Could not save settings: cannot replace " +
                                                                (config_ / "Galvony" / "settings.json").string() +
                                                                ": Is a directory (0x00000015)");
    EXPECT_EQ(window_->props().notice_kind(), 2);
    EXPECT_TRUE(window_->props().notice_visible());
    for (int i = 0; i < 500 && engine_.configs().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(engine_.configs().size(), 3u);
    EXPECT_EQ(engine_.configs()[2].fps, 120u);
}

}  // namespace
}  // namespace galvony
