#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "galvony/core/recorder.h"
#include "galvony/core/save.h"
#include "galvony/testing/clip_frames.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "x11_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using galvony::testing::run_process;
using galvony::testing::TempDir;
using testing::Painter;

// Xvfb cannot grow past the size it started with, so it starts at the largest size the test uses.
constexpr int k_full_width = 1920;
constexpr int k_full_height = 1080;

// Its own server: the mode switches would disturb every other test drawing on a shared display.
using XEnvironment = testing::PrivateXEnvironment<k_full_width, k_full_height>;

[[maybe_unused]] const auto* const k_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// What a game does when it goes full screen at another resolution: a RandR mode switch of the output.
void xrandr(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xrandr"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = run_process(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A game's mode switch while the desktop records: the one recorder goes on at the size it started with.
// The 4:3 mode lands in the 16:9 output between black bars, so each picture tells which mode it was
// grabbed in, and the clip shows the seconds before, during and after the switch.
TEST(ScreenChange, ADesktopRecordingGoesOnAtItsSizeThroughModeSwitches) {
    if (!XEnvironment::server) {
        GTEST_SKIP() << "needs the test world's X server (run under scripts/test-env)";
    }
    ASSERT_TRUE(XEnvironment::server->ok()) << "Xvfb did not start";
    xrandr({"--newmode", "1024x768", "65.00", "1024", "1048", "1184", "1344", "768", "771", "777", "806"});
    xrandr({"--addmode", "screen", "1024x768"});
    Painter painter;
    const xcb_window_t window = painter.create_window(0, 0, k_full_width, k_full_height);
    // Painted before the recorder's first grab: the new window is black, and a black first picture reads
    // as one with bars.
    painter.fill(window, 0x806020);
    painter.animate(window);

    RecorderConfig config;
    config.fps = 30;
    config.capture_system_audio = false;
    config.capture_microphone = false;
    TempDir temp;
    auto started = recorder_start(config);
    ASSERT_TRUE(started) << started.error().text();
    const std::shared_ptr<Recorder> recorder = *started;
    EXPECT_EQ(recorder->width(), 1920u);
    EXPECT_EQ(recorder->height(), 1080u);

    // Each switch as seen from here: from the start of xrandr to its end.
    using Clock = std::chrono::steady_clock;
    struct Switch {
        Clock::time_point begun;
        Clock::time_point done;
    };
    auto switch_to = [](const char* mode) {
        Switch taken{Clock::now(), {}};
        xrandr({"--output", "screen", "--mode", mode});
        taken.done = Clock::now();
        return taken;
    };
    const auto began = Clock::now();
    std::this_thread::sleep_for(1500ms);
    const Switch smaller = switch_to("1024x768");
    std::this_thread::sleep_for(1500ms);
    const Switch larger = switch_to("1920x1080");
    // The server keeps no picture through a mode switch: the screen is black until the game paints again,
    // which a busy machine may take a while over.
    const auto repainted = painter.repainted_after(larger.done, 10s);
    ASSERT_TRUE(repainted) << "the window was not painted again after the switch";
    std::this_thread::sleep_for(1500ms);
    const auto ended = Clock::now();
    painter.stop_animating();
    EXPECT_FALSE(recorder->video_finished()) << "the recorder stopped at the switch";
    EXPECT_FALSE(recorder->item_closed()->load());

    const auto clip = temp / "switches.mp4";
    auto saved = recorder_save_clip(*recorder, clip);
    ASSERT_TRUE(saved) << saved.error().text();
    const auto frames = galvony::testing::clip_frames(clip);
    ASSERT_GE(frames.size(), 45u) << "a picture changing 30 times a second for 4.5 s";
    for (const auto& frame : frames) {
        ASSERT_EQ(std::to_string(frame.width) + "x" + std::to_string(frame.height), "1920x1080") << "at " << frame.time;
    }
    // The picture keeps coming through both switches: a frozen capture is sent again once a second, while 1080p
    // on two busy cores may now and then skip half a second. The first gap is the encoder warming up.
    for (std::size_t i = 2; i < frames.size(); ++i) {
        EXPECT_LT(frames[i].time - frames[i - 1].time, 0.8) << "at " << frames[i].time;
    }
    const auto runs = galvony::testing::edge_runs(frames);
    ASSERT_EQ(runs.size(), 3u) << galvony::testing::describe(runs);
    EXPECT_FALSE(runs[0].bars);
    EXPECT_TRUE(runs[1].bars);
    EXPECT_FALSE(runs[2].bars);
    // Each stretch as long as it lasted on the screen: the bars (or the black screen) from one switch to the
    // window's first picture after the other, give or take a frame or two at either end; the seconds before
    // the first switch all there, bar the first picture's wait.
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double bars = runs[1].to - runs[1].from;
    const std::string figures = galvony::testing::describe(runs) + "; painted again " +
                                std::to_string(seconds(*repainted - larger.done)) + " s after the switch back";
    EXPECT_GT(bars, seconds(larger.begun - smaller.done) - 0.2) << figures;
    EXPECT_LT(bars, seconds(*repainted - smaller.begun) + 0.2) << figures;
    EXPECT_GT(runs[0].to - runs[0].from, seconds(smaller.begun - began) - 0.5) << figures;
    EXPECT_GT(runs[2].to - runs[2].from, seconds(ended - *repainted) - 0.5) << figures;
}

}  // namespace
}  // namespace galvony::core
