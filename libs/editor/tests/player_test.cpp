// The player on clips made with ffmpeg, reporting to a sink that records what it is told.
#include "galvony/editor/player.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "clip_maker.h"
#include "data_limit.h"
#include "galvony/testing/crowded_moov.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/work_stop.h"
#include "mp4_edits.h"
#include "recording_sink.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::TempDir;
using testing::make_clip;
using testing::RecordingSink;

constexpr Duration k_frame = Duration(33'333'333);  // 30 fps

class PlayerTest : public ::testing::Test {
protected:
    // One clip for the suite: an odd width, so the player's even output size shows.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        clip_made_ =
            make_clip(*dir_ / "clip.mp4",
                      {.video = "testsrc=size=321x240:rate=30", .tones = {440}, .pixel_format = "yuv444p"}, &error);
        if (!clip_made_) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(clip_made_);
        sink_ = std::make_shared<RecordingSink>();
        auto opened = player_open(*dir_ / "clip.mp4", sink_);
        ASSERT_TRUE(opened) << opened.error().text();
        player_ = std::move(*opened);
        ASSERT_TRUE(sink_->wait_shown(1));
    }

    std::size_t shown_count() { return sink_->shown().size(); }

    static inline TempDir* dir_ = nullptr;
    static inline bool clip_made_ = false;
    std::shared_ptr<RecordingSink> sink_;
    std::unique_ptr<Player> player_;
};

TEST_F(PlayerTest, OpensAtTheFirstFrameInAnEvenSizeAndDecodesTheSound) {
    EXPECT_EQ(player_->info.width, 321u);
    EXPECT_NEAR(std::chrono::duration<double>(player_->info.duration).count(), 2.0, 0.05);
    const auto first = sink_->shown().front();
    EXPECT_EQ(first.time, Duration(0));
    // Width rounded down to even, height scaled to match and rounded down to even: 240 x 320 / 321 = 239.25.
    EXPECT_EQ(first.width, 320u);
    EXPECT_EQ(first.height, 238u);
    EXPECT_EQ(sink_->wait_waveforms(), 1);
    EXPECT_TRUE(sink_->failures().empty());
}

TEST_F(PlayerTest, SeeksForwardBackAndToTheFrameOnScreen) {
    struct Step {
        Duration target;
        Duration expected;
    } steps[] = {
        {1s, 1s},                                    // ahead: decoded forward
        {1s, 1s},                                    // the frame on screen: shown again
        {1s + k_frame, 1s + k_frame},                // one frame on
        {1s, 1s},                                    // one frame back: a seek
        {Duration(1'520'000'000), 1'500'000'000ns},  // between frames: the last one whose time has come
        {Duration(1'532'000'000), 1'500'000'000ns},  // just before a frame: still the one before
        {200ms, Duration(199'999'999)},              // far back
    };
    std::size_t count = 1;
    for (const Step& step : steps) {
        player_seek(*player_, step.target);
        auto shown = sink_->wait_shown(++count);
        ASSERT_TRUE(shown) << step.target.count();
        EXPECT_NEAR(static_cast<double>(shown->time.count()), static_cast<double>(step.expected.count()), 1e6)
            << step.target.count();
    }
}

TEST_F(PlayerTest, PlaysARangeAndReportsWhereItStopped) {
    const auto started = std::chrono::steady_clock::now();
    player_play(*player_, 500ms, 1s);
    ASSERT_EQ(sink_->wait_stopped(1), 1s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);  // paced by the clock, not decoded flat out
    const auto shown = sink_->shown();
    ASSERT_GE(shown.size(), 3u);
    for (std::size_t i = 2; i < shown.size(); ++i) {
        EXPECT_GT(shown[i].time, shown[i - 1].time);
    }
    EXPECT_NEAR(std::chrono::duration<double>(shown[1].time).count(), 0.5, 0.02);
    EXPECT_LT(shown.back().time, 1s);

    // Past the end of the clip: stopped at the clip's duration.
    player_play(*player_, 1800ms, 10s);
    ASSERT_EQ(sink_->wait_stopped(2), player_->info.duration);

    // An empty range shows the frame at its start and stops at once.
    const std::size_t before = shown_count();
    player_play(*player_, 300ms, 300ms);
    ASSERT_EQ(sink_->wait_stopped(3), 300ms);
    const auto after = sink_->shown();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_NEAR(std::chrono::duration<double>(after.back().time).count(), 0.3, 0.02);
}

// A play ended by a seek reports nothing; every range that ends by itself says which play it was.
TEST_F(PlayerTest, AStopReportNamesItsPlay) {
    player_play(*player_, 0s, 2s, 7);
    ASSERT_TRUE(sink_->wait_shown(3));
    player_seek(*player_, 500ms);
    player_play(*player_, 500ms, 700ms, 8);
    ASSERT_EQ(sink_->wait_stopped(1), 700ms);
    player_play(*player_, 1s, 1100ms, 9);
    ASSERT_EQ(sink_->wait_stopped(2), 1100ms);
    EXPECT_EQ(sink_->stopped_plays(), (std::vector<std::uint64_t>{8, 9}));
}

TEST_F(PlayerTest, PlayFromTheFrameOnScreenDoesNotShowItAgain) {
    player_seek(*player_, 1s);
    ASSERT_TRUE(sink_->wait_shown(2));
    player_play(*player_, 1s + 10ms, 1s + 100ms);
    ASSERT_TRUE(sink_->wait_stopped(1));
    const auto shown = sink_->shown();
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[2].time, shown[1].time + k_frame);
}

TEST_F(PlayerTest, PauseAndSeekStopPlayingWithoutAStopReport) {
    player_play(*player_, 0s, 2s);
    ASSERT_TRUE(sink_->wait_shown(4));
    player_pause(*player_);
    player_seek(*player_, 1500ms);
    // However long the seek takes on a busy machine, its frame is the last one shown.
    const auto settled = sink_->wait_shown_at(1500ms);
    ASSERT_TRUE(settled);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shown_count(), *settled);
    EXPECT_TRUE(sink_->stopped().empty());
}

TEST_F(PlayerTest, DroppingThePlayerWhilePlayingEndsItsThreads) {
    player_play(*player_, 0s, 2s);
    ASSERT_TRUE(sink_->wait_shown(3));
    player_.reset();  // joins the preview thread, which joins the sound output
    const std::size_t shown = shown_count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shown_count(), shown);
    EXPECT_TRUE(sink_->stopped().empty());
}

// Clips whose first picture comes after their sound starts, as other programs write them (an empty edit
// before the pictures), played with no seek first from the start, from before the first picture, and from
// later on (near enough to decode on, and far); and from the start after a seek there. The first picture is
// due from the start: it stays on screen, is not decoded and shown again. Every picture played is one of the
// range, never one from before it, and comes at its own time after the sound started, neither before it nor
// far behind.
TEST(PlayerLateFirstPicture, PicturesKeepTimeWithTheSound) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_clip(
        dir / "late.mp4",
        {.video = "testsrc2=size=320x180:rate=30", .seconds = 3.0, .tones = {440}, .video_delay = 0.5}, &error))
        << error;
    struct Case {
        const char* name;
        std::optional<Duration> seek;
        Duration from;
        Duration to;
    } cases[] = {
        {"play at once", std::nullopt, 0s, 1200ms},
        {"seek, then play", 0s, 0s, 1200ms},
        {"play from before the first picture", std::nullopt, 200ms, 1200ms},
        {"play from a little later", std::nullopt, 1s, 1700ms},
        {"play from far later", std::nullopt, 2500ms, 3200ms},
    };
    for (const Case& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        auto opened = player_open(dir / "late.mp4", sink);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
        Player& player = **opened;
        ASSERT_TRUE(sink->wait_shown(1)) << c.name;
        const Duration first = sink->shown().front().time;
        EXPECT_NEAR(std::chrono::duration<double>(first).count(), 0.5, 0.001) << c.name;
        std::size_t before = 1;
        if (c.seek) {
            player_seek(player, *c.seek);
            ASSERT_TRUE(sink->wait_shown(++before)) << c.name;
        }
        const auto played = std::chrono::steady_clock::now();
        player_play(player, c.from, c.to);
        ASSERT_EQ(sink->wait_stopped(1), c.to) << c.name;
        const auto shown = sink->shown();
        // Of the 21 pictures in the range, a busy machine shows only those it can show in time.
        ASSERT_GE(shown.size(), before + 3) << c.name;
        // A range whose first picture is not on screen yet starts once it is, with the sound; finding it
        // costs a seek and some decoding, which a busy machine takes its time over.
        const auto began = shown[before].time < c.from + k_frame / 2 ? shown[before].at : played;
        for (std::size_t i = before; i < shown.size(); ++i) {
            const Duration due = shown[i].time - c.from;
            const auto offset = std::chrono::duration_cast<Duration>(shown[i].at - began);
            EXPECT_GT(shown[i].time, first) << c.name << ": picture " << i;
            EXPECT_GT(shown[i].time + k_frame, c.from) << c.name << ": picture " << i << " is from before the range";
            EXPECT_LT(shown[i].time, c.to) << c.name << ": picture " << i;
            EXPECT_GE(offset, due) << c.name << ": picture " << i << " came before its time";
            // The player drops pictures more than two frames late, so this holds on a busy machine too.
            EXPECT_LT(offset, due + 250ms) << c.name << ": picture " << i << " came long after its time";
        }
    }
}

// An eleven-minute clip with three sound tracks, whose sound takes the player many seconds to decode, closed
// as soon as its first picture is on screen: the sound decoding stops with the player, so every player thread
// has let go of the sink soon after, and stopping is no failure. The bound leaves a busy machine room; a
// decoding that runs to the end of the clip is far above it.
TEST(PlayerClose, SoundDecodingStopsWithThePlayer) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(testing::make_long_clip(dir / "long.mp4", testing::three_track_recipe(), 66, &error)) << error;
    auto sink = std::make_shared<RecordingSink>();
    auto opened = player_open(dir / "long.mp4", sink);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(sink->wait_shown(1));
    using Clock = std::chrono::steady_clock;
    const auto closed = Clock::now();
    opened->reset();
    // Ours is the last hold on the sink once the decoding thread has gone.
    while (sink.use_count() > 1 && Clock::now() - closed < 10s) {
        std::this_thread::sleep_for(5ms);
    }
    const auto released = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    RecordProperty("sound_decoding_ended_ms", std::to_string(released.count()));
    EXPECT_EQ(sink.use_count(), 1);
    EXPECT_LT(released, 3s);
    EXPECT_TRUE(sink->failures().empty());
}

// A damaged copy of an 8 s clip, its last sound packet stamped 3 h out under a movie header of 10 h, opens in the
// editor with its sound and its waveform: the sound decoded for them holds the clip's 8 s, not the hours
// between. Allowed a gigabyte more than the process holds, a decoding that holds the hours fails.
TEST(PlayerDamagedClock, DecodesOnlyTheSoundTheClipHolds) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(
        make_clip(dir / "clip.mp4", {.video = "testsrc=size=160x90:rate=10", .seconds = 8, .tones = {1000}}, &error))
        << error;
    ASSERT_TRUE(testing::with_late_last_sound_packet(dir / "clip.mp4", 3 * 3600, 10 * 3600, dir / "late.mp4"));
    testing::DataLimit limit(1ull << 30);
    ASSERT_TRUE(limit.active());
    auto sink = std::make_shared<RecordingSink>();
    auto opened = player_open(dir / "late.mp4", sink);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(sink->wait_shown(1));
    EXPECT_EQ(sink->wait_waveforms(), 1);
    opened->reset();
    EXPECT_TRUE(sink->failures().empty()) << sink->failures().front();
}

TEST(PlayerOpen, FailuresReachTheCallerAndTheSink) {
    TempDir dir;
    galvony::testing::write_file(dir / "bad.mp4", "not a clip");
    auto sink = std::make_shared<RecordingSink>();
    auto opened = player_open(dir / "bad.mp4", sink);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text().rfind("cannot open " + (dir / "bad.mp4").string() + ": ", 0), 0u)
        << opened.error().text();
    ASSERT_EQ(sink->wait_failures(), std::vector<std::string>{opened.error().text()});
}

// Notes the preview thread's own CPU time at its first report: what the player's open cost it up to then.
class TimedSink : public RecordingSink {
public:
    void present_frame(Duration time, const FrameView& frame) override {
        note();
        RecordingSink::present_frame(time, frame);
    }
    void failed(const std::string& message) override {
        note();
        RecordingSink::failed(message);
    }
    // Read once the report has been waited for.
    Duration work() const { return work_; }

private:
    void note() {
        std::call_once(noted_, [this] { work_ = galvony::testing::thread_cpu_time(); });
    }

    std::once_flag noted_;
    Duration work_{};
};

// A million 8-byte boxes in the clip's moov (8 MB), which cost libavformat's own parse a second or two: the player
// opens the clip to its first picture, and a stop asked once the preview thread has done 50 ms of work is heard
// within a small part of what opening costs it.
TEST(PlayerOpen, AStopIsHeardWhileACrowdedClipOpens) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_clip(dir / "clip.mp4", {.tones = {440}}, &error)) << error;
    ASSERT_TRUE(galvony::testing::with_small_boxes_in_moov(dir / "clip.mp4", 1'000'000, dir / "crowded.mp4"));
    auto whole = std::make_shared<TimedSink>();
    auto opened = player_open(dir / "crowded.mp4", whole);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(whole->wait_shown(1));
    opened->reset();

    galvony::testing::StopAfterWork stop(50ms);
    auto sink = std::make_shared<TimedSink>();
    auto stopped = player_open(dir / "crowded.mp4", sink, stop.keep_going());
    ASSERT_TRUE(stop.asked()) << "the opening ended within 50 ms of work";
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "opening stopped");
    ASSERT_EQ(sink->wait_failures(), std::vector<std::string>{"opening stopped"});
    const auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_LT(sink->work() - stop.work_at_stop(), whole->work() / 4)
        << ms(sink->work() - stop.work_at_stop()) << " ms of work after the stop; opening to the first picture "
        << ms(whole->work()) << " ms";
}

}  // namespace
}  // namespace galvony::editor
