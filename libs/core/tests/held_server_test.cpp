// A sound server, or the sound thread, that a loaded machine holds up: as the thread opens its sources at the start,
// or reopens one it lost, or just after it opened one. A server that answers late is still there: what it did not
// answer in time is tried again, and the wait holds up nothing else. Sound that comes late is still sound the
// server gave, and lands at its place.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "capture_run.h"
#include "galvony/core/audio.h"
#include "galvony/core/audio_pulse.h"
#include "galvony/core/clock.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "sound_runs.h"
#include "sound_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Longer than the sound thread waits for any one answer of the server.
constexpr auto k_long_hold = 6s;

class ServerHeldUp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
            GTEST_SKIP() << "needs the private world of scripts/test-env";
        }
        ASSERT_TRUE(server.ok()) << "private PulseAudio did not start";
        ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
        ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
    }
    // The server runs again whatever the test's outcome.
    void TearDown() override { resume(); }

    // The whole server stops, as a machine that gives it no time.
    bool hold() { return ::kill(server.pid(), SIGSTOP) == 0; }
    void resume() { ::kill(server.pid(), SIGCONT); }

    PrivateServer server;
};

// The server is held up just as the sound thread opens its source, longer than it waits for an answer: the source
// it could not open then is retried as a lost one is, and its track gets the source's sound once the server
// answers again.
TEST_F(ServerHeldUp, ASourceTheServerDidNotAnswerForAtTheStartIsRetried) {
    struct Case {
        AudioSource source;
        const char* sink;  // where its tone plays
        double hz;
        const char* line;
    };
    const Case cases[] = {
        {AudioSource::System, "out", k_game_hz,
         "galvony: System audio lost, retrying: no default output: timed out waiting for the sound server"},
        {AudioSource::Microphone, "mic_in", k_mic_hz,
         "galvony: Microphone audio lost, retrying: timed out waiting for the sound server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(audio_source_name(c.source));
        Child tone = play_tone(c.hz, c.sink, {server.env()});
        std::atomic<bool> held{false};
        CaptureRun run({c.source}, server.server(), [&] { held = hold(); });
        ASSERT_TRUE(wait_until([&] { return held.load(); }, 10s)) << "cannot hold the server";
        std::this_thread::sleep_for(k_long_hold);
        resume();
        EXPECT_TRUE(wait_until([&] { return run.recent_level(c.source, c.hz) > 0.1; }, 5s))
            << "the track never got the source's tone";
        run.stop();
        EXPECT_EQ(run.lines(), (std::vector<std::string>{c.line}));
    }
}

// The sound thread is held up just after it opened the system sound, for longer than a delivery may come after its
// sound before its bytes are doubted: the stream's first sound comes in one late burst. It is still the sound the
// server gave: every packet is stamped, back to back from where the stream began.
TEST_F(ServerHeldUp, ANewStreamWhoseFirstSoundComesLateIsStampedWhereItWasHeard) {
    Child game = play_tone(k_game_hz, "out", {server.env()});
    galvony::testing::TempDir dir;
    Child parec = start_parec("out.monitor", dir.path() / "out.raw", {server.env()}, {"--latency-msec=10"});
    std::this_thread::sleep_for(2500ms);
    const auto started = std::chrono::steady_clock::now();
    auto now = [&] { return Duration(std::chrono::steady_clock::now() - started); };
    auto backend = pulse_backend_connect(now, server.server());
    ASSERT_TRUE(backend) << backend.error().text();
    const Duration opening = now();
    auto output = (*backend)->open_output();
    ASSERT_TRUE(output) << output.error().text();
    const Duration opened = now();
    std::this_thread::sleep_for(600ms);

    std::optional<Duration> first;
    std::optional<Duration> expected;
    std::uint64_t frames = 0;
    std::uint64_t unstamped = 0;
    std::vector<double> steps_ms;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (frames < 2 * 48000 && std::chrono::steady_clock::now() < give_up) {
        auto read = (*output)->read([&](const SoundPacket& packet) {
            frames += packet.frames;
            if (!packet.time) {
                unstamped += packet.frames;
                return;
            }
            first = first.value_or(*packet.time);
            if (expected && std::chrono::abs(*packet.time - *expected) > 1ms) {
                steps_ms.push_back(std::chrono::duration<double, std::milli>(*packet.time - *expected).count());
            }
            expected = *packet.time + position_to_time(packet.frames);
        });
        ASSERT_TRUE(read) << read.error().text();
        (*backend)->wait(50ms);
    }
    ASSERT_GE(frames, 2u * 48000) << "the system sound stopped delivering";
    EXPECT_EQ(unstamped, 0u) << "frames without a place";
    ASSERT_TRUE(first);
    // Its first sound began as the stream opened, and a monitor's sound is heard up to its output's latency later.
    EXPECT_GE(*first, opening - 20ms);
    EXPECT_LE(*first, opened + 120ms);
    EXPECT_TRUE(steps_ms.empty()) << "steps (ms): " << ::testing::PrintToString(steps_ms);
}

// The recorder's clock, whose first reading runs `first`: the sound thread reads it as it takes the recording's base,
// connected and about to ask for its streams.
class FirstReadingClock final : public Clock {
public:
    explicit FirstReadingClock(std::function<void()> first) : first_(std::move(first)) {}
    std::int64_t now_100ns() override {
        std::call_once(once_, first_);
        return system_clock().now_100ns();
    }
    void sleep_until_100ns(std::int64_t raw_100ns) override { system_clock().sleep_until_100ns(raw_100ns); }

private:
    std::function<void()> first_;
    std::once_flag once_;
};

// The recording stops while the server answers nothing, as the sound thread connects or as it sets up a source's
// stream: the thread ends at once, without waiting for an answer that does not come.
TEST_F(ServerHeldUp, AStopIsHeardWhileTheServerDoesNotAnswer) {
    enum class HeldAt { Connecting, SettingUp };
    struct Case {
        HeldAt at;
        AudioSource source;
        const char* name;
    };
    const Case cases[] = {
        {HeldAt::Connecting, AudioSource::System, "connecting, for the system sound"},
        {HeldAt::Connecting, AudioSource::Microphone, "connecting, for the microphone"},
        {HeldAt::SettingUp, AudioSource::System, "setting up the system sound"},
        {HeldAt::SettingUp, AudioSource::Microphone, "setting up the microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> held{false};
        if (c.at == HeldAt::Connecting) {
            held = hold();
        }
        FirstReadingClock clock([&] {
            if (c.at == HeldAt::SettingUp) {
                held = hold();
            }
        });
        SoundStart start(clock);
        RecorderShared shared(std::chrono::seconds(60));
        std::atomic<bool> ended{false};
        std::thread sound([&] {
            static_cast<void>(audio_thread_run_on(server.server(), {c.source}, k_call_apps, shared, start));
            ended = true;
        });
        ASSERT_TRUE(wait_until([&] { return held.load(); }, 10s)) << "cannot hold the server";
        // Well inside the sound thread's wait for an answer.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(ended.load()) << "the thread ended before the stop";
        const auto stopped = std::chrono::steady_clock::now();
        shared.stop = true;
        wait_until([&] { return ended.load(); }, 30s);
        const auto took = std::chrono::steady_clock::now() - stopped;
        sound.join();
        resume();
        EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
        // The server answers again before the next case connects.
        ASSERT_TRUE(wait_until([&] { return server.pactl({"info"}); }, 30s));
    }
}

}  // namespace
}  // namespace galvony::core
