// The whole engine with sound: the test world's X display and PulseAudio, tone players as separate
// processes, clips saved while recording goes on and read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "av_offset.h"
#include "galvony/core/recorder.h"
#include "galvony/core/save.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "sound_world.h"
#include "x11_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using galvony::bench::decode_track;
using galvony::testing::run_process;
using galvony::testing::TempDir;

std::vector<std::string> stream_types(const std::filesystem::path& clip) {
    const auto probe =
        run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", clip.string()});
    std::vector<std::string> types;
    std::size_t start = 0;
    while (start < probe.out.size()) {
        const auto end = probe.out.find('\n', start);
        types.push_back(probe.out.substr(start, end - start));
        start = end == std::string::npos ? probe.out.size() : end + 1;
    }
    return types;
}

// The layout box's JSON, the clip's last top-level box.
std::string layout_of(const std::filesystem::path& clip) {
    const auto bytes = galvony::testing::read_file(clip);
    const auto at = bytes.rfind("{\"version\":1");
    return at == std::string::npos ? std::string() : bytes.substr(at);
}

// A private X server for the whole executable, so that what the engine records is only what we draw.
class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!galvony::testing::have_env("DISPLAY")) {
            return;
        }
        server = std::make_unique<PrivateX>(640, 360);
        if (server->ok()) {
            setenv("DISPLAY", server->display().c_str(), 1);
        }
    }
    void TearDown() override { server.reset(); }
    static inline std::unique_ptr<PrivateX> server;
};

[[maybe_unused]] const auto* const k_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

class EngineSound : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XEnvironment::server || !have_test_server()) {
            GTEST_SKIP() << "needs the X display and PulseAudio of scripts/test-env";
        }
        ASSERT_TRUE(XEnvironment::server->ok()) << "Xvfb did not start";
        painter.emplace();
        window = painter->create_window(0, 0, 640, 360);
        painter->animate(window);
    }
    void TearDown() override {
        if (painter) {
            painter->stop_animating();
        }
    }

    static RecorderConfig config() {
        RecorderConfig config;
        config.target = CaptureTarget{};
        config.fps = 30;
        config.output_height = 360;
        config.call_apps = k_call_apps;
        return config;
    }

    // The level of a tone over the newest part of a store's track.
    static double recent_level(const Recorder& recorder, AudioSource source, double hz) {
        auto store = recorder.shared()->replay.lock();
        const auto& track = store->tracks[static_cast<int>(source)];
        std::vector<std::int16_t> left;
        const std::uint64_t from = track.write_pos > 19200 ? track.write_pos - 19200 : 0;
        for (std::uint64_t p = std::max(from, track.base * k_chunk_frames); p < track.write_pos; ++p) {
            const auto& chunk = track.chunks[p / k_chunk_frames - track.base];
            std::int16_t sample = 0;
            if (chunk) {
                std::memcpy(&sample, chunk->bytes.data() + (p % k_chunk_frames) * 4, 2);
            }
            left.push_back(sample);
        }
        return tone_level(left, hz);
    }

    TempDir dir;
    std::optional<Painter> painter;
    xcb_window_t window = 0;
};

TEST_F(EngineSound, AClipSavedWhileRecordingHoldsEachSourceOnItsOwnTrack) {
    const auto discord = copy_player_as(dir, "Discord");
    Child game = play_tone(k_game_hz, "galvony_out");
    Child mic = play_tone(k_mic_hz, "galvony_mic_in");
    Child call({discord.string(), std::to_string(k_call_hz), "galvony_out"});
    std::this_thread::sleep_for(300ms);

    auto started = recorder_start(config());
    ASSERT_TRUE(started) << started.error().text();
    auto recorder = *started;
    ASSERT_TRUE(wait_until(
        [&] {
            return recent_level(*recorder, AudioSource::System, k_game_hz) > 0.1 &&
                   recent_level(*recorder, AudioSource::Microphone, k_mic_hz) > 0.1 &&
                   recent_level(*recorder, AudioSource::Call, k_call_hz) > 0.1;
        },
        8s));
    std::this_thread::sleep_for(1500ms);

    const auto clip = dir / "clip.mp4";
    const auto saved = recorder_save_clip(*recorder, clip);
    ASSERT_TRUE(saved) << saved.error().text();
    // Recording went on through the save.
    EXPECT_FALSE(recorder->video_finished());
    const auto written = recorder->shared()->replay.lock()->tracks[0].write_pos;
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(recorder->shared()->replay.lock()->tracks[0].write_pos, written);
    EXPECT_GT(recorder->audio_cpu_time(), Duration::zero());
    recorder.reset();

    EXPECT_EQ(stream_types(clip), (std::vector<std::string>{"video", "audio", "audio", "audio", "audio"}));
    EXPECT_EQ(layout_of(clip), R"({"version":1,"tracks":["mix","game","mic","call"]})");
    const double tones[] = {k_game_hz, k_mic_hz, k_call_hz};
    for (int track = 0; track < 4; ++track) {
        const auto samples = decode_track(clip, track);
        ASSERT_GT(samples.size(), 48000u) << "track " << track;

        // The last second but the final fifth of one, where every source had long been flowing. A
        // player starved by a busy machine leaves gaps, so a tone counts as there when one quarter of
        // the window holds it; one that does not belong must stay out of the whole window.
        const std::vector<std::int16_t> window(samples.end() - 57600, samples.end() - 9600);
        const std::size_t quarter = window.size() / 4;
        for (int tone = 0; tone < 3; ++tone) {
            if (track == 0 || track == tone + 1) {
                double loudest = 0;
                for (std::size_t at = 0; at + quarter <= window.size(); at += quarter) {
                    const std::vector<std::int16_t> part(window.begin() + static_cast<std::ptrdiff_t>(at),
                                                         window.begin() + static_cast<std::ptrdiff_t>(at + quarter));
                    loudest = std::max(loudest, tone_level(part, tones[tone]));
                }
                EXPECT_GT(loudest, 0.1) << "track " << track << " lacks " << tones[tone];
            } else {
                EXPECT_LT(tone_level(window, tones[tone]), 0.01) << "track " << track << " holds " << tones[tone];
            }
        }
    }
}

TEST_F(EngineSound, WithoutASoundServerTheClipHasVideoOnly) {
    RecorderEnv env;
    env.sound = [](const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                   RecorderShared& shared, const RecorderClock& clock) {
        return audio_thread_run_on("unix:/nonexistent/galvony-test/native", sources, call_apps, shared, clock);
    };
    ::testing::internal::CaptureStderr();
    auto started = recorder_start(config(), env);
    ASSERT_TRUE(started) << started.error().text();
    auto recorder = *started;
    std::this_thread::sleep_for(1500ms);
    const auto clip = dir / "clip.mp4";
    const auto saved = recorder_save_clip(*recorder, clip);
    recorder.reset();
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_NE(err.find("galvony: audio stopped: cannot connect to the sound server: "), std::string::npos) << err;
    EXPECT_EQ(stream_types(clip), (std::vector<std::string>{"video"}));
    EXPECT_EQ(layout_of(clip), R"({"version":1,"tracks":[]})");
}

TEST_F(EngineSound, AFlashAndABeepAtTheSameInstantComeOutOfTheClipTogether) {
    RecorderConfig wanted = config();
    wanted.fps = 60;
    wanted.capture_microphone = false;
    wanted.call_apps.clear();
    auto started = recorder_start(wanted);
    ASSERT_TRUE(started) << started.error().text();
    auto recorder = *started;
    // The output's monitor delivers (zeros, which take chunks, unlike padding) once the idle sink has caught up.
    ASSERT_TRUE(wait_until(
        [&] {
            auto store = recorder->shared()->replay.lock();
            const auto& track = store->tracks[0];
            return !track.chunks.empty() && track.chunks.back() != nullptr;
        },
        6s));
    painter->stop_animating();
    painter->fill(window, 0x000000);

    // The player is told when its tone must be heard; the screen turns white at that instant.
    const auto instant = std::chrono::steady_clock::now() + 700ms;
    const auto instant_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    Child beep({GALVONY_TONE_PLAYER, "--from", std::to_string(instant_ns), std::to_string(k_call_hz), "galvony_out"});
    std::this_thread::sleep_until(instant);
    painter->fill(window, 0xffffff);
    std::this_thread::sleep_for(1200ms);

    const auto clip = dir / "clip.mp4";
    const auto saved = recorder_save_clip(*recorder, clip);
    ASSERT_TRUE(saved) << saved.error().text();
    recorder.reset();

    const auto found = galvony::bench::find_flash_and_beep(clip, 1);
    ASSERT_TRUE(found.flash_s) << "no white frame in " << found.frames << " frames";
    ASSERT_FALSE(found.flash_first);
    ASSERT_TRUE(found.beep_s) << "no beep";
    const double beep_s = *found.beep_s;
    const double flash_s = *found.flash_s;
    RecordProperty("offset_ms", std::to_string((beep_s - flash_s) * 1000));
    EXPECT_NEAR(beep_s, flash_s, 0.040) << "beep at " << beep_s << " s, flash at " << flash_s << " s";
}

}  // namespace
}  // namespace galvony::core
