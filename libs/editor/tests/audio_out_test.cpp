// Preview sound on the test world's PulseAudio, read back from the default output's monitor.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>

#include "galvony/editor/audio.h"
#include "galvony/testing/eventually.h"
#include "galvony/testing/process.h"
#include "sound_world.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;

struct SimpleFree {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

bool have_test_server() {
    return galvony::testing::have_env("GALVONY_TEST_WORLD") &&
           galvony::testing::run_process({"pactl", "info"}).exit_code == 0;
}

// Records the output's monitor; `level` is the loudest value heard in a window, as a fraction of full scale.
class MonitorRecorder {
public:
    MonitorRecorder() {
        pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 0, 0, 0, 48000 / 50 * 4};
        int error = 0;
        stream_.reset(pa_simple_new(nullptr, "editor-audio-test", PA_STREAM_RECORD, "galvony_out.monitor", "monitor",
                                    &spec, nullptr, &attr, &error));
    }
    bool ready() const { return stream_ != nullptr; }

    double level(std::chrono::milliseconds window) {
        std::vector<std::int16_t> values(static_cast<std::size_t>(window.count()) * 48 * 2);
        int error = 0;
        if (pa_simple_read(stream_.get(), values.data(), values.size() * 2, &error) < 0) {
            return -1;
        }
        int peak = 0;
        for (std::int16_t v : values) {
            peak = std::max(peak, std::abs(int{v}));
        }
        return peak / 32768.0;
    }

    // Reads until a window is at least (or below) the level, within the timeout.
    bool wait_level(bool loud, std::chrono::milliseconds timeout) {
        for (auto waited = 0ms; waited < timeout; waited += 100ms) {
            const double heard = level(100ms);
            if (loud ? heard > 0.2 : heard < 0.01) {
                return true;
            }
        }
        return false;
    }

private:
    std::unique_ptr<pa_simple, SimpleFree> stream_;
};

std::vector<PcmTrack> tone_tracks(double seconds) {
    PcmTrack track;
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    track.samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 800 * i / 48000.0));
        track.samples[2 * i] = v;
        track.samples[2 * i + 1] = v;
    }
    return {std::move(track)};
}

TEST(AudioOutput, PlaysTheRangeWithGainsAndStops) {
    if (!have_test_server()) {
        GTEST_SKIP() << "needs the test world's PulseAudio (scripts/test-env)";
    }
    MonitorRecorder monitor;
    ASSERT_TRUE(monitor.ready());
    auto decoded = std::make_shared<DecodedAudio>();
    auto gains = std::make_shared<TrackGains>();
    AudioOut out(decoded, gains);

    // Before the tracks arrive the output runs in silence; they come in at the current position.
    out.play(0s, 20s);
    EXPECT_TRUE(monitor.wait_level(false, 1000ms));
    decoded->set(tone_tracks(20));
    EXPECT_TRUE(monitor.wait_level(true, 2000ms));

    gains->set(0, 0.0f);  // muted within a buffer or so
    EXPECT_TRUE(monitor.wait_level(false, 1000ms));
    gains->set(0, 1.0f);
    EXPECT_TRUE(monitor.wait_level(true, 1000ms));

    out.stop();
    EXPECT_TRUE(monitor.wait_level(false, 1000ms));

    // A range ends in silence at its end frame, and the output keeps running.
    out.play(1s, 1s + 300ms);
    EXPECT_TRUE(monitor.wait_level(true, 1000ms));
    EXPECT_TRUE(monitor.wait_level(false, 1500ms));
}

TEST(AudioOutput, AnOutputThatCannotOpenLeavesOneLinePerPlay) {
    if (!have_test_server()) {
        GTEST_SKIP() << "needs the test world's PulseAudio (scripts/test-env)";
    }
    ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1), 0);
    ::testing::internal::CaptureStderr();
    {
        AudioOut out(std::make_shared<DecodedAudio>(), std::make_shared<TrackGains>());
        out.play(0s, 1s);
        out.play(0s, 1s);
        std::this_thread::sleep_for(300ms);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("PULSE_SERVER");
    std::size_t lines = 0;
    for (std::size_t at = err.find("galvony: cannot open audio output: "); at != std::string::npos;
         at = err.find("galvony: cannot open audio output: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << err;
}

// A sound server that answers nothing (it hangs, or a busy machine starves it) holds no one who closes the preview,
// whether its output was being opened or was playing.
TEST(AudioOutput, ClosingIsNotHeldByAServerThatDoesNotAnswer) {
    if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
        GTEST_SKIP() << "needs the private world of scripts/test-env";
    }
    core::testing::PrivateServer server;
    ASSERT_TRUE(server.ok()) << "private PulseAudio did not start";
    ASSERT_EQ(setenv("PULSE_SERVER", server.server().c_str(), 1), 0);
    auto playing = [&] {
        const auto inputs = galvony::testing::run_process({"pactl", "-s", server.server(), "list", "sink-inputs"});
        return inputs.exit_code == 0 && inputs.out.find("Corked: no") != std::string::npos;
    };
    for (const bool while_playing : {false, true}) {
        SCOPED_TRACE(while_playing ? "held while playing" : "held while opening");
        auto decoded = std::make_shared<DecodedAudio>();
        decoded->set(tone_tracks(20));
        auto out = std::make_unique<AudioOut>(decoded, std::make_shared<TrackGains>());
        if (while_playing) {
            out->play(0s, 20s);
            ASSERT_TRUE(galvony::testing::eventually(playing, 20s)) << "the preview never played";
            ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
            out->stop();
        } else {
            ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
            out->play(0s, 20s);
        }
        // Well inside the output's wait for an answer.
        std::this_thread::sleep_for(500ms);
        const auto closing = std::chrono::steady_clock::now();
        out.reset();
        const auto took = std::chrono::steady_clock::now() - closing;
        ::kill(server.pid(), SIGCONT);
        EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
        ASSERT_TRUE(galvony::testing::eventually([&] { return server.pactl({"info"}); }, 30s));
    }
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace galvony::editor
