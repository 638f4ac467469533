#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "galvony/core/recorder.h"
#include "galvony/core/save.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "x11_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using galvony::testing::run_process;
using galvony::testing::TempDir;
using testing::Painter;
using testing::PrivateX;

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

std::string probe_clip(const std::filesystem::path& clip) {
    const auto result = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                                     "-show_entries", "stream=width,height", "-of", "default=nw=1", clip.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

// Presentation times of the clip's video packets, in seconds.
std::vector<double> packet_times(const std::filesystem::path& clip) {
    const auto result = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts_time", "-of", "csv=p=0", clip.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<double> times;
    std::size_t start = 0;
    while (start < result.out.size()) {
        const std::size_t end = result.out.find('\n', start);
        const std::string line = result.out.substr(start, end - start);
        if (!line.empty()) {
            times.push_back(std::stod(line));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return times;
}

TEST(ScreenChange, ADesktopRecordingEndsOnANewSizeAndTheNextOneRecordsIt) {
    if (!XEnvironment::server) {
        GTEST_SKIP() << "needs the test world's X server (run under scripts/test-env)";
    }
    ASSERT_TRUE(XEnvironment::server->ok()) << "Xvfb did not start";
    xrandr({"--newmode", "1280x720", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"});
    xrandr({"--addmode", "screen", "1280x720"});
    Painter painter;
    const xcb_window_t window = painter.create_window(0, 0, k_full_width, k_full_height);
    painter.animate(window);

    RecorderConfig config;
    config.fps = 30;
    config.capture_system_audio = false;
    config.capture_microphone = false;
    TempDir temp;

    struct Step {
        const char* mode;
        std::uint32_t width;
        std::uint32_t height;
    };
    // Smaller, then larger again.
    const Step steps[] = {{"1280x720", 1280, 720}, {"1920x1080", 1920, 1080}};
    auto first = recorder_start(config);
    ASSERT_TRUE(first) << first.error().text();
    std::shared_ptr<Recorder> recorder = *first;
    EXPECT_EQ(recorder->width(), 1920u);
    std::this_thread::sleep_for(1s);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mode);
        xrandr({"--output", "screen", "--mode", step.mode});
        const auto switched = std::chrono::steady_clock::now();
        while (!recorder->video_finished() && std::chrono::steady_clock::now() - switched < 3s) {
            std::this_thread::sleep_for(10ms);
        }
        const auto noticed = std::chrono::steady_clock::now() - switched;
        ASSERT_TRUE(recorder->video_finished()) << "the recorder went on at the old size";
        EXPECT_TRUE(recorder->screen_changed());
        EXPECT_FALSE(recorder->item_closed()->load());
        EXPECT_LT(noticed, 500ms) << "a screen change is noticed from its notification, not a time-out";
        // Nothing can be saved from a recorder that stopped; its successor records the new size.
        EXPECT_EQ(recorder_save_clip(*recorder, temp / "stopped.mp4").error().text(), "recorder is not running");

        auto next = recorder_start(config);
        ASSERT_TRUE(next) << next.error().text();
        recorder = *next;
        EXPECT_EQ(recorder->width(), step.width);
        EXPECT_EQ(recorder->height(), step.height);
        std::this_thread::sleep_for(2s);
        const auto clip = temp / (std::string(step.mode) + ".mp4");
        auto saved = recorder_save_clip(*recorder, clip);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(probe_clip(clip),
                  "width=" + std::to_string(step.width) + "\nheight=" + std::to_string(step.height) + "\n");
        // The moving picture keeps coming: a frozen one would show as the one-second repeat of a still screen,
        // two or three frames in 2 s. A loaded machine drops some of the 30 a second, so ask for a third.
        const auto times = packet_times(clip);
        ASSERT_GE(times.size(), 20u) << "a picture changing 30 times a second for 2 s";
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_LT(times[i] - times[i - 1], 0.5) << "at " << times[i];
        }
    }
    painter.stop_animating();
}

}  // namespace
}  // namespace galvony::core
