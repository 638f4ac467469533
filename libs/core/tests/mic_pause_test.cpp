// A microphone that stops delivering for a while, its stream open: the pause is silence at its own place, the
// sound after it lies where it was heard and is whole, and the track keeps pace with the clock meanwhile. A
// server that is only held up, its source capturing on, is no pause: nothing of its late sound is lost.
#include <gtest/gtest.h>

#include <cmath>

#include "galvony/core/audio.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mic_pauses.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Stretches of sound in a track: runs of samples that are not silent, gaps under 10 ms joined (a tone passes
// through zero now and then).
struct Stretch {
    std::uint64_t from = 0;
    std::uint64_t frames = 0;
};
std::vector<Stretch> stretches_in(const std::vector<std::int16_t>& samples) {
    constexpr std::uint64_t k_join = 480;
    std::vector<Stretch> found;
    for (std::uint64_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 1000) {
            continue;
        }
        if (!found.empty() && i - (found.back().from + found.back().frames) < k_join) {
            found.back().frames = i + 1 - found.back().from;
        } else {
            found.push_back({i, 1});
        }
    }
    return found;
}

std::string stretches_text(const std::vector<Stretch>& stretches) {
    std::string text;
    for (const auto& s : stretches) {
        text += " [" + std::to_string(static_cast<double>(s.from) / 48000).substr(0, 6) + " s, " +
                std::to_string(static_cast<double>(s.frames) / 48000).substr(0, 6) + " s]";
    }
    return text;
}

class MicPauses : public ::testing::Test {
protected:
    void SetUp() override {
        if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
            GTEST_SKIP() << "needs the private world of scripts/test-env";
        }
    }
};

// Each stretch of the tone the writer wrote (the pauses after which it went on with a new one) lies where it was
// heard, whole and unbroken.
void expect_stretches(const MicPauseRun& run, const std::vector<std::chrono::milliseconds>& lengths) {
    const auto found = stretches_in(run.track);
    const std::string figures = "stretches in the track:" + stretches_text(found);
    ASSERT_EQ(found.size(), run.starts.size()) << figures;
    ASSERT_EQ(found.size(), lengths.size()) << figures;
    constexpr std::int64_t k_within = 30 * 48;  // a packet or two
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(found[k].from), static_cast<double>(run.starts[k]), k_within)
            << "stretch " << k << " does not lie where it was heard; " << figures;
        EXPECT_NEAR(static_cast<double>(found[k].frames), static_cast<double>(lengths[k].count() * 48), k_within)
            << "stretch " << k << " is not whole; " << figures;
        const auto breaks = count_breaks(
            std::vector<std::int16_t>(run.track.begin() + static_cast<std::ptrdiff_t>(found[k].from),
                                      run.track.begin() + static_cast<std::ptrdiff_t>(found[k].from + found[k].frames)),
            k_tone_hz);
        std::string at;
        for (const std::size_t position : breaks.at) {
            at += " " + std::to_string(static_cast<double>(found[k].from + position) / 48000).substr(0, 6) + " s";
        }
        EXPECT_EQ(breaks.at.size(), 0u) << "stretch " << k << " breaks at" << at << "; " << figures;
    }
}

TEST_F(MicPauses, SoundAfterAPauseLiesWhereItWasHeardAndThePauseIsSilence) {
    // Each stretch of the tone is 1.5 s. The last pause is longer than the server keeps sound for a reader.
    constexpr auto k_stretch = 1500ms;
    const std::vector<WriterPause> pauses{
        {k_stretch, 5s, false}, {2 * k_stretch, 5s, true}, {3 * k_stretch, 23s, false}};
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 4 * k_stretch, pauses, false);
    ASSERT_EQ(run.error, "");
    expect_stretches(run, {k_stretch, k_stretch, k_stretch, k_stretch});
    // Meanwhile the track kept pace with the clock, as for any source that has gone quiet: a clip saved during
    // a pause has the microphone's silence up to its end. The pause is found once the source has stood still for
    // a second, as a delivery held up may come that late.
    for (std::size_t k = 0; k + 1 < run.starts.size(); ++k) {
        const std::uint64_t paused = run.starts[k] + 72000;
        for (const auto& [at, lag] : run.lags) {
            if (at > paused + 72000 && at + 24000 < run.starts[k + 1]) {
                EXPECT_LT(lag, 24000) << "pause " << k << ", " << static_cast<double>(at) / 48000 << " s";
            }
        }
    }
}

TEST_F(MicPauses, AServerHeldUpIsNoPauseAndItsLateSoundLands) {
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 12s, {}, true);
    ASSERT_EQ(run.error, "");
    const auto track = compare_tone("mic", SteadyPlayer::Paplay, run.track, run.parec, k_tone_hz);
    const std::string figures = std::to_string(track.ours) + " breaks in " + std::to_string(track.ours_seconds) +
                                " s, parec " + std::to_string(track.parec) + " in " +
                                std::to_string(track.parec_seconds) + " s; " + std::to_string(track.ours_holes) +
                                " holes (longest " + std::to_string(track.ours_longest_hole_ms) + " ms), parec " +
                                std::to_string(track.parec_holes) + " (longest " +
                                std::to_string(track.parec_longest_hole_ms) + " ms)";
    EXPECT_GT(track.ours_seconds, 11.5) << figures;
    EXPECT_LE(static_cast<double>(track.beyond), 1 + 2 * std::sqrt(static_cast<double>(track.parec))) << figures;
    EXPECT_LE(track.ours_holes, track.parec_holes) << figures;
    EXPECT_LE(track.ours_longest_hole_ms, track.parec_longest_hole_ms + 20) << figures;
    // The tone starts where it was written and runs on whole.
    const auto found = stretches_in(run.track);
    ASSERT_EQ(found.size(), 1u) << stretches_text(found);
    EXPECT_NEAR(static_cast<double>(found[0].from), static_cast<double>(run.starts[0]), 30 * 48);
}

// A device whose delivery a loaded machine held up for most of a second, which then came all at once, is no
// pause: its sound runs on unbroken where it was heard. A pause of about as long is still silence at its place.
TEST_F(MicPauses, ADeliveryHeldUpRunsOnAndAShortPauseIsSilence) {
    const std::vector<WriterPause> pauses{{1500ms, 800ms, false, true}, {3000ms, 900ms, false, false}};
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 5s, pauses, false);
    ASSERT_EQ(run.error, "");
    expect_stretches(run, {3000ms, 2000ms});
}

// A device whose delivery a loaded machine held up for longer than a pause is waited for, which then came all at
// once: the silence its track was padded with meanwhile gives way to that sound, which runs on unbroken where it
// was heard.
TEST_F(MicPauses, ADeliveryHeldUpPastThePauseWaitTakesThePaddingsPlace) {
    for (const auto held : {1500ms, 3000ms}) {
        SCOPED_TRACE(std::to_string(held.count()) + " ms held up");
        galvony::testing::TempDir dir;
        const auto run = run_mic_pauses(dir.path(), 5s, {{1500ms, held, false, true}}, false);
        ASSERT_EQ(run.error, "");
        expect_stretches(run, {5000ms});
    }
}

}  // namespace
}  // namespace galvony::core
