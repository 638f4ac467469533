// The whole engine with sound: the test world's X display and PulseAudio, tone players as separate
// processes, clips saved while recording goes on and read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <thread>

#include "av_sync.h"
#include "galvony/core/av_error.h"
#include "galvony/core/mux.h"
#include "galvony/core/recorder.h"
#include "galvony/core/save.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_reader.h"
#include "sound_runs.h"
#include "sound_world.h"
#include "x11_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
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
        // As the program does first thing: the engine's stderr lines are then all there is.
        av_log_setup();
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
        const std::uint64_t from = track.write_pos > 19200 ? track.write_pos - 19200 : 0;
        return tone_level(track_left(track, std::max(from, track.base * k_chunk_frames), track.write_pos), hz);
    }

    TempDir dir;
    std::optional<Painter> painter;
    xcb_window_t window = 0;
};

TEST_F(EngineSound, AClipSavedWhileRecordingHoldsEachSourceOnItsOwnTrack) {
    const ThreeTones players = play_three_tones(dir);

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

        // The last second but the final fifth of one, where every source had long been flowing. A tone
        // that does not belong must stay out of the whole window.
        const std::vector<std::int16_t> window(samples.end() - 57600, samples.end() - 9600);
        for (int tone = 0; tone < 3; ++tone) {
            if (track == 0 || track == tone + 1) {
                EXPECT_GT(held_level(window, tones[tone]), 0.1) << "track " << track << " lacks " << tones[tone];
            } else {
                EXPECT_LT(tone_level(window, tones[tone]), 0.01) << "track " << track << " holds " << tones[tone];
            }
        }
    }
}

// The calling thread's nice level.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// A game keeps every core busy at its normal priority. What keeps time (the video thread, the capture thread
// it starts, the sound thread) stands ten levels above the thread that started the recorder, as far as this
// process may rise; the encoder's threads, which can fill cores of their own, five levels below that but
// never below the starter; the save's encoding threads at its caller's level. The recorder keeps its frames
// and its sound without the save starving, and its own encoding never outranks its sound.
TEST_F(EngineSound, TheRecordersThreadsStandByWhatTheyDoAndASaveAtItsCallersPriority) {
    const ThreeTones players = play_three_tones(dir);
    const int starter = own_nice();
    // How far this process may rise: all the way with the right to, else down to what RLIMIT_NICE allows.
    int highest = -20;
    std::thread([&] {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) != 0) {
            rlimit limit{};
            ASSERT_EQ(getrlimit(RLIMIT_NICE, &limit), 0);
            highest = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
        }
    }).join();
    const int timekeeping = std::min(starter, std::max(starter - k_recorder_nice_steps, highest));
    const int encoding = std::min(starter, timekeeping + k_encoder_below_steps);

    const std::set<pid_t> before = thread_ids(getpid());
    auto started = recorder_start(config());
    ASSERT_TRUE(started) << started.error().text();
    auto recorder = *started;
    ASSERT_TRUE(wait_until([&] { return recent_level(*recorder, AudioSource::Microphone, k_mic_hz) > 0.1; }, 8s));

    // Threads take their starter's name: the encoder's carry the video thread's.
    std::map<std::string, std::vector<int>> levels = thread_levels(getpid(), before);
    const std::string figures = "started at " + std::to_string(starter) + ": " + ::testing::PrintToString(levels);
    EXPECT_EQ(levels["galvony-capture"], std::vector<int>{timekeeping}) << figures;
    EXPECT_EQ(levels["galvony-audio"], std::vector<int>{timekeeping}) << figures;
    // The video thread, and the encoder's below it.
    auto video = levels["galvony-recorde"];
    ASSERT_GE(video.size(), 2u) << figures;
    std::sort(video.begin(), video.end());
    std::vector<int> expected(video.size(), encoding);
    expected.front() = timekeeping;
    EXPECT_EQ(video, expected) << figures;
    if (timekeeping < starter) {
        EXPECT_GT(encoding, timekeeping) << "the encoder below the sound; " << figures;
    }

    std::mutex mutex;
    std::vector<int> saving;
    ClipSource source;
    source.shared = recorder->shared();
    source.clock_now = [clock = recorder->clock()] { return clock.now(); };
    source.running = [&] { return !recorder->video_finished(); };
    source.width = recorder->width();
    source.height = recorder->height();
    source.fps = recorder->fps();
    source.aac = [&] {
        const std::lock_guard lock(mutex);
        saving.push_back(own_nice());
        return open_native_aac();
    };
    const auto saved = recorder_save_clip(source, dir / "clip.mp4");
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_FALSE(saving.empty());
    for (const int nice : saving) {
        EXPECT_EQ(nice, starter) << "an encoding thread of the save";
    }
}

// Where a decoded tone breaks: the 1024-sample windows holding a sample more than 5 % of the tone's
// amplitude away from the sine the two samples before it predict.
std::vector<std::size_t> tone_breaks(const std::vector<std::int16_t>& samples, double hz, double amplitude) {
    const double twice_cos = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
    std::vector<std::size_t> windows;
    for (std::size_t i = 2; i < samples.size(); ++i) {
        const double predicted = twice_cos * samples[i - 1] - samples[i - 2];
        if (std::abs(samples[i] - predicted) > 0.05 * amplitude && (windows.empty() || windows.back() != i / 1024)) {
            windows.push_back(i / 1024);
        }
    }
    return windows;
}

// Twelve seconds of the three tones as the engine records them, encoded as a save does (cut into segments
// for four threads) and in one pass per track. Decoded, each source's tone breaks only where the one-pass
// encoding breaks too (where its player broke off): never where two segments meet.
TEST_F(EngineSound, ALongClipsSoundCutForThreadsPlaysAsOnePass) {
    const ThreeTones players = play_three_tones(dir);
    auto started = recorder_start(config());
    ASSERT_TRUE(started) << started.error().text();
    auto recorder = *started;
    ASSERT_TRUE(wait_until([&] { return recent_level(*recorder, AudioSource::Call, k_call_hz) > 0.1; }, 8s));
    std::this_thread::sleep_for(12s);
    ReplaySnapshot snapshot = replay_snapshot(*recorder->shared()->replay.lock(), 1s / 30);
    StreamParameters stream{.codec = **recorder->shared()->codec.lock(),
                            .tail = 1s / 30,
                            .width = recorder->width(),
                            .height = recorder->height(),
                            .fps = 30};
    recorder.reset();
    ASSERT_GT(snapshot.tracks[0].length, 3 * k_aac_min_segment_blocks * k_aac_block_bytes) << "long enough to cut";

    const AacCodecFactory native = open_native_aac;
    auto cut = encode_clip_sound(native, snapshot.tracks, 4);
    ASSERT_TRUE(cut) << cut.error().text();
    std::vector<AacTrack> whole;
    const auto mix = mix_audio_tracks(snapshot.tracks);
    auto mixed = aac_encode_track(native, snapshot.tracks[0].clip_start, 0, *mix);
    ASSERT_TRUE(mixed) << mixed.error().text();
    whole.push_back(std::move(*mixed));
    for (const TrackSnapshot& track : snapshot.tracks) {
        auto encoded = aac_encode_source_track(native, track);
        ASSERT_TRUE(encoded) << encoded.error().text();
        whole.push_back(std::move(*encoded));
    }
    ASSERT_TRUE(clip_mux(dir / "cut.mp4", snapshot.video, *cut, stream));
    ASSERT_TRUE(clip_mux(dir / "whole.mp4", snapshot.video, whole, stream));

    const double tones[] = {k_game_hz, k_mic_hz, k_call_hz};
    for (int track = 1; track < 4; ++track) {
        SCOPED_TRACE("track " + std::to_string(track));
        const auto joined = decode_track(dir / "cut.mp4", track);
        const auto one_pass = decode_track(dir / "whole.mp4", track);
        ASSERT_EQ(joined.size(), one_pass.size());
        ASSERT_GT(joined.size(), 12u * 48000);
        const double peak = *std::max_element(one_pass.begin(), one_pass.end());
        ASSERT_GT(peak, 3000) << "the tone is there";
        const auto breaks = tone_breaks(one_pass, tones[track - 1], peak);
        std::size_t beyond = 0;
        for (const std::size_t window : tone_breaks(joined, tones[track - 1], peak)) {
            // The same break may fall a window either way in another encoding.
            const auto near = std::lower_bound(breaks.begin(), breaks.end(), window > 1 ? window - 1 : 0);
            beyond += near == breaks.end() || *near > window + 1 ? 1 : 0;
        }
        EXPECT_EQ(beyond, 0u) << breaks.size() << " breaks in one pass";
    }
}

// At login the sound server may come up after us: until it does the tracks hold silence, and once it
// answers its sound is recorded without a restart.
TEST_F(EngineSound, ASoundServerThatStartsLateIsWaitedFor) {
    PrivateServer server(false);
    RecorderEnv env;
    env.sound = [&server](const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                          RecorderShared& shared, SoundStart& start) {
        return audio_thread_run_on(server.server(), sources, call_apps, shared, start);
    };
    ::testing::internal::CaptureStderr();
    RecorderConfig wanted = config();
    wanted.call_apps.clear();  // another suite's voice-chat app must not count here
    auto started = recorder_start(wanted, env);
    ASSERT_TRUE(started) << started.error().text();
    auto recorder = *started;
    std::this_thread::sleep_for(2500ms);
    const auto waited = recorder->shared()->replay.lock()->tracks[0].write_pos;

    ASSERT_TRUE(server.start()) << "private PulseAudio did not start";
    ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
    Child game = play_tone(k_game_hz, "out", {server.env()});
    const bool heard = wait_until([&] { return recent_level(*recorder, AudioSource::System, k_game_hz) > 0.1; }, 6s);
    std::this_thread::sleep_for(1s);
    const auto clip = dir / "clip.mp4";
    const auto saved = recorder_save_clip(*recorder, clip);
    recorder.reset();
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(heard) << err;

    // One line for each source while the server was missing; the tracks went on with silence meanwhile.
    std::vector<std::string> ours;
    for (std::size_t at = err.find("galvony: "); at != std::string::npos; at = err.find("galvony: ", at + 1)) {
        ours.push_back(err.substr(at, err.find(": cannot connect", at) - at));
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"galvony: System audio lost, retrying",
                                              "galvony: Microphone audio lost, retrying"}))
        << err;
    EXPECT_NE(err.find("lost, retrying: cannot connect to the sound server: "), std::string::npos) << err;
    EXPECT_GT(waited, 48000u * 2);
    EXPECT_EQ(layout_of(clip), R"({"version":1,"tracks":["mix","game","mic"]})");
    const auto samples = decode_track(clip, 1);
    ASSERT_GT(samples.size(), 48000u * 3);
    const std::vector<std::int16_t> before(samples.begin() + 4800, samples.begin() + 48000 * 2);
    const std::vector<std::int16_t> after(samples.end() - 48000 / 2, samples.end() - 4800);
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_GT(tone_level(after, k_game_hz), 0.1);
}

// The game track begins when the recording does: what plays while the picture's capture and encoder open, which on
// a busy machine takes long, is in the track as in a parec started just before. Quiet and with five busy loops on
// each of the test's cores, the recorder unprivileged as most users' programs are. A starved test may start the
// recording well after parec: the track is judged from where it began, as its placement of the sound says (where
// every track sits against the time is what the sync and continuity tests hold). So it is on a sound server that
// has run for a while behind a player with the server's default buffering, as a session's first recording finds
// it: the output renders seconds ahead, and plays what it rendered before any stream that joins it then, ours or
// parec's, is sent a byte. The track has sound from where parec's first bytes came on.
TEST_F(EngineSound, TheGameTrackBeginsWhenTheRecordingDoes) {
    galvony::testing::write_file(dir / "ramp.raw", numbered_ramp_pcm(30s));
    struct Case {
        const char* name;
        std::vector<std::string> latency;   // the player's, as pacat is told
        std::chrono::milliseconds playing;  // how long it has played when the recording begins
    };
    const Case cases[] = {
        {"a player 50 ms ahead", {"--latency-msec=50"}, 2500ms},
        {"a player with the server's default buffering", {}, 6s},
    };
    for (const auto& c : cases) {
        for (const unsigned busy_per_core : {0u, 5u}) {
            SCOPED_TRACE(std::string(c.name) + (busy_per_core > 0 ? ", five busy loops on each core" : ", quiet"));
            PrivateServer server;
            ASSERT_TRUE(server.ok()) << "private PulseAudio did not start";
            ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
            std::vector<std::string> player{"pacat", "--playback", "--device=out"};
            player.insert(player.end(), c.latency.begin(), c.latency.end());
            player.insert(player.end(), k_raw_format.begin(), k_raw_format.end());
            player.push_back((dir / "ramp.raw").string());
            // The game delivers its sound, as a game's own sound thread does: what the server delivers is the
            // comparison.
            Child game(at_realtime(player), {server.env()});
            // A new output has rendered seconds of silence ahead, and plays the game only once it has played them.
            std::this_thread::sleep_for(c.playing);
            std::optional<BusyCores> busy;
            if (busy_per_core > 0) {
                busy.emplace(std::vector<int>{}, busy_per_core);
            }
            Unprivileged unprivileged;
            RecorderEnv env;
            env.sound = [&server](const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                                  RecorderShared& shared, SoundStart& start) {
                return audio_thread_run_on(server.server(), sources, call_apps, shared, start);
            };
            RecorderConfig wanted = config();
            wanted.call_apps.clear();
            wanted.capture_microphone = false;
            const auto reference = dir / "parec.raw";
            std::filesystem::remove(reference);  // the case before left its own
            Child parec = start_reference_parec("out.monitor", reference, {server.env()});
            std::optional<std::chrono::steady_clock::time_point> parec_came;
            std::jthread watch([&](std::stop_token stop) {
                auto came = [&] {
                    std::error_code error;
                    const auto size = std::filesystem::file_size(reference, error);
                    return !error && size > 0;
                };
                while (!stop.stop_requested() && !came()) {
                    std::this_thread::sleep_for(5ms);
                }
                parec_came = std::chrono::steady_clock::now();
            });
            auto started = recorder_start(wanted, env);
            ASSERT_TRUE(started) << started.error().text();
            std::this_thread::sleep_for(3s);
            watch.request_stop();
            watch.join();
            const double parec_came_ms =
                static_cast<double>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(parec_came->time_since_epoch()).count() -
                    (*started)->clock().time_base_100ns * 100) /
                1e6;
            const auto ours = whole_track(*(*started)->shared(), AudioSource::System);
            started->reset();
            parec.stop();
            busy.reset();

            const auto parec_heard = left_of_file(reference);
            const auto lacking = lacking_sound(ours, {parec_heard}, true);
            const auto began = ramp_ms_at_track_start(ours).value_or(-1);
            const auto parec_began = ramp_ms_at_track_start(parec_heard).value_or(-1);
            const auto sounding = std::find_if(ours.begin(), ours.end(), [](std::int16_t s) { return s != 0; });
            const double sound_from_ms = static_cast<double>(sounding - ours.begin()) / 48.0;
            const std::string figures =
                "the recording began at " + std::to_string(began) + " ms of the sound, parec at " +
                std::to_string(parec_began) + " ms; parec holds " + std::to_string(lacking.reference_ms) +
                " ms from where both began, the game track lacks " + std::to_string(lacking.lacking_ms) +
                " ms of it, " + std::to_string(lacking.longest_ms) + " ms at most in a row, from " +
                std::to_string(lacking.longest_from_ms) + " ms on; the track sounds from " +
                std::to_string(sound_from_ms) + " ms, parec's first bytes came " + std::to_string(parec_came_ms) +
                " ms after the recording began";
            if (lacking.reference_ms < 100) {
                GTEST_SKIP() << "the sound server delivered nearly nothing to parec either: " << figures;
            }
            EXPECT_LE(lacking.longest_ms, 50) << figures;
            EXPECT_LE(sound_from_ms, std::max(parec_came_ms, 0.0) + 50) << figures;
            RecordProperty(std::string(c.name) + (busy_per_core > 0 ? ", busy" : ", quiet"), figures);
        }
    }
}

// Players that write as games do, started before and after the recorder, each make a beep at the
// instant the screen flashes; in the clip as a player presents it, every beep sits with its flash, late
// by what the player itself queued before it (a game keeps up to 20 ms; its own timing says how much),
// and the flash where the X server drew it.
TEST_F(EngineSound, FlashesAndBeepsFromEveryKindOfPlayerComeOutOfTheClipTogether) {
    painter->stop_animating();
    const auto run = run_sync_cases(GALVONY_TONE_PLAYER, dir.path());
    ASSERT_EQ(run.error, "");
    SCOPED_TRACE("flashes at " + ::testing::PrintToString(run.flashes) + ", beeps at " +
                 ::testing::PrintToString(run.beeps));
    for (const SyncCase& c : run.cases) {
        const std::string name = c.player + (c.started_before ? ", started before" : ", started after");
        EXPECT_TRUE(c.found) << name << ": no beep of " << c.hz << " Hz by its flash";
        ASSERT_TRUE(c.heard_ms) << name << ": the player did not say when its beep was heard";
        // The flash is on screen somewhere between the painter's request and the server's answer: a starved
        // X server draws it late, and the clip rightly shows it then. Within 25 ms of some moment in between.
        const std::string figures = name + ": beep " + std::to_string(c.offset_ms) + " ms after the flash, heard " +
                                    std::to_string(*c.heard_ms) + " ms after the instant (flash " +
                                    std::to_string(c.flash_ms) + " ms, beep " + std::to_string(c.beep_ms) +
                                    " ms after the instant in the clip; drawn " + std::to_string(c.draw_asked_ms) +
                                    " to " + std::to_string(c.drawn_ms) + " ms after the instant)";
        EXPECT_GE(c.error_ms(), -25 - c.drawn_ms) << figures;
        EXPECT_LE(c.error_ms(), 25 - c.draw_asked_ms) << figures;
        RecordProperty(name, std::to_string(c.error_ms()));
    }

    // Each sound track of the recorded clip declares the encoder's priming.
    const std::string file = galvony::testing::read_file(dir / "sync.mp4");
    const std::vector<std::uint8_t> bytes(file.begin(), file.end());
    for (int track = 1; track <= 2; ++track) {
        const auto elst = find_box(bytes, "moov/trak[" + std::to_string(track) + "]/edts/elst");
        ASSERT_TRUE(elst) << "track " << track;
        EXPECT_EQ(read_be(bytes, elst->offset + elst->header + 12, 4), native_aac_delay()) << "track " << track;
    }
}

}  // namespace
}  // namespace galvony::core
