/*
 * Exercises the H.264 encoder's logic without hardware, using a fake codec whose shared log both
 * steers its behaviour and records what was sent to it. Small tests cover keyframe detection, the
 * forced-keyframe timer and the peak bitrate; the fixture then submits frames and pumps the
 * encoder, which moves finished packets into the recorder's shared store. Submitting and pumping
 * must alternate, since only a few frames may be in flight at once. The last tests put a codec
 * behind a background thread, where results and errors arrive later than the call that caused
 * them, and check what creation reports.
 */
#include "galvony/core/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "video_fakes.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using testing::CodecLog;
using testing::fake_codec_factory;
using testing::small_frame;

struct NalCase {
    const char* name;
    Bytes bytes;
    bool keyframe;
};

// The NAL type is the low five bits of the byte after a start code, whether that code has three or
// four bytes. Both 0x65 and 0x25 give 5, an IDR slice, while 0x41 and 0x01 give 1, a non-IDR
// slice. Types 6 to 9 are not slices and decide nothing. A start code at the very end has no
// header byte after it to read.
TEST(KeyframeAccessUnit, FirstSliceDecides) {
    const NalCase cases[] = {
        {"SPS, PPS, SEI, IDR slice",
         {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88},
         true},
        {"SPS, PPS, then a non-IDR slice",
         {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x41, 0x9a},
         false},
        {"access unit delimiter before an IDR slice", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x25, 0xb8}, true},
        {"first slice non-IDR, a later IDR does not count", {0, 0, 1, 0x01, 0x9a, 0, 0, 1, 0x65, 0x88}, false},
        {"parameter sets only", {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xee}, false},
        {"start code at the very end", {0x12, 0, 0, 1}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_keyframe_access_unit(c.bytes), c.keyframe) << c.name;
    }
}

// Multiplies before dividing, so whole seconds are exact: frame 120 is 2 s, while frame 1 is cut
// to 16,666,666 ns.
Duration at_60(std::uint64_t frame) { return Duration(static_cast<std::int64_t>(frame * 1'000'000'000 / 60)); }

TEST(KeyframeTimer, ForcesTwoSecondsAfterTheLastKeyframe) {
    KeyframeTimer timer(60);
    EXPECT_TRUE(timer.due(at_60(0))) << "the first frame starts the timer";
    timer.restart_at(at_60(0));
    EXPECT_FALSE(timer.due(at_60(1)));
    EXPECT_FALSE(timer.due(at_60(119))) << "119/60 s plus half a frame is still short of 2 s";
    EXPECT_TRUE(timer.due(at_60(120)));

    // A keyframe the codec made by itself at 1.5 s moves the next forced one to 3.5 s.
    timer.restart_at(1500ms);
    // Frame 209 is at 3.4833 s, which is 1.9833 s after the keyframe; half a frame more gives
    // 1.9917 s, still too short. Frame 210 is at exactly 3.5 s.
    EXPECT_FALSE(timer.due(at_60(209)));
    EXPECT_TRUE(timer.due(at_60(210)));

    // An older keyframe time never moves the timer back.
    timer.restart_at(1s);
    EXPECT_EQ(timer.last_key(), std::optional<Duration>(1500ms));
}

// One and a half times 4,000,000,000 is 6,000,000,000, which does not fit in 32 bits, so the
// result stops at the largest value instead of wrapping around.
TEST(PeakBitrate, IsOneAndAHalfTimesTheMeanSaturated) {
    EXPECT_EQ(peak_bitrate(16'875'000), 25'312'500u);
    EXPECT_EQ(peak_bitrate(4'000'000'000u), 4'294'967'295u);
}

// The log is shared with the fake codec, so a test can change the codec's behaviour after the
// encoder exists and read back the frames sent. It is built by its member initialiser, before the
// constructor body passes it to the factory.
class EncoderWithFakeCodec : public ::testing::Test {
protected:
    EncoderWithFakeCodec() {
        auto created = h264_encoder_create({16, 16, 60, 4'000'000}, fake_codec_factory(log));
        EXPECT_TRUE(created);
        encoder.emplace(std::move(*created));
    }

    // Has three outcomes: an error, false when the frame was not taken, and true when it was.
    // ASSERT_TRUE(submit(...)) only rules out the error; a test that cares about acceptance has to
    // dereference the result.
    Result<bool> submit(Duration time) {
        const CapturedFrame frame = small_frame(0);
        return encoder->submit(time, *converter, frame);
    }

    std::shared_ptr<CodecLog> log = std::make_shared<CodecLog>();
    std::optional<H264Encoder> encoder;
    std::optional<VideoConverter> converter{VideoConverter::create(16, 16, 60).value()};
    RecorderShared shared{std::chrono::seconds(30)};
};

TEST_F(EncoderWithFakeCodec, ForcesTheFirstFrameAndEveryTwoSeconds) {
    for (std::uint64_t frame = 0; frame <= 240; ++frame) {
        ASSERT_TRUE(submit(at_60(frame)));
        // Without a pump after each frame the limit of four in flight would be reached, and the
        // fifth frame would be refused.
        ASSERT_TRUE(encoder_pump(*encoder, shared));
    }
    std::vector<std::int64_t> forced;
    for (const auto& sent : log->sent) {
        if (sent.keyframe) {
            forced.push_back(sent.pts);
        }
    }
    // Sent timestamps count units of 100 ns, so 20,000,000 is 2 s, or frame 120 at 60 frames per
    // second.
    EXPECT_EQ(forced, (std::vector<std::int64_t>{0, 20'000'000, 40'000'000}));
}

TEST_F(EncoderWithFakeCodec, ARefusedFrameDoesNotMoveTheTimer) {
    // The codec turns down one frame. The demand for a keyframe must survive that and pass to the
    // next frame, or the stream would begin with a picture that cannot be decoded alone.
    log->refuse = 1;
    auto first = submit(0ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(encoder->last_key(), std::nullopt);
    ASSERT_TRUE(submit(16ms));
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_TRUE(log->sent[0].keyframe);
    EXPECT_EQ(encoder->last_key(), std::optional<Duration>(16ms));
}

TEST_F(EncoderWithFakeCodec, AKeyframeTheCodecMadeRestartsTheInterval) {
    // 15,000,000 is 1.5 s, the time of frame 90. The log marks only requested keyframes, so this
    // one is missing from the forced list, and the next request moves from 2 s to 3.5 s, frame
    // 210.
    log->own_keyframes = {15'000'000};
    for (std::uint64_t frame = 0; frame <= 215; ++frame) {
        ASSERT_TRUE(submit(at_60(frame)));
        ASSERT_TRUE(encoder_pump(*encoder, shared));
    }
    std::vector<std::int64_t> forced;
    for (const auto& sent : log->sent) {
        if (sent.keyframe) {
            forced.push_back(sent.pts);
        }
    }
    EXPECT_EQ(forced, (std::vector<std::int64_t>{0, 35'000'000}));
}

TEST_F(EncoderWithFakeCodec, PumpStoresSamplesAndTheParameterSets) {
    ASSERT_TRUE(submit(0ms));
    ASSERT_TRUE(submit(16ms));
    EXPECT_EQ(encoder->in_flight(), 2u);
    ASSERT_TRUE(encoder_pump(*encoder, shared));
    EXPECT_EQ(encoder->in_flight(), 0u);

    // Copies the configuration out, so the lock is released at the end of the statement; the store
    // below stays locked until the test ends.
    const auto codec = *shared.codec.lock();
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->sps, (Bytes{0x67, 0x64, 0x00, 0x28}));
    EXPECT_EQ(codec->pps, (Bytes{0x68, 0xee, 0x3c, 0x80}));
    auto store = shared.replay.lock();
    ASSERT_EQ(store->video.size(), 2u);
    EXPECT_TRUE(store->video[0].keyframe);
    EXPECT_EQ(store->video[1].time, 16ms);
    EXPECT_FALSE(store->video[1].keyframe);
}

TEST_F(EncoderWithFakeCodec, NoMoreThanFourFramesInFlight) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(*submit(Duration(i * 16ms)));
    }
    auto fifth = submit(64ms);
    ASSERT_TRUE(fifth);
    EXPECT_FALSE(*fifth);
    ASSERT_TRUE(encoder_pump(*encoder, shared));
    EXPECT_TRUE(*submit(64ms));
}

TEST_F(EncoderWithFakeCodec, FinishThrowsAwayWhatIsStillComing) {
    // The codec keeps its packets back, so the pump finds nothing to store. finish() then drops
    // them, which is why both the store and the parameter sets are still empty afterwards.
    log->hold_output = true;
    ASSERT_TRUE(submit(0ms));
    ASSERT_TRUE(submit(16ms));
    ASSERT_TRUE(encoder_pump(*encoder, shared));
    encoder->finish();
    EXPECT_TRUE(log->ended);
    EXPECT_TRUE(shared.replay.lock()->video.empty());
    EXPECT_FALSE(*shared.codec.lock());
    EXPECT_FALSE(*submit(32ms)) << "a finished encoder takes nothing";
}

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::unique_ptr<AVFrame, FrameDeleter> nv12_picture() {
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 16;
    frame->height = 16;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    return frame;
}

// Waits (a little) for the background thread: the result of receive() once it is no longer Later.
Result<CodecBackend::Receive> receive_soon(CodecBackend& codec, EncodedPacket& packet) {
    for (int i = 0; i < 2000; ++i) {
        auto received = codec.receive(packet);
        if (!received || *received != CodecBackend::Receive::Later) {
            return received;
        }
        std::this_thread::sleep_for(1ms);
    }
    return CodecBackend::Receive::Later;
}

TEST(BackgroundCodec, EncodesOnItsOwnThreadInOrder) {
    auto log = std::make_shared<CodecLog>();
    auto codec = encode_in_background(std::make_unique<testing::FakeCodec>(log, nullptr));
    auto picture = nv12_picture();
    for (std::int64_t pts = 0; pts < 3; ++pts) {
        Result<bool> sent = false;
        // Repeats only while the frame is refused; an error or an accepted frame ends the loop,
        // and the assertion below tells them apart.
        for (int i = 0; i < 2000 && sent && !*sent; ++i) {  // a few pictures wait at most; more are refused
            sent = codec->send(picture.get(), pts, pts == 0);
            if (sent && !*sent) {
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(sent && *sent);
    }
    for (std::int64_t pts = 0; pts < 3; ++pts) {
        EncodedPacket packet;
        auto received = receive_soon(*codec, packet);
        ASSERT_TRUE(received);
        ASSERT_EQ(*received, CodecBackend::Receive::Packet);
        EXPECT_EQ(packet.pts, pts);
        EXPECT_EQ(is_keyframe_access_unit(packet.data), pts == 0);
    }
    codec->end_of_stream();
    EncodedPacket packet;
    auto ended = receive_soon(*codec, packet);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, CodecBackend::Receive::Ended);
    EXPECT_FALSE(*codec->send(picture.get(), 9, false)) << "nothing is taken after the end";
}

TEST(BackgroundCodec, ACodecFailureComesBackToTheCaller) {
    // Fails in send(), which the wrapper runs on its own thread. The caller's first send therefore
    // still succeeds, and the error only appears at a later receive.
    class Broken final : public CodecBackend {
    public:
        std::string name() const override { return "broken"; }
        bool can_force_keyframes() const override { return true; }
        Result<bool> send(AVFrame*, std::int64_t, bool) override { return ErrorReport("device lost"); }
        Result<Receive> receive(EncodedPacket&) override { return Receive::Later; }
        void end_of_stream() override {}
    };
    auto codec = encode_in_background(std::make_unique<Broken>());
    auto picture = nv12_picture();
    ASSERT_TRUE(*codec->send(picture.get(), 0, true));
    EncodedPacket packet;
    auto received = receive_soon(*codec, packet);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().text(), "device lost");
    // The failure sticks: a later send reports the same error rather than taking the picture.
    auto again = codec->send(picture.get(), 1, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "device lost");
}

TEST(EncoderCreate, WarnsOnceWhenTheCodecCannotForceKeyframes) {
    auto log = std::make_shared<CodecLog>();
    log->can_force = false;
    ::testing::internal::CaptureStderr();
    // The warning is written during creation, so the capture has to surround this call. Comparing
    // the whole captured text also proves that the line appears once and with nothing else.
    auto encoder = h264_encoder_create({16, 16, 30, 4'000'000}, fake_codec_factory(log));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(err, "galvony: encoder cannot force keyframes; static scenes get long GOPs\n");
}

TEST(EncoderCreate, PassesTheCodecsErrorOn) {
    CodecFactory failing = [](const EncoderSettings&) -> Result<std::unique_ptr<CodecBackend>> {
        return ErrorReport("no hardware H.264 encoder found");
    };
    // The factory's message must reach the caller word for word, with no prefix added by the
    // encoder.
    auto encoder = h264_encoder_create({16, 16, 30, 4'000'000}, failing);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().text(), "no hardware H.264 encoder found");
}

}  // namespace
}  // namespace galvony::core
