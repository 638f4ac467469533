/*
 * Drives recorder_start and the recorder it returns with a fake capture, codec and sound thread,
 * so neither a display nor a sound server is touched. Each test takes a RecorderEnv from the
 * fixture, replaces the parts it wants to slow down or break, starts a recorder and checks the
 * start's result, its threads or its replay store. The fakes run on the recorder's own threads and
 * report back through the fixture's fields, so whatever the sound thread writes is guarded by a
 * mutex or read after that thread has been joined. A separate table test covers how the switches
 * and call apps select the audio sources.
 */
#include "galvony/core/recorder.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "video_fakes.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using testing::CodecLog;
using testing::fake_codec_factory;

// One row of the table: the two switches and the call apps go in, the expected sources come out.
// Vectors are compared element by element, so the order of the sources counts too.
struct SourceCase {
    bool system, microphone;
    std::vector<std::string> call_apps;
    std::vector<AudioSource> sources;
};

// The call follows the system sound switch, not the microphone's: with Discord listed but system
// sound off, the third row expects the microphone alone, while the fourth, with only the
// microphone off, still expects the call.
TEST(SelectAudioSources, FollowsTheSwitchesAndTheCallApps) {
    const std::vector<std::string> discord = {"Discord"};
    const SourceCase cases[] = {
        {true, true, discord, {AudioSource::System, AudioSource::Microphone, AudioSource::Call}},
        {true, true, {}, {AudioSource::System, AudioSource::Microphone}},
        {false, true, discord, {AudioSource::Microphone}},
        {true, false, discord, {AudioSource::System, AudioSource::Call}},
        {false, false, discord, {}},
    };
    for (const auto& c : cases) {
        RecorderConfig config;
        config.capture_system_audio = c.system;
        config.capture_microphone = c.microphone;
        config.call_apps = c.call_apps;
        EXPECT_EQ(select_audio_sources(config), c.sources) << c.system << c.microphone << c.call_apps.size();
    }
}

std::string current_thread_name() {
    // Linux thread names take at most 16 bytes with their terminator, so 32 are enough; the zeros
    // make the result an empty string should the call fail.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A real frame slot on the real clock that only ever holds what the test stores.
class IdleCapture final : public Capture {
public:
    CaptureSize size() const override { return {64, 36}; }
    const std::shared_ptr<FrameSlot>& frame_slot() const override { return slot_; }
    bool wait_frame(std::uint64_t last_generation, Duration timeout) override {
        return capture_wait_frame(*slot_, last_generation, timeout);
    }
    bool target_exists() override { return true; }
    void close() override { slot_->clear(); }

private:
    std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
};

// The callbacks made by env() hold `this`, so a recorder must be gone before the fixture is. The
// tests ensure this by keeping it in a local variable of the test body.
class RecorderWithFakes : public ::testing::Test {
protected:
    RecorderEnv env() {
        RecorderEnv env;
        env.capture = [this](const CaptureTarget&, bool, std::uint32_t,
                             ItemClosedFlag) -> Result<std::unique_ptr<Capture>> {
            video_thread_name = current_thread_name();
            // Read when the capture is opened, not when env() is called, so a test may set the
            // error or with_frame after it has taken its env.
            if (capture_error) {
                return *capture_error;
            }
            auto capture = std::make_unique<IdleCapture>();
            if (with_frame) {
                // The single frame is stamped with the current time on the system clock. Without
                // it the slot stays empty and the video loop has nothing to encode.
                capture->frame_slot()->store(testing::small_frame(system_clock().now_100ns()));
            }
            return std::unique_ptr<Capture>(std::move(capture));
        };
        env.codec = fake_codec_factory(log);
        // As the real one, the sound thread runs until it is stopped.
        env.sound = [this](const std::vector<AudioSource>& sources, const std::vector<std::string>&,
                           RecorderShared& shared, SoundStart& start) -> Result<void> {
            start.begin();
            {
                // The test body may read these fields while this thread runs, so they change
                // together under the fixture's mutex.
                std::lock_guard<std::mutex> guard(mutex);
                sound_sources = sources;
                sound_thread_name = current_thread_name();
                ++sound_runs;
            }
            while (!shared.stop.load()) {
                std::this_thread::sleep_for(1ms);
            }
            std::lock_guard<std::mutex> guard(mutex);
            // Counted only after the stop flag was seen, so a thread that nobody stops leaves
            // sound_ends behind sound_runs.
            ++sound_ends;
            return {};
        };
        return env;
    }

    // Both sound sources are off here, so a test gets a sound thread only when it switches one on.
    RecorderConfig config() {
        RecorderConfig config;
        config.fps = 30;
        config.capture_system_audio = false;
        config.capture_microphone = false;
        return config;
    }

    std::shared_ptr<CodecLog> log = std::make_shared<CodecLog>();
    std::optional<ErrorReport> capture_error;
    bool with_frame = false;
    // Written by the thread that opens the capture, without the mutex; read it only after
    // recorder_start has returned.
    std::string video_thread_name;
    std::mutex mutex;
    std::vector<AudioSource> sound_sources;
    std::string sound_thread_name;
    int sound_runs = 0;
    int sound_ends = 0;
};

TEST_F(RecorderWithFakes, ReportsTheEncodedSizeFromItsVideoThread) {
    auto recorder = recorder_start(config(), env());
    ASSERT_TRUE(recorder) << recorder.error().text();
    EXPECT_EQ((*recorder)->width(), 64u);
    EXPECT_EQ((*recorder)->height(), 36u);
    EXPECT_EQ((*recorder)->fps(), 30u);
    // Linux cuts thread names to 15 characters, which is why the expected name ends early.
    EXPECT_EQ(video_thread_name, "galvony-recorde");
    EXPECT_FALSE((*recorder)->video_finished());
}

// A start that fails leaves no sound thread running: the one that started with it has ended when the error comes.
TEST_F(RecorderWithFakes, ACaptureErrorIsTheStartsResult) {
    capture_error = ErrorReport("window 0x2a does not exist");
    RecorderConfig wanted = config();
    // With system sound on there is a sound thread for the failed start to clean up. If it was
    // stopped before it reached the fake, both counters are 0 and still equal.
    wanted.capture_system_audio = true;
    auto recorder = recorder_start(wanted, env());
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().text(), "window 0x2a does not exist");
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(sound_ends, sound_runs);
}

TEST_F(RecorderWithFakes, AnEncoderErrorLeavesNoSoundThreadRunning) {
    RecorderEnv failing = env();
    failing.codec = [](const EncoderSettings&) -> Result<std::unique_ptr<CodecBackend>> {
        return ErrorReport("no hardware H.264 encoder found");
    };
    RecorderConfig wanted = config();
    wanted.capture_microphone = true;
    auto recorder = recorder_start(wanted, failing);
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().text(), "no hardware H.264 encoder found");
    // Gives a sound thread that was wrongly left behind time to show itself: it would raise
    // sound_runs and then loop without raising sound_ends.
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(sound_ends, sound_runs);
}

// What plays while the picture's encoder opens, which takes a second and more on a busy machine, is recorded: the
// sound thread runs by then.
TEST_F(RecorderWithFakes, TheSoundRunsWhileTheEncoderOpens) {
    RecorderEnv slow = env();
    // A copy of the working factory, taken before slow.codec is replaced, so that the slow one can
    // still open the fake codec in the end.
    const auto codec = slow.codec;
    bool sound_first = false;
    slow.codec = [&, codec](const EncoderSettings& settings) -> Result<std::unique_ptr<CodecBackend>> {
        // Waits at most 400 times 5 ms, about 2 s, for the sound thread. If the sound only started
        // after the encoder, the loop would run out and the expectation below would fail instead
        // of the test hanging.
        for (int i = 0; i < 400 && !sound_first; ++i) {
            std::this_thread::sleep_for(5ms);
            std::lock_guard<std::mutex> guard(mutex);
            sound_first = sound_runs > 0;
        }
        return codec(settings);
    };
    RecorderConfig wanted = config();
    wanted.capture_system_audio = true;
    auto recorder = recorder_start(wanted, slow);
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(sound_first);
}

// The recording has one clock, begun once the sound thread is ready to open its streams: so that sound that plays
// from the start on only waits for the streams to be asked for. A sound thread ready at once takes the base before
// the picture's capture opens; one that its server holds up holds the start up no longer than the bound and then
// gets the clock the start took; one that ends without asking holds nothing up.
TEST_F(RecorderWithFakes, TheRecordingsClockBeginsWhenItsSoundIsReadyAndIsOneClock) {
    enum class Sound { AtOnce, HeldUp, Ends };
    for (const Sound sound : {Sound::AtOnce, Sound::HeldUp, Sound::Ends}) {
        SCOPED_TRACE(static_cast<int>(sound));
        // Declared before the recorder, so that they outlive it: its threads use them through the
        // callbacks until it is destroyed.
        std::mutex lock;
        std::condition_variable changed;
        bool returned = false;
        bool waited_for_the_start = false;
        std::optional<RecorderClock> sound_clock;
        std::optional<std::int64_t> capture_opened;
        RecorderEnv timed = env();
        timed.sound = [&](const std::vector<AudioSource>&, const std::vector<std::string>&, RecorderShared& shared,
                          SoundStart& start) -> Result<void> {
            if (sound == Sound::Ends) {
                return {};
            }
            if (sound == Sound::HeldUp) {
                std::unique_lock guard(lock);
                // True only if recorder_start returned while this thread had not yet asked for the
                // clock. A start that waited without a bound would leave this to time out after 10
                // s and give false.
                waited_for_the_start = changed.wait_for(guard, 10s, [&] { return returned; });
            }
            const RecorderClock clock = start.begin();
            {
                const std::lock_guard guard(lock);
                sound_clock = clock;
            }
            changed.notify_all();
            while (!shared.stop.load()) {
                std::this_thread::sleep_for(1ms);
            }
            return {};
        };
        const auto capture = timed.capture;
        timed.capture = [&, capture](const CaptureTarget& target, bool cursor, std::uint32_t fps,
                                     ItemClosedFlag closed) {
            {
                const std::lock_guard guard(lock);
                // Stamped before the inner capture opens, so a clock base no later than this was
                // taken before the picture's capture.
                capture_opened = system_clock().now_100ns();
            }
            return capture(target, cursor, fps, std::move(closed));
        };
        RecorderConfig wanted = config();
        wanted.capture_system_audio = true;
        auto recorder = recorder_start(wanted, timed);
        ASSERT_TRUE(recorder) << recorder.error().text();
        // Declared after the recorder and therefore destroyed first: when an assertion or the
        // `continue` leaves this scope, the lock is free before the recorder stops its threads.
        std::unique_lock guard(lock);
        returned = true;
        changed.notify_all();
        // This sound thread never sets sound_clock, so the wait below would last its full 10 s and
        // fail. That the start succeeded is all this case checks.
        if (sound == Sound::Ends) {
            continue;
        }
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return sound_clock.has_value(); }));
        EXPECT_EQ(sound_clock->time_base_100ns, (*recorder)->clock().time_base_100ns);
        if (sound == Sound::AtOnce) {
            ASSERT_TRUE(capture_opened);
            // Equality is allowed, since both times may fall into the same 100 ns tick.
            EXPECT_LE(sound_clock->time_base_100ns, *capture_opened);
        } else {
            EXPECT_TRUE(waited_for_the_start) << "the start waited for a sound thread its server held up";
        }
        guard.unlock();
        recorder->reset();
    }
}

TEST_F(RecorderWithFakes, StartsTheSoundThreadWithTheSelectedSources) {
    RecorderConfig wanted = config();
    wanted.capture_system_audio = true;
    wanted.capture_microphone = true;
    {
        auto recorder = recorder_start(wanted, env());
        ASSERT_TRUE(recorder);
    }  // stopping joins the sound thread
    // Read without the mutex, as the sound thread has been joined and no other thread writes these
    // fields.
    EXPECT_EQ(sound_runs, 1);
    EXPECT_EQ(sound_ends, 1);
    EXPECT_EQ(sound_sources, (std::vector<AudioSource>{AudioSource::System, AudioSource::Microphone}));
    EXPECT_EQ(sound_thread_name, "galvony-audio");
}

TEST_F(RecorderWithFakes, NoSoundWantedNoSoundThread) {
    { ASSERT_TRUE(recorder_start(config(), env())); }
    EXPECT_EQ(sound_runs, 0);
}

TEST_F(RecorderWithFakes, DroppingTheLastReferenceWakesTheFrameWait) {
    auto recorder = recorder_start(config(), env());
    ASSERT_TRUE(recorder);
    std::this_thread::sleep_for(50ms);  // the loop is now inside its one-second wait for a first frame
    const auto before = std::chrono::steady_clock::now();
    recorder->reset();
    // About 950 ms of the one-second wait remain at the reset, so a recorder that slept it out
    // instead of being woken would exceed this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST_F(RecorderWithFakes, AnErrorAfterStartGoesToStandardError) {
    // The broken codec fails in send, which needs a frame to be called with; with an empty slot
    // the error would not come.
    with_frame = true;
    RecorderEnv broken = env();
    broken.codec = [](const EncoderSettings&) -> Result<std::unique_ptr<CodecBackend>> {
        class Broken final : public CodecBackend {
        public:
            std::string name() const override { return "broken"; }
            bool can_force_keyframes() const override { return true; }
            Result<bool> send(AVFrame*, std::int64_t, bool) override { return ErrorReport("device lost"); }
            Result<Receive> receive(EncodedPacket&) override { return Receive::Ended; }
            void end_of_stream() override {}
        };
        return std::unique_ptr<CodecBackend>(std::make_unique<Broken>());
    };
    ::testing::internal::CaptureStderr();
    auto recorder = recorder_start(config(), broken);
    ASSERT_TRUE(recorder) << "the failure comes after the report";
    // Polls for up to 200 times 5 ms, about 1 s, so that the captured text is taken after the
    // video thread has finished.
    for (int i = 0; i < 200 && !(*recorder)->video_finished(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE((*recorder)->video_finished());
    // The whole captured text is compared, so a second message or any other output on standard
    // error fails the test too.
    EXPECT_EQ(err, "galvony: recorder stopped: device lost\n");
}

TEST_F(RecorderWithFakes, AShorterReplayLengthTrimsAtOnce) {
    RecorderConfig wanted = config();
    wanted.replay_length = 60s;
    auto recorder = recorder_start(wanted, env());
    ASSERT_TRUE(recorder);
    {
        // The inner block gives the store's lock back before the length is changed, as that call
        // works on the same store.
        auto store = (*recorder)->shared()->replay.lock();
        for (int second = 0; second <= 10; ++second) {
            // Eleven keyframes at 0 s to 10 s, all within the 60 s length, so nothing is trimmed
            // yet. With every sample a keyframe, the cut can fall on any whole second.
            replay_push_video(*store, VideoSample{Duration(second * 1s), std::make_shared<const Bytes>(), true});
        }
    }
    recorder_set_replay_length(**recorder, 3s);
    auto store = (*recorder)->shared()->replay.lock();
    ASSERT_FALSE(store->video.empty());
    // The newest sample is at 10 s, and 10 s less 3 s is 7 s, where a keyframe lies, so that one
    // becomes the front. No sample is pushed after the change, so the trimming came from the call
    // itself.
    EXPECT_EQ(store->video.front().time, Duration(7s));
    EXPECT_EQ(store->replay_length, Duration(3s));
}

}  // namespace
}  // namespace galvony::core
