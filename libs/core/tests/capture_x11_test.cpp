/*
 * Exercises screen recording end to end on a private X server: a test draws with the painter, lets
 * a recorder run for a fixed time, then inspects the replay store or the frame counter. Packets
 * and frame counts are read under the recorder's own locks while it is still running, since the
 * recorder may be dropped straight afterwards. Where packet times are not enough, the packets are
 * written out as one stream and handed to ffprobe or ffmpeg. The last two tests check sizing and
 * errors at creation, so they need no recording time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "galvony/core/recorder.h"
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

// Also the expected capture size for windows that are sized to their monitor, so the server and
// those expectations change together.
constexpr int k_screen_width = 640;
constexpr int k_screen_height = 360;

using XEnvironment = testing::PrivateXEnvironment<k_screen_width, k_screen_height>;

// Registration has to happen during static initialisation, before the tests run; the variable
// exists only for that side effect. GoogleTest owns the environment and deletes it.
[[maybe_unused]] const auto* const k_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

class X11Recording : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so bodies can use the
    // painter without checking it.
    void SetUp() override {
        if (!XEnvironment::server) {
            GTEST_SKIP() << "needs the test world's X server (run under scripts/test-env)";
        }
        ASSERT_TRUE(XEnvironment::server->ok()) << "Xvfb did not start";
        painter.emplace();
    }

    // Sound is off for both sources, so these tests concern the picture alone and want no sound
    // server.
    RecorderConfig config(CaptureTarget target, std::uint32_t fps = 30) {
        RecorderConfig config;
        config.target = target;
        config.fps = fps;
        config.capture_system_audio = false;
        config.capture_microphone = false;
        return config;
    }

    // Records for the given time and hands back the store's video and the counters.
    std::shared_ptr<Recorder> start(const RecorderConfig& wanted) {
        auto recorder = recorder_start(wanted);
        // ASSERT macros cannot be used in a function that returns a value, so a failed start is
        // recorded here and comes back as null; the caller must stop on null itself.
        EXPECT_TRUE(recorder) << (recorder ? "" : recorder.error().text());
        return recorder ? *recorder : nullptr;
    }

    // The vector is built before the lock is released, so the recording threads cannot change the
    // store halfway through the copy.
    static std::vector<VideoSample> samples(const Recorder& recorder) {
        auto store = recorder.shared()->replay.lock();
        return {store->video.begin(), store->video.end()};
    }

    // The samples as one Annex-B stream that ffprobe and ffmpeg can read.
    std::filesystem::path write_stream(const std::vector<VideoSample>& video) {
        const auto path = temp / "video.h264";
        // The stream is closed on return, which flushes it before another process opens the path.
        // The name is fixed, so a second call in one test overwrites the first.
        std::ofstream out(path, std::ios::binary);
        for (const auto& sample : video) {
            out.write(reinterpret_cast<const char*>(sample.data->data()),
                      static_cast<std::streamsize>(sample.data->size()));
        }
        return path;
    }

    // Naming the h264 demuxer spares ffprobe from guessing at a raw stream. Values come back as
    // key=value lines in ffprobe's own order, not the order asked for.
    static std::string probe(const std::filesystem::path& stream, const std::string& entries) {
        auto result = run_process({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                                   entries, "-of", "default=nw=1", stream.string()});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out;
    }

    // Linux keeps 15 characters of a thread's name and ends comm with a newline, hence the
    // stripping here and the cut-off "galvony-recorde" that callers look for.
    static std::vector<std::string> thread_names() {
        std::vector<std::string> names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name = galvony::testing::read_file(task.path() / "comm");
            while (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            names.push_back(name);
        }
        return names;
    }

    // The slot is empty until a first frame arrives, which counts as 0.
    static std::uint64_t frames_captured(const Recorder& recorder) {
        auto slot = recorder.shared()->frame_slot.lock();
        return *slot ? (*slot)->counter() : 0;
    }

    // Optional because it can only be made once SetUp knows the server is up.
    std::optional<Painter> painter;
    TempDir temp;
};

TEST_F(X11Recording, AMovingScreenIsRecordedAtTheFrameRate) {
    const xcb_window_t window = painter->create_window(0, 0, k_screen_width, k_screen_height);
    painter->animate(window);
    auto recorder = start(config(CaptureTarget::desktop(), 30));
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->width(), 640u);
    EXPECT_EQ(recorder->height(), 360u);
    std::this_thread::sleep_for(6s);
    const auto video = samples(*recorder);
    const std::uint64_t submitted = recorder->stats().submitted.load();
    recorder.reset();
    painter->stop_animating();

    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().keyframe);
    // The store drops what comes before its first keyframe: every frame the encoder took is there (the
    // last may still have been on its way), so the very first packet was a keyframe.
    EXPECT_GE(video.size() + 1, submitted);

    Duration last_key = video.front().time;
    std::size_t in_middle = 0;
    for (const auto& sample : video) {
        // Two seconds between keyframes plus one frame at 30 fps, 33.3 ms rounded up.
        EXPECT_LE(sample.time - last_key, 2s + 34ms);
        if (sample.keyframe) {
            last_key = sample.time;
        }
        in_middle += sample.time >= 1s && sample.time < 5s;
    }
    // A slot may be missed on a busy machine, never filled twice.
    EXPECT_GE(in_middle, 100u) << "about 30 packets a second";
    // Four seconds at 30 fps are 120 slots; one more is allowed for where the window's edges fall.
    EXPECT_LE(in_middle, 121u);

    const auto stream = write_stream(video);
    EXPECT_EQ(probe(stream, "stream=width,height,profile"), "profile=High\nwidth=640\nheight=360\n");
}

TEST_F(X11Recording, AStaticScreenCostsAboutOnePacketASecond) {
    const xcb_window_t window = painter->create_window(0, 0, k_screen_width, k_screen_height);
    painter->fill(window, 0x336699);
    auto recorder = start(config(CaptureTarget::desktop(), 30));
    ASSERT_TRUE(recorder);
    std::this_thread::sleep_for(4500ms);
    const auto names = thread_names();
    // The codec's own threads start from the video thread and carry its name too.
    EXPECT_GE(std::count(names.begin(), names.end(), "galvony-recorde"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "galvony-capture"), 1);
    const auto video = samples(*recorder);
    EXPECT_EQ(frames_captured(*recorder), 1u) << "nothing changed, so nothing was grabbed again";
    recorder.reset();

    // A repeat a second after the last packet, or sooner when a keyframe is due; stamped when it goes out,
    // so a busy machine may make one late.
    ASSERT_GE(video.size(), 4u);
    // Packets near 0, 1, 2, 3 and 4 s make five in 4.5 s, give or take one. Index 2 is thus the
    // one near 2 s, where the next keyframe is due.
    EXPECT_LE(video.size(), 6u);
    for (std::size_t i = 1; i < video.size(); ++i) {
        EXPECT_LE(video[i].time - video[i - 1].time, 1500ms) << i;
    }
    EXPECT_TRUE(video[0].keyframe);
    EXPECT_TRUE(video[2].keyframe) << "a keyframe every two seconds even with nothing moving";
}

TEST_F(X11Recording, ADestroyedWindowSetsItemClosed) {
    const xcb_window_t window = painter->create_window(10, 10, 320, 240);
    painter->fill(window, 0xffffff);
    auto recorder = start(config(CaptureTarget::window_of(window)));
    ASSERT_TRUE(recorder);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(recorder->item_closed()->load());
    painter->destroy(window);
    // Polls for at least 2 s (100 times 20 ms) but leaves as soon as the flag is set.
    for (int i = 0; i < 100 && !recorder->item_closed()->load(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(recorder->item_closed()->load());
    EXPECT_FALSE(recorder->video_finished()) << "ending is the lifecycle's decision";
}

TEST_F(X11Recording, AMinimisedWindowAddsNoFrames) {
    const xcb_window_t window = painter->create_window(10, 10, 320, 240);
    painter->animate(window);
    auto recorder = start(config(CaptureTarget::window_of(window)));
    ASSERT_TRUE(recorder);
    std::this_thread::sleep_for(500ms);
    const auto while_shown = frames_captured(*recorder);
    // Proves frames were flowing, without which the standstill below would mean nothing. Half a
    // second offers about 15 slots.
    EXPECT_GT(while_shown, 5u);

    painter->minimise(window);
    std::this_thread::sleep_for(200ms);  // a grab already under way may still land
    const auto minimised = frames_captured(*recorder);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(frames_captured(*recorder), minimised);

    painter->restore(window);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(frames_captured(*recorder), minimised + 5);
    painter->stop_animating();
    EXPECT_FALSE(recorder->item_closed()->load());
}

TEST_F(X11Recording, AShrunkenWindowIsLetterboxed) {
    const xcb_window_t window = painter->create_window(10, 10, 320, 240);
    painter->fill(window, 0xffffff);
    auto recorder = start(config(CaptureTarget::window_of(window)));
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->width(), 320u);
    EXPECT_EQ(recorder->height(), 240u);
    std::this_thread::sleep_for(500ms);
    painter->resize(window, 160, 240);
    painter->fill(window, 0xffffff);
    std::this_thread::sleep_for(1500ms);
    const auto video = samples(*recorder);
    recorder.reset();

    // The last picture's luma: white content 160 wide in the middle, black bars of 80 on each side.
    const auto stream = write_stream(video);
    const auto raw = temp / "last.yuv";
    // The reverse filter puts the last picture first, so taking one frame yields the final one.
    auto decoded = run_process({"ffmpeg", "-v", "error", "-f", "h264", "-i", stream.string(), "-vf", "reverse",
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const std::string picture = galvony::testing::read_file(raw);
    ASSERT_EQ(picture.size(), 320u * 240 * 3 / 2);
    // The luma plane comes first in yuv420p, one byte a pixel, 320 to a row. Without the cast a
    // signed char would turn bright values negative.
    auto luma = [&](int x, int y) { return static_cast<unsigned char>(picture[y * 320 + x]); };
    // The content spans x 80 to 239; the columns tested here and below stay at least 9 pixels from
    // those edges, where scaling or compression may blur the step.
    for (const int x : {2, 60, 260, 317}) {
        EXPECT_LE(luma(x, 120), 24) << x;
    }
    for (const int x : {90, 160, 230}) {
        EXPECT_GE(luma(x, 120), 225) << x;
    }
}

TEST_F(X11Recording, SmallAndMinimisedWindowsAreSizedToTheirMonitor) {
    struct Case {
        const char* name;
        int width, height;
        bool minimised;
        CaptureSize size;
    };
    // Width and height fall below 128 in separate rows, so each limit is shown to be enough alone.
    const Case cases[] = {
        {"an ordinary window keeps its size", 320, 240, false, {320, 240}},
        {"narrower than 128", 100, 300, false, {k_screen_width, k_screen_height}},
        {"lower than 128", 300, 100, false, {k_screen_width, k_screen_height}},
        {"minimised", 320, 240, true, {k_screen_width, k_screen_height}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t window = painter->create_window(20, 20, c.width, c.height);
        if (c.minimised) {
            painter->minimise(window);
        }
        auto capture =
            capture_create(CaptureTarget::window_of(window), false, 30, std::make_shared<std::atomic<bool>>(false));
        ASSERT_TRUE(capture) << capture.error().text();
        EXPECT_EQ((*capture)->size(), c.size);
        (*capture)->close();
        // Removed so that it does not linger on the shared display during the next case.
        painter->destroy(window);
    }
}

TEST_F(X11Recording, AWindowThatDoesNotExistIsNamedInTheError) {
    const xcb_window_t missing = painter->unused_id();
    auto recorder = recorder_start(config(CaptureTarget::window_of(missing)));
    ASSERT_FALSE(recorder);
    char expected[64];
    std::snprintf(expected, sizeof expected, "window 0x%x does not exist", missing);
    EXPECT_EQ(recorder.error().text(), expected);

    // Zero must be refused like any other missing window, not taken to mean the whole desktop.
    auto zero = recorder_start(config(CaptureTarget::window_of(0)));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "window 0x0 does not exist");
}

}  // namespace
}  // namespace galvony::core
