// A sound server that a loaded machine holds up while the sound thread waits on it for an answer: as it opens its
// sources at the start, or reopens one it lost. A server that answers late is still there: what it did not answer
// in time is tried again, and the wait holds up nothing else.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_run.h"
#include "galvony/core/audio.h"
#include "galvony/testing/process.h"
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

}  // namespace
}  // namespace galvony::core
