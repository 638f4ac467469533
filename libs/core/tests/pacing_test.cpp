/*
 * Checks the frame pacing arithmetic first, then the loop that sends frames on that grid. The
 * first three tests compare plain functions with fixed numbers. The others call `run()`, which
 * scripts frame arrivals on a fake clock, drives the loop into a fake codec and leaves the outcome
 * in `log`, `stats`, `capture` and `item_closed` for the assertions. Times on the clock and in the
 * codec log are in 100 ns units, 10,000 to a millisecond.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "galvony/core/video_thread.h"
#include "video_fakes.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using testing::CodecLog;
using testing::fake_codec_factory;
using testing::FakeClock;
using testing::ms_to_100ns;
using testing::ScriptedCapture;

struct SizeCase {
    CaptureSize capture;
    std::optional<std::uint32_t> height;
    OutputSize output;
};

TEST(OutputSize, ScalesDownOnlyAndKeepsEvenSides) {
    // The width follows the height and is rounded down to an even number: 1366 * 720 / 768 =
    // 1280.6 gives 1280. A target above the capture height changes nothing, and a 1x1 capture is
    // raised to 2x2, because rounding down alone would give 0.
    const SizeCase cases[] = {
        {{2560, 1440}, 1080, {1920, 1080}},       {{2560, 1440}, 1440, {2560, 1440}},
        {{2560, 1440}, 2160, {2560, 1440}},       {{1366, 768}, 720, {1280, 720}},
        {{1001, 601}, std::nullopt, {1000, 600}}, {{1, 1}, std::nullopt, {2, 2}},
        {{1920, 1080}, 144, {256, 144}},          {{3, 3}, std::nullopt, {2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_size(c.capture, c.height), c.output)
            << c.capture.width << "x" << c.capture.height << " to " << c.height.value_or(0);
    }
}

struct BitrateCase {
    OutputSize size;
    std::uint32_t fps;
    std::uint32_t reference;
    std::uint32_t bitrate;
};

TEST(VideoBitrate, ScalesWithThePixelRateWithinItsLimits) {
    // The reference is the rate for 2560x1440 at 60 fps. 1920x1080 at 60 has 0.5625 of that pixel
    // rate, so 30,000,000 becomes 16,875,000. 1280x720 at 30 would get 3,750,000 and is lifted to
    // 4,000,000. The last row works out at 18,000,000,000, more than 32 bits hold, so the upper
    // limit has to apply before the result is narrowed.
    const BitrateCase cases[] = {
        {{1920, 1080}, 60, 30'000'000, 16'875'000},      {{1280, 720}, 30, 30'000'000, 4'000'000},
        {{2560, 1440}, 60, 30'000'000, 30'000'000},      {{2560, 1440}, 120, 30'000'000, 60'000'000},
        {{3840, 2160}, 120, 30'000'000, 80'000'000},     {{2, 2}, 30, 30'000'000, 4'000'000},
        {{3840, 2160}, 120, 4'000'000'000u, 80'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video_bitrate(c.reference, c.size, c.fps), c.bitrate) << c.size.width << "x" << c.size.height;
    }
}

TEST(FrameGrid, RoundsToTheNearestSlotHalvesUp) {
    // A slot at 60 fps lasts 16,666,666.67 ns and half of it 8,333,333.33 ns, so these two
    // neighbouring values fall on either side of the boundary.
    EXPECT_EQ(grid_index(Duration(8'333'333), 60), 0u);
    EXPECT_EQ(grid_index(Duration(8'333'334), 60), 1u);
    EXPECT_EQ(grid_index(Duration(50'000'000), 10), 1u) << "exactly half a slot rounds up";
    // A time before the start goes to slot 0 instead of wrapping to a huge index.
    EXPECT_EQ(grid_index(Duration(-5), 60), 0u);
    EXPECT_EQ(grid_time(119, 60), Duration(1'983'333'333));
    // The middle lies between a slot and the next one: 60.5 / 60 s.
    EXPECT_EQ(slot_middle(60, 60), Duration(1'008'333'333));
    // Two days in, the products still fit.
    EXPECT_EQ(grid_index(grid_time(172'800ull * 120, 120), 120), 172'800ull * 120);
}

// Runs the pacing loop on scripted time: frames arrive at the given milliseconds, the recorder stops at
// `end_ms`. The time base is 0, so raw clock ticks are times since start.
class PacingLoop : public ::testing::Test {
protected:
    // A failed ASSERT in here returns from `run()` only, and the calling test carries on. That is
    // why tests assert the size of `log->sent` before they index it.
    void run(std::deque<double> arrivals_ms, double end_ms, std::uint32_t fps, bool window = false,
             bool exists = true) {
        std::deque<std::int64_t> arrivals;
        for (const double ms : arrivals_ms) {
            arrivals.push_back(ms_to_100ns(ms));
        }
        capture.emplace(clock, shared, std::move(arrivals), ms_to_100ns(end_ms));
        capture->exists = exists;
        auto encoder = h264_encoder_create({16, 16, fps, 4'000'000}, fake_codec_factory(log, &clock));
        ASSERT_TRUE(encoder);
        auto converter = VideoConverter::create(16, 16, fps);
        ASSERT_TRUE(converter);
        // The parts point at locals of this function, which is enough because the loop has
        // returned before they go. The log is shared with the codec factory and outlives the
        // encoder.
        VideoLoopParts parts{&*capture, &*converter, &*encoder, RecorderClock{&clock, 0}, fps, window};
        auto result = run_video_loop(parts, shared, item_closed, &stats);
        ASSERT_TRUE(result) << result.error().text();
    }

    double sent_at_ms(std::size_t i) const { return log->sent.at(i).at_100ns / 10'000.0; }
    double pts_ms(std::size_t i) const { return log->sent.at(i).pts / 10'000.0; }

    FakeClock clock;
    RecorderShared shared{std::chrono::seconds(30)};
    ItemClosedFlag item_closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CodecLog> log = std::make_shared<CodecLog>();
    std::optional<ScriptedCapture> capture;
    VideoStats stats;
};

TEST_F(PacingLoop, FramesTwoMillisecondsApartGetDistinctSlotsHalfAFrameApart) {
    // Both frames are nearest to slot 60 (1002 ms is slot 60.12). The second finds it taken and
    // moves to slot 61, at 1016.67 ms, and is held back until 1008.33 ms.
    run({1000, 1002}, 1100, 60);
    ASSERT_EQ(log->sent.size(), 2u);
    EXPECT_EQ(log->sent[0].pts, 10'000'000);  // slot 60
    EXPECT_EQ(log->sent[1].pts, 10'166'666);  // slot 61
    EXPECT_GE(log->sent[1].at_100ns, 10'083'333) << "not before the middle of slot 60 and 61";
}

TEST_F(PacingLoop, ANewFrameIsStampedWithItsCaptureTime) {
    run({100, 734}, 800, 30);
    ASSERT_EQ(log->sent.size(), 2u);
    EXPECT_DOUBLE_EQ(pts_ms(0), 100.0);
    EXPECT_NEAR(pts_ms(1), 733.33, 0.01);  // slot 22 is nearest to 734 ms
}

TEST_F(PacingLoop, AStaticScreenIsSentAgainOnceASecondWithKeyframesEveryTwo) {
    // Sends fall near 100, 1100, and so on to 9100 ms: one new frame and nine repeats. The next
    // would be due at 10,100 ms, after the end.
    run({100}, 10'050, 30);
    ASSERT_EQ(log->sent.size(), 10u);
    EXPECT_EQ(stats.submitted.load(), 10u);
    EXPECT_EQ(stats.repeated.load(), 9u);
    EXPECT_EQ(stats.captured.load(), 1u);
    for (std::size_t i = 1; i < log->sent.size(); ++i) {
        // The tolerances are one slot (33.3 ms) for the spacing and half a slot (16.7 ms) for the
        // rounding to the grid.
        EXPECT_NEAR(sent_at_ms(i) - sent_at_ms(i - 1), 1000, 34) << i;
        EXPECT_NEAR(pts_ms(i), sent_at_ms(i), 17) << "a repeat takes the slot nearest to now";
        EXPECT_EQ(log->sent[i].keyframe, i % 2 == 0) << i;
    }
}

TEST_F(PacingLoop, RepeatsEarlyWhenAKeyframeIsDue) {
    // Keyframe at 0.1 s, a plain repeat at 1.1 s, a new frame at 1.6 s; the next keyframe is due at 2.1 s,
    // only half a second after that frame.
    run({100, 1600}, 2500, 30);
    // Counted from the frame at 1.6 s, a plain repeat would wait until 2.6 s, after the end, so
    // the fourth send can only come from the keyframe deadline.
    ASSERT_EQ(log->sent.size(), 4u);
    EXPECT_NEAR(sent_at_ms(1), 1100, 1);
    EXPECT_FALSE(log->sent[2].keyframe);
    EXPECT_NEAR(sent_at_ms(3), 2100, 1);
    EXPECT_TRUE(log->sent[3].keyframe);
    EXPECT_EQ(stats.repeated.load(), 2u);
}

TEST_F(PacingLoop, FramesFasterThanTheRateAreThinnedToOneASlot) {
    std::deque<double> arrivals;
    for (double ms = 100; ms < 1100; ms += 4) {  // 250 frames a second into a 30 fps grid
        arrivals.push_back(ms);
    }
    run(arrivals, 1100, 30);
    // One second of frames fills about one second of slots (the last frame goes out after the end).
    EXPECT_GE(log->sent.size(), 30u);
    // 1000 ms of arrivals span 30 slots; the few extra leave room for the frames at both ends.
    EXPECT_LE(log->sent.size(), 33u);
    for (std::size_t i = 1; i < log->sent.size(); ++i) {
        EXPECT_NEAR(pts_ms(i) - pts_ms(i - 1), 33.3, 0.5) << i;
        EXPECT_GE(sent_at_ms(i) - sent_at_ms(i - 1), 16.6) << "never sooner than half a slot apart";
    }
}

TEST_F(PacingLoop, WaitsInOneSecondStepsBeforeTheFirstFrame) {
    run({3500}, 3600, 30);
    ASSERT_GE(capture->timeouts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The waits start at 0, 1, 2 and 3 s. The fourth also asks for a full second, though the
        // frame at 3.5 s ends it early.
        EXPECT_EQ(capture->timeouts[i], Duration(1s)) << i;
    }
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_DOUBLE_EQ(pts_ms(0), 3500.0);
}

TEST_F(PacingLoop, ABusyEncoderIsAskedAgainTwoMillisecondsLater) {
    // Has to be set before `run()`, which hands this log to the codec.
    log->refuse = 3;
    run({100}, 200, 30);
    ASSERT_EQ(log->sent.size(), 1u);
    // Three refusals at 2 ms each move the send from 100 to 106 ms.
    EXPECT_NEAR(sent_at_ms(0), 106, 0.01);
    EXPECT_DOUBLE_EQ(pts_ms(0), 100.0) << "the frame keeps its own slot";
    EXPECT_TRUE(log->sent[0].keyframe) << "refused tries did not use up the forced keyframe";
}

TEST_F(PacingLoop, AVanishedWindowSetsItemClosedAndTheLoopGoesOn) {
    // Two frames, so that a loop which stopped on finding the window gone would send fewer.
    run({100, 200}, 300, 30, true, false);
    EXPECT_TRUE(item_closed->load());
    EXPECT_EQ(log->sent.size(), 2u);
}

TEST_F(PacingLoop, TheDesktopNeverSetsItemClosed) {
    // The capture target is just as absent as in the test above; only the `window` argument
    // differs.
    run({100}, 300, 30, false, false);
    EXPECT_FALSE(item_closed->load());
}

}  // namespace
}  // namespace galvony::core
