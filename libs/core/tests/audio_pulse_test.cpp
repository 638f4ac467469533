// Sound capture against a real PulseAudio: the test world's server (default sink galvony_out, default
// source galvony_mic remapped from galvony_mic_in's monitor) or a private one started here, with tone
// players as separate processes.
#include "galvony/core/audio_pulse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "capture_run.h"
#include "galvony/core/audio.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "sound_runs.h"
#include "sound_world.h"

extern char** environ;

namespace galvony::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using galvony::testing::TempDir;
using namespace testing;

class SharedServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_server()) {
            GTEST_SKIP() << "needs the PulseAudio of scripts/test-env";
        }
    }
    TempDir dir;
};

TEST_F(SharedServerTest, GameMicAndCallTracksEachHoldOnlyTheirOwnTone) {
    const ThreeTones players = play_three_tones(dir);

    CaptureRun run({AudioSource::System, AudioSource::Microphone, AudioSource::Call});
    // An idle null sink has rendered far ahead and sends its monitors nothing until the clock catches up.
    ASSERT_TRUE(wait_until(
        [&] {
            return run.recent_level(AudioSource::System, k_game_hz) > 0.1 &&
                   run.recent_level(AudioSource::Microphone, k_mic_hz) > 0.1 &&
                   run.recent_level(AudioSource::Call, k_call_hz) > 0.1;
        },
        6s));
    std::this_thread::sleep_for(1200ms);
    run.stop();
    ASSERT_FALSE(run.start_error()) << run.start_error()->text();
    EXPECT_TRUE(run.lines().empty()) << run.lines().front();

    struct Expect {
        AudioSource source;
        double own;
    };
    for (const auto& [source, own] : {Expect{AudioSource::System, k_game_hz}, Expect{AudioSource::Microphone, k_mic_hz},
                                      Expect{AudioSource::Call, k_call_hz}}) {
        const std::uint64_t end = run.write_pos(source);
        ASSERT_GT(end, 48000u) << audio_source_name(source);
        const auto samples = run.left(source, end - 48000, end - 4800);
        for (double hz : {k_game_hz, k_mic_hz, k_call_hz}) {
            if (hz == own) {
                EXPECT_GT(held_level(samples, hz), 0.1) << audio_source_name(source) << " lacks its tone " << hz;
            } else {
                EXPECT_LT(tone_level(samples, hz), 0.01) << audio_source_name(source) << " holds the tone " << hz;
            }
        }
    }
}

TEST_F(SharedServerTest, CallToneMovesBetweenGameAndCallAsTheAppStartsAndQuits) {
    const auto discord = copy_player_as(dir, "Discord");
    // Players that keep their sound queued, so that the machine's load breaks nothing of it.
    Child game({GALVONY_TONE_PLAYER, "--buffered", std::to_string(k_game_hz), "galvony_out"});
    CaptureRun run({AudioSource::System, AudioSource::Call});
    // The app must start after the sound thread has looked for it once.
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_game_hz) > 0.1; }, 4s));

    // "Discord" plays through a child of its own, which outlives it when it quits.
    Child app(
        {discord.string(), "--parent-of", GALVONY_TONE_PLAYER, "--buffered", std::to_string(k_call_hz), "galvony_out"});
    ASSERT_TRUE(wait_until(
        [&] { return process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())).size() >= 2; }, 2s));
    TreeKiller player_child(process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())));

    // While the app is not yet seen, its tone is part of the whole output.
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_call_hz) > 0.1; }, 3s));
    const auto seen_at = run.now();
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_call_hz) > 0.1; }, 7s))
        << "call track never got the app's tone";
    EXPECT_LT(run.now() - seen_at, 6s);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(run.recent_level(AudioSource::System, k_call_hz), 0.01);
    EXPECT_GT(run.recent_level(AudioSource::System, k_game_hz), 0.1);
    // Without the app, every other application's stream is followed as it comes.
    constexpr double k_late_hz = 800;
    Child late({GALVONY_TONE_PLAYER, "--buffered", std::to_string(k_late_hz), "galvony_out"});
    EXPECT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_late_hz) > 0.1; }, 2s))
        << "a stream that started later is missing from the system sound";
    EXPECT_LT(run.recent_level(AudioSource::Call, k_late_hz), 0.01);

    app.stop();
    const auto quit_at = run.now();
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_call_hz) > 0.1; }, 7s))
        << "the orphaned tone never came back to the game track";
    EXPECT_LT(run.now() - quit_at, 6s);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(run.recent_level(AudioSource::Call, k_call_hz), 0.01);
    run.stop();
    EXPECT_TRUE(run.lines().empty());
}

// The longest run of digital silence in `samples`, in milliseconds.
double longest_silence_ms(const std::vector<std::int16_t>& samples) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const std::int16_t sample : samples) {
        run = sample == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 48.0;
}

// The game plays on while the voice-chat app comes and goes: its track switches from the whole output to the
// output without the app and back, and each switch costs no more than itself, never a silence.
TEST_F(SharedServerTest, TheGameTrackPlaysOnThroughEachSwitchOfTheSystemSound) {
    const auto discord = copy_player_as(dir, "Discord");
    // A game that keeps its sound queued, so that the machine's load breaks nothing of it.
    Child game({GALVONY_TONE_PLAYER, "--buffered", std::to_string(k_game_hz), "galvony_out"});
    CaptureRun run({AudioSource::System, AudioSource::Call});
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_game_hz) > 0.1; }, 6s));
    const auto from = run.write_pos(AudioSource::System);

    Child app({discord.string(), "--buffered", std::to_string(k_call_hz), "galvony_out"});
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_call_hz) > 0.1; }, 8s))
        << "call track never got the app's tone";
    std::this_thread::sleep_for(1500ms);
    app.stop();
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_call_hz) < 0.01; }, 8s))
        << "the app's tone stayed in the call track";
    std::this_thread::sleep_for(1500ms);
    run.stop();
    const auto to = run.write_pos(AudioSource::System);
    ASSERT_GT(to, from + 4 * 48000);
    EXPECT_LT(longest_silence_ms(run.left(AudioSource::System, from, to)), 5.0);
    EXPECT_GT(held_level(run.left(AudioSource::System, from, to), k_game_hz), 0.1);
}

// Players that write as games do make a beep at a known instant; the track holds it where it was heard.
TEST_F(SharedServerTest, BeepsLandOnTheTrackWhereTheyWereHeard) {
    struct Kind {
        const char* name;
        std::vector<std::string> args;
    };
    const Kind kinds[] = {{"game 5 ms", {"--game", "5"}}, {"game 50 ms", {"--game", "50"}}, {"once", {"--once"}}};
    // The players start with the capture; their beeps come once an idle output has settled to their latency.
    CaptureRun run({AudioSource::System});
    const auto base = std::chrono::steady_clock::now() - run.now();  // the capture clock's zero
    std::vector<Child> players;
    std::vector<Duration> instants;
    galvony::testing::TempDir dir;
    auto heard_file = [&](int k) { return dir.path() / ("heard-" + std::to_string(k)); };
    for (int k = 0; k < 3; ++k) {
        instants.push_back(run.now() + 4000ms + k * 600ms);
        const auto at =
            std::chrono::duration_cast<std::chrono::nanoseconds>((base + instants.back()).time_since_epoch());
        std::vector<std::string> args{GALVONY_TONE_PLAYER};
        args.insert(args.end(), kinds[k].args.begin(), kinds[k].args.end());
        args.push_back(std::to_string(at.count()));
        args.push_back("1000");
        args.push_back("galvony_out");
        args.push_back(heard_file(k).string());
        players.emplace_back(args);
    }
    std::this_thread::sleep_until(base + instants.back() + 800ms);
    run.stop();
    for (int k = 0; k < 3; ++k) {
        const auto from = static_cast<std::uint64_t>(clock_position(instants[k] - 300ms));
        const auto samples = run.left(AudioSource::System, from, from + 24000);
        const auto loud =
            std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 3000; });
        ASSERT_NE(loud, samples.end()) << kinds[k].name;
        // A game's beep is heard after what it keeps queued, up to 20 ms; a stream made for it once it is
        // open. Each player's own stream timing says when; placement may stray 10 ms before it corrects.
        const auto heard_ns = heard_ns_from(heard_file(k));
        ASSERT_TRUE(heard_ns) << kinds[k].name << ": the player did not say when its beep was heard";
        const double heard_ms =
            static_cast<double>(
                *heard_ns -
                std::chrono::duration_cast<std::chrono::nanoseconds>((base + instants[k]).time_since_epoch()).count()) /
            1e6;
        const double ms = (static_cast<double>(loud - samples.begin()) / 48.0) - 300.0;
        EXPECT_NEAR(ms, heard_ms, 12) << kinds[k].name;
    }
}

class PrivateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
            GTEST_SKIP() << "needs the private world of scripts/test-env";
        }
        server_ = std::make_unique<PrivateServer>();
        ASSERT_TRUE(server_->ok()) << "private PulseAudio did not start";
    }
    std::unique_ptr<PrivateServer> server_;
};

TEST_F(PrivateServerTest, ADefaultSourceThatMonitorsAnOutputIsNoMicrophone) {
    ASSERT_TRUE(server_->pactl({"set-default-source", "out.monitor"}));
    auto backend = pulse_backend_connect([] { return Duration{}; }, server_->server());
    ASSERT_TRUE(backend) << backend.error().text();
    auto mic = (*backend)->open_microphone();
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().text(), "no microphone");
    ASSERT_TRUE(server_->pactl({"set-default-source", "mic"}));
    EXPECT_TRUE((*backend)->open_microphone());
}

TEST_F(PrivateServerTest, AChangeOfADefaultDeviceIsALossAndTheNextTickFollowsIt) {
    ASSERT_TRUE(server_->pactl({"set-default-sink", "out"}));
    ASSERT_TRUE(server_->pactl({"set-default-source", "mic"}));
    ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=other"}));
    Child tone = play_tone(k_game_hz, "other", {server_->env()});
    CaptureRun run({AudioSource::System, AudioSource::Microphone}, server_->server());
    std::this_thread::sleep_for(600ms);
    EXPECT_LT(run.recent_level(AudioSource::System, k_game_hz), 0.01);
    ASSERT_TRUE(server_->pactl({"set-default-sink", "other"}));
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_game_hz) > 0.1; }, 3s));
    // The new default input only monitors an output: no microphone, and no further line for it.
    ASSERT_TRUE(server_->pactl({"set-default-source", "out.monitor"}));
    std::this_thread::sleep_for(1500ms);
    run.stop();
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"galvony: System audio lost, retrying: the default output changed",
                                                     "galvony: Microphone audio lost, retrying: the default microphone "
                                                     "changed"}));
}

// How long a tone of `hz` is heard in `samples`, and how long it is not between where it is first and last
// heard, in milliseconds, judged 10 ms at a time.
struct Heard {
    double present_ms = 0;
    double absent_ms = 0;
};
Heard tone_heard(const std::vector<std::int16_t>& samples, double hz) {
    constexpr std::size_t k_block = 480;
    std::vector<bool> blocks;
    for (std::size_t at = 0; at + k_block <= samples.size(); at += k_block) {
        const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(at);
        blocks.push_back(tone_level(std::vector<std::int16_t>(begin, begin + k_block), hz) > 0.02);
    }
    const auto first = std::find(blocks.begin(), blocks.end(), true);
    const auto last = std::find(blocks.rbegin(), blocks.rend(), true).base();
    Heard heard;
    for (auto it = first; it < last; ++it) {
        (*it ? heard.present_ms : heard.absent_ms) += 10;
    }
    return heard;
}

// Expects a game track of a numbered ramp to lack no more than 50 ms in a row of what parec's recordings of the
// outputs (`heard`) hold, adding the figures to `figures`. Where they hold next to nothing, the server delivered
// next to nothing, to parec either: the test is skipped, saying so.
void expect_no_more_lacking_than_parec(const std::vector<std::int16_t>& game, const std::vector<fs::path>& heard,
                                       std::string& figures) {
    std::vector<std::vector<std::int16_t>> recordings;
    for (const auto& file : heard) {
        recordings.push_back(left_of_file(file));
    }
    const auto lacking = lacking_sound(game, recordings);
    figures += "the game track lacks " + std::to_string(lacking.lacking_ms) + " ms of the " +
               std::to_string(lacking.reference_ms) + " ms parec heard, " + std::to_string(lacking.longest_ms) +
               " ms at most in a row";
    if (lacking.reference_ms < 100) {
        GTEST_SKIP() << "the sound server delivered nearly nothing to parec either: " << figures;
    }
    EXPECT_LE(lacking.longest_ms, 50) << figures;
}

// A game as a busy machine keeps one: its mixer at 50 ms with its own sound thread keeping it fed, a ramp on the left
// that numbers its sound (numbered_ramp_pcm, in `file`), the right silent.
Child play_numbered_game(const fs::path& file, const PrivateServer& server) {
    galvony::testing::write_file(file, numbered_ramp_pcm(20s));
    std::vector<std::string> player{"pacat", "--playback", "--latency-msec=50", "--device=out"};
    player.insert(player.end(), k_raw_format.begin(), k_raw_format.end());
    player.push_back(file.string());
    return Child(at_realtime(player), {server.env()});
}

// The game and the voice-chat app play on the default output, which changes back and forth: the user picks
// another, or a headset is unplugged and plugged in again (its sink goes and comes back). The server moves both
// there. The game track follows the new output, and the call runs on in its own track, each losing no more than
// what the server's own moves leave unheard. On a machine whose every core is busy, with the recorder unprivileged,
// the game track lacks nothing that parec of the two outputs heard, to within a few packets: its sound numbers its
// milliseconds, so that what the server itself did not deliver is told apart.
TEST_F(PrivateServerTest, AChangeOfTheDefaultOutputCostsNoMoreThanTheServersOwnMove) {
    // Each step changes the default output once, between "out" and "head", and starts on "out".
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> steps;
        unsigned busy_per_core = 0;
    };
    const Case cases[] = {
        {"the user picks another output and back, twice",
         {{"set-default-sink", "head"},
          {"set-default-sink", "out"},
          {"set-default-sink", "head"},
          {"set-default-sink", "out"}}},
        // A sink that comes back is the default again, as the user had chosen it.
        {"a headset picked, unplugged, plugged in and unplugged",
         {{"set-default-sink", "head"}, {"unload-module", "head"}, {"load-module", "head"}, {"unload-module", "head"}}},
        {"the user picks another output and back while five busy loops run on each core",
         {{"set-default-sink", "head"}, {"set-default-sink", "out"}},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool busy = c.busy_per_core > 0;
        PrivateServer server;
        ASSERT_TRUE(server.ok()) << "private PulseAudio did not start";
        ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
        TempDir dir;
        // Every sound the head sink hears, in a recording for each time it is there.
        std::vector<Child> parecs;
        std::vector<fs::path> head_files;
        std::string head_module;
        // At a small latency, so that neither sink renders far ahead and the recordings keep to the time; under load
        // at real-time priority, so that they hold what the server delivered.
        auto record = [&](const std::string& source, const fs::path& file) {
            return busy ? start_reference_parec(source, file, {server.env()})
                        : start_parec(source, file, {server.env()}, {"--latency-msec=10"});
        };
        auto load_head = [&] {
            const auto loaded = galvony::testing::run_process(
                {"pactl", "-s", server.server(), "load-module", "module-null-sink", "sink_name=head"});
            if (loaded.exit_code != 0) {
                return false;
            }
            head_module = loaded.out.substr(0, loaded.out.find('\n'));
            head_files.push_back(dir.path() / ("head-" + std::to_string(head_files.size()) + ".raw"));
            parecs.push_back(record("head.monitor", head_files.back()));
            return true;
        };
        ASSERT_TRUE(load_head());
        const auto discord = copy_player_as(dir, "Discord");
        // Under load the game numbers its sound on the left and the app plays on the right.
        Child game = busy ? play_numbered_game(dir.path() / "game.raw", server)
                          : Child({GALVONY_TONE_PLAYER, "--buffered", std::to_string(k_game_hz)}, {server.env()});
        Child app =
            busy ? Child({discord.string(), "--side", "right", "--buffered", std::to_string(k_call_hz)}, {server.env()})
                 : Child({discord.string(), "--buffered", std::to_string(k_call_hz)}, {server.env()});
        std::optional<BusyCores> loops;
        std::optional<Unprivileged> unprivileged;
        if (busy) {
            // A new output plays the game only once it has played the silence it rendered ahead.
            std::this_thread::sleep_for(2500ms);
            loops.emplace(std::vector<int>{}, c.busy_per_core);
            unprivileged.emplace();
        }
        const int call_channel = busy ? 1 : 0;
        CaptureRun run({AudioSource::System, AudioSource::Call}, server.server());
        ASSERT_TRUE(wait_until(
            [&] {
                return (busy || run.recent_level(AudioSource::System, k_game_hz) > 0.1) &&
                       run.recent_level(AudioSource::Call, k_call_hz, 400ms, call_channel) > 0.1;
            },
            10s));
        parecs.push_back(record("out.monitor", dir.path() / "out.raw"));
        std::this_thread::sleep_for(1500ms);
        const auto from = run.write_pos(AudioSource::System);
        for (const auto& step : c.steps) {
            if (step[0] == "unload-module") {
                ASSERT_TRUE(server.pactl({"unload-module", head_module}));
            } else if (step[0] == "load-module") {
                ASSERT_TRUE(load_head());
            } else {
                ASSERT_TRUE(server.pactl(step));
            }
            std::this_thread::sleep_for(2s);
        }
        std::this_thread::sleep_for(500ms);
        const auto to = std::min(run.write_pos(AudioSource::System), run.write_pos(AudioSource::Call));
        parecs.clear();
        run.stop();
        loops.reset();
        ASSERT_GT(to, from + (2 * c.steps.size()) * 48000);
        auto channel = [&](const fs::path& file) { return channel_of_file(file, call_channel); };
        auto track = [&](AudioSource source) {
            return call_channel == 0 ? run.left(source, from, to) : run.right(source, from, to);
        };
        // The tones start and end on "out" and are away from it while they play on "head": what "head" did not
        // hear of that while is what the server's own moves cost. Ours may cost a few packets more at each change.
        std::string figures;
        std::vector<std::pair<AudioSource, double>> tones{{AudioSource::Call, k_call_hz}};
        if (!busy) {
            tones.insert(tones.begin(), {AudioSource::System, k_game_hz});
        }
        for (const auto& [source, hz] : tones) {
            double server_ms = tone_heard(channel(dir.path() / "out.raw"), hz).absent_ms;
            for (const auto& file : head_files) {
                server_ms -= tone_heard(channel(file), hz).present_ms;
            }
            const double ours_ms = tone_heard(track(source), hz).absent_ms;
            figures += std::string(audio_source_name(source)) + " unheard " + std::to_string(ours_ms) +
                       " ms, the server's moves " + std::to_string(server_ms) + " ms; ";
            EXPECT_LE(ours_ms, server_ms + 4 * 100) << audio_source_name(source) << ": " << figures;
        }
        if (busy) {
            std::vector<fs::path> heard{dir.path() / "out.raw"};
            heard.insert(heard.end(), head_files.begin(), head_files.end());
            expect_no_more_lacking_than_parec(run.left(AudioSource::System, from, to), heard, figures);
            if (IsSkipped()) {
                return;
            }
        }
        EXPECT_EQ(run.lines(), std::vector<std::string>(
                                   c.steps.size(), "galvony: System audio lost, retrying: the default output changed"))
            << figures;
        RecordProperty(c.name, figures);
    }
}

// The user moves the game to another output and back, the default output staying as it was, while the voice-chat
// app plays: the game track follows the inputs of the default output, so it holds the game before and after, and
// none of what the other output played of it but the few milliseconds both outputs played as the server moved it.
TEST_F(PrivateServerTest, AGameMovedToAnotherOutputIsNotInTheGameTrackUntilItComesBack) {
    for (const unsigned busy_per_core : {0u, 5u}) {
        SCOPED_TRACE(busy_per_core == 0 ? "quiet" : "five busy loops on each core");
        PrivateServer server;
        ASSERT_TRUE(server.ok()) << "private PulseAudio did not start";
        ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
        ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=head"}));
        TempDir dir;
        const auto discord = copy_player_as(dir, "Discord");
        std::optional<Child> heard(start_reference_parec("head.monitor", dir.path() / "head.raw", {server.env()}));
        Child game = play_numbered_game(dir.path() / "game.raw", server);
        Child app({discord.string(), "--side", "right", "--buffered", std::to_string(k_call_hz)}, {server.env()});
        // The output plays the game only once it has played the silence it rendered ahead.
        std::this_thread::sleep_for(2500ms);
        std::optional<BusyCores> loops;
        std::optional<Unprivileged> unprivileged;
        if (busy_per_core > 0) {
            loops.emplace(std::vector<int>{}, busy_per_core);
            unprivileged.emplace();
        }
        CaptureRun run({AudioSource::System, AudioSource::Call}, server.server());
        ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_call_hz, 400ms, 1) > 0.1; }, 10s));
        std::optional<std::uint32_t> input;
        ASSERT_TRUE(wait_until([&] { return (input = sink_input_of(game.pid(), server.server())).has_value(); }, 5s));
        std::this_thread::sleep_for(500ms);
        const auto from = run.write_pos(AudioSource::System);
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(server.pactl({"move-sink-input", std::to_string(*input), "head"}));
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(server.pactl({"move-sink-input", std::to_string(*input), "out"}));
        std::this_thread::sleep_for(2s);
        const auto to = run.write_pos(AudioSource::System);
        heard.reset();
        run.stop();
        loops.reset();
        ASSERT_GT(to, from + 3 * 48000);
        const auto track = run.left(AudioSource::System, from, to);
        const auto on_head = left_of_file(dir.path() / "head.raw");
        // What of the game the other output played, and how much of that the track holds.
        const auto lacking = lacking_sound(track, {on_head});
        const double held_ms = lacking.reference_ms - lacking.lacking_ms;
        const std::string figures = "the other output played " + std::to_string(lacking.reference_ms) +
                                    " ms of the game, the game track holds " + std::to_string(held_ms) + " ms of it";
        ASSERT_GT(lacking.reference_ms, 1000) << figures;
        EXPECT_LE(held_ms, 10) << figures;
        // The game is in the track on either side of its time on the other output.
        const auto sounding = [&](std::size_t at) {
            return std::count_if(track.begin() + static_cast<std::ptrdiff_t>(at),
                                 track.begin() + static_cast<std::ptrdiff_t>(at + 48000),
                                 [](std::int16_t sample) { return sample != 0; });
        };
        EXPECT_GT(sounding(0), 12000) << "the game track lacks the game before it moved";
        EXPECT_GT(sounding(track.size() - 48000), 12000) << "the game track lacks the game once it came back";
        EXPECT_TRUE(run.lines().empty()) << run.lines().front();
    }
}

// Where a sound lies between two tracks that cover the same time: the stretches where both hold it and where
// neither does, between the first and the last frame either holds it. A lone zero inside the sound, in one track
// or where it crosses zero as it goes from one track to the other, is a sample of it that rounds to nothing.
struct Split {
    std::vector<std::pair<std::size_t, std::size_t>> both;  // where, and how many frames
    std::vector<std::pair<std::size_t, std::size_t>> neither;
};
Split split_between(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    const std::size_t size = std::min(a.size(), b.size());
    auto holds = [&](const std::vector<std::int16_t>& x, std::size_t n) {
        return x[n] != 0 || (n > 0 && n + 1 < size && x[n - 1] != 0 && x[n + 1] != 0);
    };
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t n = 0; n < size; ++n) {
        if (holds(a, n) || holds(b, n)) {
            first = first.value_or(n);
            last = n;
        }
    }
    Split split;
    if (!first) {
        return split;
    }
    auto note = [](auto& stretches, std::size_t n) {
        if (!stretches.empty() && stretches.back().first + stretches.back().second == n) {
            ++stretches.back().second;
        } else {
            stretches.emplace_back(n, 1);
        }
    };
    for (std::size_t n = *first; n <= last; ++n) {
        const bool in_a = holds(a, n);
        const bool in_b = holds(b, n);
        if (in_a && in_b) {
            note(split.both, n);
        } else if (!in_a && !in_b &&
                   !(n > 0 && n + 1 < size && a[n] + b[n] == 0 && (a[n - 1] + b[n - 1]) * (a[n + 1] + b[n + 1]) < 0)) {
            note(split.neither, n);
        }
    }
    return split;
}

// The steps in a steady tone's phase, in milliseconds, and where: the phase of each 10 ms against the frame
// count, compared across the 10 ms between.
std::vector<std::pair<std::size_t, double>> phase_steps(const std::vector<std::int16_t>& samples, double hz) {
    constexpr std::size_t k_block = 480;
    std::vector<std::optional<double>> phases;
    for (std::size_t at = 0; at + k_block <= samples.size(); at += k_block) {
        std::complex<double> sum;
        double peak = 0;
        for (std::size_t n = at; n < at + k_block; ++n) {
            sum +=
                static_cast<double>(samples[n]) * std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(n) / 48000.0);
            peak = std::max(peak, std::abs(static_cast<double>(samples[n])));
        }
        phases.push_back(peak > 1000 ? std::optional(std::arg(sum)) : std::nullopt);
    }
    std::vector<std::pair<std::size_t, double>> steps;
    for (std::size_t k = 1; k + 1 < phases.size(); ++k) {
        if (!phases[k - 1] || !phases[k + 1]) {
            continue;
        }
        const double turned = std::remainder(*phases[k + 1] - *phases[k - 1], 2 * M_PI);
        const double ms = -turned / (2 * M_PI * hz) * 1000;
        if (std::abs(ms) > 0.05 && (steps.empty() || steps.back().first + 2 * k_block < k * k_block)) {
            steps.emplace_back(k * k_block, ms);
        }
    }
    return steps;
}

// The voice-chat app comes and goes while the game plays: the game in the left channel, the app in the right,
// so that each track's right channel shows where the call lies. The call is in exactly one of the game and call
// tracks at each switch, and the game's sound runs on without a step. Each plays two tones, which
// repeat only every few milliseconds: a single tone would match itself a period away, where its steps no longer
// show. On a machine whose every core is busy, with the recorder unprivileged, the game numbers its sound instead,
// and the game track lacks nothing that parec of the output heard, to within a few packets.
TEST_F(PrivateServerTest, EachSwitchHandsTheCallOverWithoutOverlapOrGap) {
    struct Case {
        const char* name;
        unsigned busy_per_core;
        int rounds;
    };
    for (const auto& c : {Case{"quiet", 0, 2}, Case{"five busy loops on each core", 5, 1}}) {
        SCOPED_TRACE(c.name);
        const bool busy = c.busy_per_core > 0;
        PrivateServer server;
        ASSERT_TRUE(server.ok()) << "private PulseAudio did not start";
        ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
        TempDir dir;
        const auto discord = copy_player_as(dir, "Discord");
        constexpr double k_game_low_hz = 150;
        constexpr double k_call_low_hz = 120;
        constexpr double k_high_hz = 1200;
        Child game = busy ? play_numbered_game(dir.path() / "game.raw", server)
                          : Child({GALVONY_TONE_PLAYER, "--side", "left", "--also", std::to_string(k_high_hz),
                                   "--buffered", std::to_string(k_game_low_hz)},
                                  {server.env()});
        std::optional<Child> parec;
        std::optional<BusyCores> loops;
        std::optional<Unprivileged> unprivileged;
        if (busy) {
            // A new output plays the game only once it has played the silence it rendered ahead.
            std::this_thread::sleep_for(2500ms);
            parec.emplace(start_reference_parec("out.monitor", dir.path() / "out.raw", {server.env()}));
            loops.emplace(std::vector<int>{}, c.busy_per_core);
            unprivileged.emplace();
        }
        CaptureRun run({AudioSource::System, AudioSource::Call}, server.server());
        ASSERT_TRUE(wait_until(
            [&] {
                return busy ? run.write_pos(AudioSource::System) > 48000
                            : run.recent_level(AudioSource::System, k_high_hz) > 0.05;
            },
            6s));
        const auto from = run.write_pos(AudioSource::System);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        for (int round = 0; round < c.rounds; ++round) {
            // The tone of the round before has ended in both tracks.
            std::this_thread::sleep_for(500ms);
            const auto call_from = std::min(run.write_pos(AudioSource::System), run.write_pos(AudioSource::Call));
            // "Discord" plays through a child of its own, which plays on when it quits.
            Child app({discord.string(), "--parent-of", GALVONY_TONE_PLAYER, "--side", "right", "--also",
                       std::to_string(k_high_hz), "--buffered", std::to_string(k_call_low_hz)},
                      {server.env()});
            ASSERT_TRUE(wait_until(
                [&] { return process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())).size() >= 2; },
                2s));
            TreeKiller player(process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())));
            ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_high_hz, 400ms, 1) > 0.05; }, 8s))
                << "the call track never got the app's tone";
            std::this_thread::sleep_for(1s);
            app.stop();
            ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_high_hz, 400ms, 1) < 0.01; }, 8s))
                << "the call stayed in the call track after the app quit";
            std::this_thread::sleep_for(1s);
            calls.emplace_back(call_from,
                               std::min(run.write_pos(AudioSource::System), run.write_pos(AudioSource::Call)));
        }
        const auto to = run.write_pos(AudioSource::System);
        parec.reset();
        run.stop();
        loops.reset();
        EXPECT_TRUE(run.lines().empty()) << ::testing::PrintToString(run.lines());

        std::string figures;
        for (const auto& [call_from, call_to] : calls) {
            const auto split = split_between(run.right(AudioSource::System, call_from, call_to),
                                             run.right(AudioSource::Call, call_from, call_to));
            for (const auto& [at, frames] : split.both) {
                figures +=
                    "both " + std::to_string(frames / 48.0) + " ms at " + std::to_string((call_from + at) / 48) + "; ";
            }
            for (const auto& [at, frames] : split.neither) {
                figures += "neither " + std::to_string(frames / 48.0) + " ms at " +
                           std::to_string((call_from + at) / 48) + "; ";
            }
            // Where the call goes back to the game track, each frame of it lies in one track, but the two tracks
            // may stand apart by as much as the stamps of their streams parted since the call came: a few
            // milliseconds.
            for (const auto& stretches : {split.both, split.neither}) {
                for (const auto& [at, frames] : stretches) {
                    EXPECT_LE(frames, 480u) << "at " << (call_from + at) / 48 << " ms";
                }
            }
            // Together the two tracks hold one steady tone but there.
            auto call = run.right(AudioSource::System, call_from, call_to);
            const auto own = run.right(AudioSource::Call, call_from, call_to);
            for (std::size_t n = 0; n < std::min(call.size(), own.size()); ++n) {
                call[n] = static_cast<std::int16_t>(call[n] + own[n]);
            }
            for (const auto at : count_two_tone_breaks(call, k_call_low_hz, k_high_hz).at) {
                figures += "call broken at " + std::to_string((call_from + at) / 48) + "; ";
            }
        }
        const auto game_sound = run.left(AudioSource::System, from, to);
        if (busy) {
            expect_no_more_lacking_than_parec(game_sound, {dir.path() / "out.raw"}, figures);
            if (IsSkipped()) {
                return;
            }
        } else {
            for (const auto& [at, ms] : phase_steps(game_sound, k_game_low_hz)) {
                figures += "game step " + std::to_string(ms) + " ms at " + std::to_string((from + at) / 48) + "; ";
            }
            const auto game_breaks = count_two_tone_breaks(game_sound, k_game_low_hz, k_high_hz).at;
            for (const auto at : game_breaks) {
                figures += "game broken at " + std::to_string((from + at) / 48) + "; ";
            }
            EXPECT_TRUE(game_breaks.empty()) << figures;
        }
        RecordProperty(c.name, figures);
    }
}

// Holds one thread for a while as soon as the server makes the first record stream after this starts, which is
// the recorder's first new stream when it finds a voice-chat app, or the first after an application's new stream,
// which the recorder follows with one: the recorder's own sound thread, or the server's main thread, which hands
// every client its sound.
class HoldAtNewStream {
public:
    HoldAtNewStream(const PrivateServer& server, pid_t thread, bool own_thread, std::chrono::milliseconds length,
                    bool after_new_input = false) {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        const std::string address = server.server();
        std::vector<std::string> args{"pactl", "-s", address, "subscribe"};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&subscriber_, "pactl", &actions, nullptr, argv.data(), environ) != 0) {
            subscriber_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        events_ = ::fdopen(pipe_ends[0], "r");
        watcher_ = std::thread([this, thread, own_thread, length, after_new_input] {
            char line[256];
            bool input_seen = !after_new_input;
            while (events_ && std::fgets(line, sizeof line, events_)) {
                input_seen = input_seen || std::strstr(line, "'new' on sink-input");
                if (input_seen && std::strstr(line, "'new' on source-output")) {
                    held_ = own_thread ? hold_own_thread(thread, length) : hold_thread(thread, length);
                    break;
                }
            }
            done_ = true;
        });
    }
    ~HoldAtNewStream() {
        if (subscriber_ > 0) {
            ::kill(subscriber_, SIGKILL);
            ::waitpid(subscriber_, nullptr, 0);
        }
        watcher_.join();
        if (events_) {
            std::fclose(events_);
        }
    }
    HoldAtNewStream(const HoldAtNewStream&) = delete;
    HoldAtNewStream& operator=(const HoldAtNewStream&) = delete;

    bool done() const { return done_; }
    bool held() const { return held_; }

private:
    // A thread of this process is held from another process, as the machine holds it up.
    static bool hold_own_thread(pid_t thread, std::chrono::milliseconds length) {
        const pid_t holder = ::fork();
        if (holder == 0) {
            _exit(hold_thread(thread, length) ? 0 : 1);
        }
        int status = 0;
        return holder > 0 && ::waitpid(holder, &status, 0) == holder && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    pid_t subscriber_ = -1;
    FILE* events_ = nullptr;
    std::atomic<bool> done_{false};
    std::atomic<bool> held_{false};
    std::thread watcher_;
};

// The machine holds up the recorder's sound thread, or the server's main thread, for a while just as the recorder
// opens its new streams for a voice-chat app it found: the sound of that while reaches the old streams and the new
// ones late, or only the old ones. Neither the game's sound (left) nor the call's (right, in one track or the other)
// has a silence that the sink's own monitor does not have: what the players did not deliver in time is missing
// there too.
TEST_F(PrivateServerTest, AFindHeldUpByTheMachineLeavesNoSilenceTheServerDidNotHave) {
    struct Case {
        const char* name;
        bool sound_thread;  // else the server's main thread
    };
    for (const auto& c : {Case{"the sound thread", true}, Case{"the server's main thread", false}}) {
        SCOPED_TRACE(c.name);
        PrivateServer server;
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
        TempDir dir;
        const auto discord = copy_player_as(dir, "Discord");
        Child game({GALVONY_TONE_PLAYER, "--side", "left", "--buffered", std::to_string(k_game_hz)}, {server.env()});
        CaptureRun run({AudioSource::System, AudioSource::Call}, server.server());
        ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_game_hz) > 0.05; }, 6s));
        Child parec = start_parec("out.monitor", dir.path() / "out.raw", {server.env()}, {"--latency-msec=10"});
        std::this_thread::sleep_for(500ms);
        const auto from = run.write_pos(AudioSource::System);
        HoldAtNewStream hold(server, c.sound_thread ? run.thread_id() : server.pid(), c.sound_thread, 1200ms);
        Child app({discord.string(), "--parent-of", GALVONY_TONE_PLAYER, "--side", "right", "--buffered",
                   std::to_string(k_call_hz)},
                  {server.env()});
        ASSERT_TRUE(wait_until(
            [&] { return process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())).size() >= 2; }, 2s));
        TreeKiller player(process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())));
        ASSERT_TRUE(wait_until([&] { return hold.done(); }, 10s)) << "the recorder opened no new stream";
        ASSERT_TRUE(hold.held()) << "cannot hold the thread";
        ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_call_hz, 400ms, 1) > 0.05; }, 8s))
            << "the call track never got the app's tone";
        std::this_thread::sleep_for(1s);
        const auto to = std::min(run.write_pos(AudioSource::System), run.write_pos(AudioSource::Call));
        parec.stop();
        run.stop();
        EXPECT_TRUE(run.lines().empty()) << ::testing::PrintToString(run.lines());

        auto call = run.right(AudioSource::System, from, to);
        const auto own = run.right(AudioSource::Call, from, to);
        for (std::size_t n = 0; n < std::min(call.size(), own.size()); ++n) {
            call[n] = static_cast<std::int16_t>(call[n] + own[n]);
        }
        const auto reference = dir.path() / "out.raw";
        for (const auto& track :
             {compare_tone("game", SteadyPlayer::Buffered, run.left(AudioSource::System, from, to),
                           channel_of_file(reference, 0), k_game_hz),
              compare_tone("call", SteadyPlayer::Buffered, call, channel_of_file(reference, 1), k_call_hz)}) {
            const std::string figures = track.track + ": " + std::to_string(track.ours_seconds) +
                                        " s, longest silence " + std::to_string(track.ours_longest_hole_ms) +
                                        " ms, parec's " + std::to_string(track.parec_longest_hole_ms) + " ms";
            EXPECT_GT(track.ours_seconds, 1.5) << figures;
            EXPECT_LE(track.ours_longest_hole_ms, track.parec_longest_hole_ms + 20) << figures;
            RecordProperty(std::string(c.name) + " " + track.track, figures);
        }
    }
}

// A voice-chat app is often running long before anyone speaks: its stream opens only with the first word, which
// belongs in the call track whole and where it was heard. A stream opened for a beep, as a notification sound, has
// the sink mix in blocks of a few milliseconds; an ordinary one in blocks of our own streams' 20 ms fragment. What
// the sink mixed of a new stream before it could be followed is gone from any capture of that stream alone: a
// block, or two where following it took long.
TEST_F(PrivateServerTest, AnAppFoundBeforeItPlaysHasItsFirstSoundWhole) {
    struct Case {
        std::string name;
        bool beep;  // else 300 ms of tone on a stream with the server's default buffering
        // The sound thread is held up for a while just after it followed the app's new stream, whose first sound
        // then comes late: a little, or more than a delivery of a running stream may come late before it is
        // doubted.
        std::chrono::milliseconds held{0};
    };
    for (const auto& c : {Case{"a beep", true}, Case{"an ordinary stream", false},
                          Case{"an ordinary stream followed by a thread held up", false, 150ms},
                          Case{"an ordinary stream followed by a thread held up long", false, 600ms}}) {
        SCOPED_TRACE(c.name);
        PrivateServer server;
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(server.pactl({"set-default-sink", "out"}));
        TempDir dir;
        const auto discord = copy_player_as(dir, "Discord");
        Child game({GALVONY_TONE_PLAYER, "--side", "right", "--buffered", std::to_string(k_game_hz)}, {server.env()});
        CaptureRun run({AudioSource::System, AudioSource::Call}, server.server());
        std::optional<HoldAtNewStream> hold;
        if (c.held > 0ms) {
            ASSERT_TRUE(wait_until([&] { return run.thread_id() != 0; }, 2s));
            hold.emplace(server, run.thread_id(), true, c.held, true);
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Past the recheck that finds the app, which comes within a few seconds.
        const std::int64_t sound_ns = (static_cast<std::int64_t>(now.tv_sec) + 7) * 1'000'000'000 + now.tv_nsec;
        const auto report = dir.path() / "heard";
        const double length_ms = c.beep ? 200 : 300;
        Child app = c.beep ? Child({discord.string(), "--once", std::to_string(sound_ns), std::to_string(k_call_hz),
                                    "out", report.string()},
                                   {server.env()})
                           : Child({discord.string(), "--parent-of", "/bin/sh", "-c",
                                    "sleep 7 && exec \"$0\" --side left --for 300 --buffered \"$1\" out",
                                    GALVONY_TONE_PLAYER, std::to_string(k_call_hz)},
                                   {server.env()});
        const auto tree = [&] { return process_tree(process_snapshot(), static_cast<std::uint32_t>(app.pid())); };
        ASSERT_TRUE(wait_until([&] { return c.beep || tree().size() >= 2; }, 2s));
        TreeKiller player(tree());
        ASSERT_TRUE(wait_until([&] { return clock_position(run.now()) > 9 * 48000; }, 12s));
        run.stop();
        EXPECT_TRUE(run.lines().empty()) << ::testing::PrintToString(run.lines());
        EXPECT_TRUE(!hold || hold->held()) << "cannot hold the sound thread";

        const auto end = std::min(run.write_pos(AudioSource::Call), run.write_pos(AudioSource::System));
        const auto call = run.left(AudioSource::Call, 0, end);
        const auto loud = [](std::int16_t sample) { return std::abs(sample) > 1000; };
        const auto first = std::find_if(call.begin(), call.end(), loud);
        ASSERT_NE(first, call.end()) << "the call track lacks the app's sound";
        const auto last = std::find_if(call.rbegin(), call.rend(), loud);
        const double held_ms = static_cast<double>(call.rend() - last - (first - call.begin())) / 48.0;
        std::string figures = std::to_string(held_ms) + " ms of " + std::to_string(length_ms) + " ms held";
        EXPECT_GE(held_ms, length_ms - 45) << figures;
        if (const auto heard = heard_ns_from(report)) {
            // Within a packet or two of where the player's own timing put it.
            const double onset_ms =
                static_cast<double>(static_cast<std::int64_t>(first - call.begin()) - run.position_of_ns(*heard)) /
                48.0;
            figures += ", " + std::to_string(onset_ms) + " ms after it was heard";
            EXPECT_LE(std::abs(onset_ms), 30) << figures;
        } else {
            EXPECT_FALSE(c.beep) << "the player could not tell when its beep was heard";
        }
        // Nothing of it in the game track, before or after.
        const auto at = static_cast<std::uint64_t>(first - call.begin());
        EXPECT_LT(tone_level(run.left(AudioSource::System, at - 4800, at + 14400 + 4800), k_call_hz), 0.01) << figures;
        RecordProperty(c.name, figures);
    }
}

// Another session of the same user runs a voice-chat app of the same name on its own sound server, started first: the
// app whose call is on our server is the one followed, and its call leaves the game track for the call track.
TEST_F(PrivateServerTest, TheCallIsTheAppsWhoseSoundIsOnOurServer) {
    ASSERT_TRUE(server_->pactl({"set-default-sink", "out"}));
    PrivateServer theirs;
    ASSERT_TRUE(theirs.ok());
    TempDir dir;
    const auto discord = copy_player_as(dir, "Discord");
    constexpr double k_their_call_hz = 3100;
    Child their_call({discord.string(), "--buffered", std::to_string(k_their_call_hz), "out"}, {theirs.env()});
    Child game({GALVONY_TONE_PLAYER, "--buffered", std::to_string(k_game_hz), "out"}, {server_->env()});
    Child our_call({discord.string(), "--buffered", std::to_string(k_call_hz), "out"}, {server_->env()});
    ASSERT_LT(their_call.pid(), our_call.pid());
    // Both apps' streams run before the sound thread looks for the app.
    std::this_thread::sleep_for(1s);
    CaptureRun run({AudioSource::System, AudioSource::Call}, server_->server());
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Call, k_call_hz) > 0.1; }, 4s))
        << "the call track lacks the call";
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(run.recent_level(AudioSource::Call, k_call_hz), 0.1);
    EXPECT_LT(run.recent_level(AudioSource::System, k_call_hz), 0.01) << "the call stays in the game track";
    EXPECT_GT(run.recent_level(AudioSource::System, k_game_hz), 0.1);
    run.stop();
    EXPECT_TRUE(run.lines().empty()) << ::testing::PrintToString(run.lines());
}

TEST_F(PrivateServerTest, KillingTheServerLosesTheSourcesAndTheTracksGoOnWithSilence) {
    ASSERT_TRUE(server_->pactl({"set-default-sink", "out"}));
    ASSERT_TRUE(server_->pactl({"set-default-source", "mic"}));
    Child game = play_tone(k_game_hz, "out", {server_->env()});
    Child mic = play_tone(k_mic_hz, "mic_in", {server_->env()});
    CaptureRun run({AudioSource::System, AudioSource::Microphone, AudioSource::Call}, server_->server());
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::System, k_game_hz) > 0.1; }, 3s));
    ASSERT_TRUE(wait_until([&] { return run.recent_level(AudioSource::Microphone, k_mic_hz) > 0.1; }, 3s));

    server_->kill();
    const std::uint64_t killed_at = static_cast<std::uint64_t>(clock_position(run.now()));
    std::this_thread::sleep_for(2500ms);
    const std::uint64_t stopped_at = static_cast<std::uint64_t>(clock_position(run.now()));
    run.stop();

    const auto lines = run.lines();
    auto has_line = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has_line("galvony: System audio lost, retrying: ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line("galvony: Microphone audio lost, retrying: ")) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    for (AudioSource source : {AudioSource::System, AudioSource::Microphone, AudioSource::Call}) {
        // Padded to within a pass of a tenth of a second behind the clock.
        EXPECT_GE(run.write_pos(source) + 4800 + 4800, stopped_at) << audio_source_name(source);
        const auto after = run.left(source, killed_at + 24000, stopped_at - 9600);
        EXPECT_GT(after.size(), 48000u);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::int16_t s) { return s == 0; }))
            << audio_source_name(source);
    }
}

// A microphone built on an output's monitor gets its sound in blocks that the output renders ahead of
// playing it. Read a little slower than the stamps are refreshed, so that every snapshot falls at
// another moment of a block, the stamps must still run on evenly: any step in them is a drop or a fill
// in the track.
TEST_F(PrivateServerTest, AVirtualMicrophoneBuiltOnAMonitorIsStampedWithoutSteps) {
    ASSERT_TRUE(server_->pactl({"set-default-source", "mic"}));
    Child player({"pacat", "--playback", "--latency-msec=200", "--device=mic_in", "/dev/zero"}, {server_->env()});
    const auto started = std::chrono::steady_clock::now();
    auto backend =
        pulse_backend_connect([&] { return Duration(std::chrono::steady_clock::now() - started); }, server_->server());
    ASSERT_TRUE(backend) << backend.error().text();
    auto mic = (*backend)->open_microphone();
    ASSERT_TRUE(mic) << mic.error().text();

    std::optional<Duration> expected;
    std::vector<double> steps_ms;
    std::uint64_t frames = 0;
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    while (frames < 12 * 48000 && std::chrono::steady_clock::now() < give_up) {
        auto read = (*mic)->read([&](const SoundPacket& packet) {
            if (!packet.time) {
                return;
            }
            // Frame counts turned into time round to the nanosecond.
            if (expected && std::chrono::abs(*packet.time - *expected) > 1us) {
                steps_ms.push_back(std::chrono::duration<double, std::milli>(*packet.time - *expected).count());
            }
            expected = *packet.time + position_to_time(packet.frames);
            frames += packet.frames;
        });
        ASSERT_TRUE(read) << read.error().text();
        (*backend)->wait(101ms);
    }
    ASSERT_GE(frames, 12u * 48000) << "the microphone stopped delivering";
    const bool steady = std::all_of(steps_ms.begin(), steps_ms.end(), [](double step) { return std::abs(step) < 1.0; });
    EXPECT_TRUE(steady) << "steps (ms): " << ::testing::PrintToString(steps_ms);
}

TEST(PulseBackend, NoServerIsAnErrorAtOnce) {
    auto backend = pulse_backend_connect([] { return Duration{}; }, "unix:/nonexistent/galvony/native");
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().messages().front(), "cannot connect to the sound server");
}

}  // namespace
}  // namespace galvony::core
