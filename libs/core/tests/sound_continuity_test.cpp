// A steady tone through players of each kind, recorded by the sound thread while parec records the same
// sources: the game and mic tracks hold no more breaks than what the server delivered, quiet and with
// every core busy as a game keeps it.
#include "sound_continuity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "galvony/core/audio.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "sound_runs.h"
#include "sound_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::vector<std::int16_t> sine(std::size_t samples, std::size_t phase = 0) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(9830 * std::sin(2 * M_PI * 440 * double(i + phase) / 48000)));
    }
    return out;
}

// The counting itself: what a glitch of the placement leaves in a tone, and lining up with a reference.
TEST(CountBreaks, FindsInsertedSilenceAndSkippedSound) {
    const auto whole = sine(48000);
    EXPECT_TRUE(count_breaks(whole, 440).at.empty());
    // 10 ms of silence inserted, then as much sound skipped: departures where it starts and where the
    // sound comes back.
    auto glitched = whole;
    std::fill(glitched.begin() + 20000, glitched.begin() + 20480, 0);
    EXPECT_EQ(count_breaks(glitched, 440).at, (std::vector<std::size_t>{20000, 20480}));
    // Sound skipped alone; and two departures closer than 100 samples are one break.
    auto skipped = whole;
    skipped.erase(skipped.begin() + 30000, skipped.begin() + 30100);
    skipped[31000] = 0;
    skipped[31050] = 0;
    EXPECT_EQ(count_breaks(skipped, 440).at.size(), 2u);

    // The same sound recorded from another starting point, and a break of its own in ours.
    auto reference = sine(40000, 5000);
    reference[10010] = 0;
    auto ours = whole;
    ours[15010] = 0;
    ours[25010] = 0;
    EXPECT_EQ(breaks_beyond(count_breaks(ours, 440), count_breaks(reference, 440)), 1u);
    EXPECT_EQ(breaks_beyond(count_breaks(ours, 440), count_breaks(whole, 440)), 2u);

    // A track that walks onto its stamps shrinks one packet in every few by a frame: over 4 cycles of the
    // tone in all, so that its phase at the end has come round again. None of that is a break; a run of
    // it placed twice still is.
    constexpr std::size_t k_packet = 600;
    std::vector<std::int16_t> walked;
    std::vector<std::uint8_t> pcm((k_packet + 1) * k_frame_bytes), shrunk;
    const std::size_t steps = static_cast<std::size_t>(std::lround(4 * 48000.0 / 440));
    const auto source = sine((k_packet + 1) * steps);
    for (std::size_t step = 0; step < steps; ++step) {
        for (std::size_t i = 0; i <= k_packet; ++i) {
            const std::int16_t sample = source[step * (k_packet + 1) + i];
            std::memcpy(pcm.data() + i * k_frame_bytes, &sample, 2);
            std::memcpy(pcm.data() + i * k_frame_bytes + 2, &sample, 2);
        }
        resample_frames(pcm, k_packet, shrunk);
        for (std::size_t i = 0; i < k_packet; ++i) {
            std::int16_t sample;
            std::memcpy(&sample, shrunk.data() + i * k_frame_bytes, 2);
            walked.push_back(sample);
        }
    }
    EXPECT_EQ(count_breaks(walked, 440).at, std::vector<std::size_t>{});
    auto doubled = walked;
    doubled.insert(doubled.begin() + 100000, walked.begin() + 100000 - 576, walked.begin() + 100000);
    EXPECT_EQ(count_breaks(doubled, 440).at, std::vector<std::size_t>{100000});
}

// Where a recording's sound lies in time, from a writer that a busy machine holds up as it does parec: its first
// piece comes late, and alone; what was captured meanwhile comes after it. Each piece is written when its sound was
// all captured, or later.
TEST(RecordingTimeline, ARecordingWrittenLateLiesWhereItsSoundWasCaptured) {
    galvony::testing::TempDir dir;
    const auto file = dir.path() / "late.raw";
    RecordingTimeline timeline(file);
    constexpr auto k_piece = 200ms;
    const std::string piece(static_cast<std::size_t>(k_piece.count()) * 48 * 4, '\0');
    const auto captured_from = std::chrono::steady_clock::now();
    {
        std::ofstream out(file, std::ios::binary);
        // Held up for a second and a half; then the first piece alone, and the rest a little later.
        std::this_thread::sleep_until(captured_from + 1500ms);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        out.flush();
        std::this_thread::sleep_for(100ms);
        int written = 1;
        for (; captured_from + (written + 1) * k_piece <= std::chrono::steady_clock::now(); ++written) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        out.flush();
        // Then on time, as each piece is whole.
        for (const int end = written + 10; written < end; ++written) {
            std::this_thread::sleep_until(captured_from + (written + 1) * k_piece);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            out.flush();
        }
    }
    std::this_thread::sleep_for(50ms);
    const double off_ms = static_cast<double>(timeline.frame_at(captured_from)) / 48.0;
    // The writer ran over a second late; a piece written on time tells where the sound lies, a busy machine's
    // scheduling aside.
    EXPECT_LE(std::abs(off_ms), 100) << "the recording's start lies " << off_ms << " ms off";
    const double behind_ms = std::chrono::duration<double, std::milli>(timeline.most_behind()).count();
    EXPECT_GE(behind_ms, 1000);
}

// The lag steps of at least `least` milliseconds either way, for a failure's message.
std::string steps_text(const std::vector<double>& steps_ms, double least) {
    std::string text;
    for (double step : steps_ms) {
        if (std::abs(step) >= least) {
            text += " " + std::to_string(step).substr(0, 5);
        }
    }
    return text;
}

struct LoadCase {
    ContinuityLoad load;
    std::vector<std::pair<SteadyPlayer, SteadyPlayer>> runs;  // the game and mic players of each run
    std::chrono::seconds length;
};

class SoundContinuity : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SoundContinuity, ASteadyToneHasNoMoreBreaksThanTheServerDelivered) {
    if (!have_test_server()) {
        GTEST_SKIP() << "needs the PulseAudio of scripts/test-env";
    }
    const auto& c = GetParam();
    for (const auto& [game, mic] : c.runs) {
        galvony::testing::TempDir dir;
        const auto run = run_continuity(GALVONY_TONE_PLAYER, dir.path(), game, mic, c.length, c.load);
        ASSERT_EQ(run.error, "");
        for (const auto& track : run.tracks) {
            const std::string name = track.track + " track, " + steady_player_name(track.player);
            const std::string figures =
                std::to_string(track.ours) + " breaks in " + std::to_string(track.ours_seconds) + " s, parec " +
                std::to_string(track.parec) + " in " + std::to_string(track.parec_seconds) + " s; " +
                std::to_string(track.ours_holes) + " holes (longest " + std::to_string(track.ours_longest_hole_ms) +
                " ms), parec " + std::to_string(track.parec_holes) + " (longest " +
                std::to_string(track.parec_longest_hole_ms) + " ms); " + std::to_string(track.ours_sound_seconds) +
                " s of sound, the server delivered " + std::to_string(track.delivered_seconds) +
                " s while ours recorded; parec wrote up to " + std::to_string(track.parec_behind_ms) +
                " ms after the server captured";
            // Our track holds the tone for nearly all of what the server delivered while it recorded: what parec
            // holds for that time, laid by when the server captured it. A machine that starves the server itself
            // leaves both with less, and the row says so; with next to nothing delivered there is nothing to judge.
            const double run_seconds = std::chrono::duration<double>(c.length).count();
            const double delivered = track.delivered_seconds;
            if (delivered < 1) {
                GTEST_SKIP() << "the sound server delivered next to nothing while ours recorded, to parec either: "
                             << name << ": " << figures;
            }
            if (delivered < run_seconds * 0.85 || track.parec_longest_hole_ms >= 1000) {
                RecordProperty(
                    name + ", the sound server starved",
                    "it delivered " + std::to_string(delivered) + " s of the tone while ours recorded; " + figures);
            }
            EXPECT_GT(track.ours_sound_seconds, delivered * 0.85) << name << ": " << figures;
            // A player the machine starves breaks its own sound, and parec hears that too; the two recordings
            // hold slightly different stretches of it, so its breaks differ by chance, by up to about twice
            // their square root.
            const double by_chance = 2 * std::sqrt(static_cast<double>(track.parec));
            EXPECT_LE(static_cast<double>(track.beyond), 1 + by_chance) << name << ": " << figures;
            // Sound that came late is still sound: no run of silence where parec heard the tone, beyond those
            // of a starved player, which again differ by chance.
            const double holes_by_chance = 2 * std::sqrt(static_cast<double>(track.parec_holes));
            EXPECT_LE(static_cast<double>(track.ours_holes), static_cast<double>(track.parec_holes) + holes_by_chance)
                << name << ": " << figures;
            // Nor any longer: the same sound with the same silences in it, a few milliseconds either way.
            EXPECT_LE(track.ours_longest_hole_ms, track.parec_longest_hole_ms + 20) << name << ": " << figures;
            RecordProperty(name, figures);
        }
    }
}

// A voice-chat app has been recording the microphone for a while when the recorder starts: the mic track
// holds sound from about when the game track does, and follows that app's recording without a jump. The
// sinks render two seconds ahead, so each source's first sound comes at its sink's next render; the
// microphone's comes first, while the output's stream still waits for its own.
TEST(MicStart, TheMicrophoneIsRecordedFromItsFirstMomentWithoutAJump) {
    if (!have_test_server()) {
        GTEST_SKIP() << "needs the PulseAudio of scripts/test-env";
    }
    galvony::testing::TempDir dir;
    const auto run = run_mic_start(dir.path(), 6s);
    ASSERT_EQ(run.error, "");
    const std::string steps = steps_text(run.lag.steps_ms, 0);
    const std::string figures =
        "output renders " + std::to_string(run.output_after_mic_ms) + " ms after the microphone; game sound from " +
        std::to_string(run.game_head_s) + " s, mic from " + std::to_string(run.mic_head_s) + " s; " +
        std::to_string(run.lag.sounding) + " of " + std::to_string(run.lag.stretches) + " stretches sounding, " +
        std::to_string(run.lag.matched) + " matched, lag steps (ms):" + steps;
    EXPECT_LE(run.mic_head_s, run.game_head_s + 0.2) << figures;
    // From there on the mic track holds sound, and nearly every tenth of a second of it is found in the
    // other recording...
    EXPECT_GE(run.lag.sounding * 10, run.lag.stretches * 9) << figures;
    EXPECT_GE(run.lag.matched * 10, run.lag.sounding * 9) << figures;
    // ...at a lag that never moves by more than a stamp's rounding from one tenth to the next: never a
    // jump, as when an offset is dropped or filled at once.
    EXPECT_LT(run.lag.largest_step_ms, 2.0) << figures;
    RecordProperty("mic start", figures);
}

// A microphone whose clock runs fast or slow against the machine's: the track keeps to the machine's
// clock, and walks there in steps nobody hears instead of dropping or filling what it is off at once.
TEST(DeviceClock, ATrackFollowsADeviceThatRunsFastOrSlowWithoutAJump) {
    if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
        GTEST_SKIP() << "needs the private world of scripts/test-env";
    }
    // Far beyond a real device's few hundred parts per million, so that the short run crosses the slack
    // where a jump would come.
    for (const double speed : {1.0012, 0.9988}) {
        galvony::testing::TempDir dir;
        const auto run = run_drift(dir.path(), speed, 15s);
        ASSERT_EQ(run.error, "") << speed;
        const auto& lag = run.lag;
        const double moved = static_cast<double>(lag.last_lag - lag.first_lag);
        const double clock_says = (speed - 1) * static_cast<double>(lag.last_at - lag.first_at);
        const std::string steps = steps_text(lag.steps_ms, 0.1);
        const std::string figures = "speed " + std::to_string(speed) + ": " + std::to_string(lag.matched) + " of " +
                                    std::to_string(lag.stretches) + " stretches matched; the lag moved " +
                                    std::to_string(moved) + " frames where the clock says " +
                                    std::to_string(clock_says) + "; steps (ms):" + steps;
        EXPECT_GE(lag.matched * 10, lag.stretches * 9) << figures;
        // A pace a busy machine's first references told a little wrong is healed as the track walks, toward the
        // device's pace and where its sound was heard: by two frames in a hundred at most, never a jump.
        EXPECT_LT(lag.largest_step_ms, 2.0) << figures;
        // The stamps let a device's clock run up to 4 ms before they follow it, and the track may stand off
        // them by up to the slack: never further from the machine's clock than both together.
        EXPECT_NEAR(moved, clock_says, static_cast<double>(k_placement_slack_frames + 4 * 48)) << figures;
        RecordProperty("speed " + std::to_string(speed), figures);
    }
}

// A microphone whose clock runs off its nominal rate by as much as cheap devices' do, and comes back to it: its track
// keeps where each part of its sound was heard, within the placement's slack all along, however long the device runs
// off, and without a jump. Quiet and with every core busy.
TEST(DeviceClock, ATrackKeepsWhereADeviceOffItsRateWasHeard) {
    if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
        GTEST_SKIP() << "needs the private world of scripts/test-env";
    }
    struct Case {
        const char* name;
        DevicePace pace;
        std::chrono::seconds length;
    };
    const Case cases[] = {
        {"0.5% slow, then at its rate", DevicePace(0.995, {{60s, 1.0}}), 90s},
        {"1% fast", DevicePace(1.01), 60s},
    };
    for (const bool busy : {false, true}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (busy ? ", every core busy" : ", quiet");
            galvony::testing::TempDir dir;
            const auto run = run_drift(dir.path(), c.pace, c.length, busy);
            ASSERT_EQ(run.error, "") << name;
            const auto& lag = run.lag;
            ASSERT_FALSE(lag.lags.empty()) << name;
            // Where the track lays each stretch against parec's recording, less how far the device's own count ran
            // off the machine's clock by then. Where parec's recording begins against ours is not known: what the
            // track must keep to is where it lays the device's sound all along, which is near its middle.
            std::vector<std::pair<std::size_t, double>> laid;
            for (const auto& [at, found] : lag.lags) {
                const double seconds = static_cast<double>(static_cast<std::int64_t>(at) - run.began) / 48000;
                laid.emplace_back(at, static_cast<double>(found) - c.pace.drift_by(seconds));
            }
            std::vector<double> sorted;
            for (const auto& [at, off] : laid) {
                sorted.push_back(off);
            }
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                             sorted.end());
            const double middle = sorted[sorted.size() / 2];
            double worst = 0;
            std::size_t worst_at = 0;
            double largest_step = 0;
            std::size_t step_at = 0;
            for (std::size_t k = 0; k < laid.size(); ++k) {
                const double off = laid[k].second - middle;
                if (std::abs(off) > std::abs(worst)) {
                    worst = off;
                    worst_at = laid[k].first;
                }
                // Per tenth of a second, over stretches that matched nothing in between.
                if (k > 0) {
                    const double tenths = static_cast<double>(laid[k].first - laid[k - 1].first) / 4800;
                    const double step = std::abs(laid[k].second - laid[k - 1].second) / tenths;
                    if (step > largest_step) {
                        largest_step = step;
                        step_at = laid[k].first;
                    }
                }
            }
            const std::string figures =
                name + ": " + std::to_string(lag.matched) + " of " + std::to_string(lag.stretches) +
                " stretches matched; the track lay " + std::to_string(worst / 48) + " ms off at " +
                std::to_string(static_cast<double>(worst_at) / 48000) + " s, its largest step " +
                std::to_string(largest_step / 48) + " ms a tenth of a second at " +
                std::to_string(static_cast<double>(step_at) / 48000) + " s";
            EXPECT_GE(lag.matched * 10, lag.stretches * 9) << figures;
            EXPECT_LE(std::abs(worst), static_cast<double>(k_placement_slack_frames)) << figures;
            // Toward where the sound was heard by two frames in a hundred at most: never a jump.
            EXPECT_LT(largest_step, 48.0 * 2) << figures;
            RecordProperty(name, figures);
        }
    }
}

void PrintTo(const LoadCase& c, std::ostream* out) { *out << continuity_load_name(c.load); }

std::string load_case_name(const ::testing::TestParamInfo<LoadCase>& info) {
    switch (info.param.load) {
        case ContinuityLoad::Quiet:
            return "Quiet";
        case ContinuityLoad::BusyCores:
            return "EveryCoreBusy";
        case ContinuityLoad::ServerStalls:
            return "ServerStalls";
        case ContinuityLoad::ServerHeldUp:
            return "ServerHeldUp";
        case ContinuityLoad::TwoBusyCores:
            return "TwoCoresTwiceBusy";
    }
    return "Unknown";
}

// One busy loop per core, as a game loads the machine. With far more work than cores (other programs
// besides the loops) the sound server itself can deliver a source late: its sound still lands where it
// belongs. The server stopped now and then stands for a machine that starves it, now and then for longer
// than a late delivery usually takes. The test runs alone, so that its loads are what it says.
INSTANTIATE_TEST_SUITE_P(
    Loads, SoundContinuity,
    ::testing::Values(LoadCase{ContinuityLoad::Quiet, continuity_rotation(), 10s},
                      LoadCase{ContinuityLoad::BusyCores, continuity_rotation(), 10s},
                      LoadCase{ContinuityLoad::ServerStalls, {{SteadyPlayer::Paplay, SteadyPlayer::Pacat200ms}}, 17s},
                      // Players that keep seconds queued, so that the server has the tone to deliver when it
                      // runs again, as a game's sound is there when a starved server catches up.
                      LoadCase{ContinuityLoad::ServerHeldUp, {{SteadyPlayer::Buffered, SteadyPlayer::Buffered}}, 14s},
                      LoadCase{ContinuityLoad::TwoBusyCores, {{SteadyPlayer::Pacat200ms, SteadyPlayer::Paplay}}, 20s}),
    load_case_name);

}  // namespace
}  // namespace galvony::core
