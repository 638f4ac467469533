// The recorder stopped for a while as it records, the whole process or its sound thread alone, unprivileged
// as most desktop users run it: the sound server keeps what a late reader has not read, so each track of the
// saved clip holds no more breaks or silences than parec's recording of the same sound.
#include <gtest/gtest.h>

#include <cmath>

#include "galvony/platform/thread_priority.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "recorder_stalls.h"
#include "sound_world.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct StallCase {
    const char* name;
    bool call_app;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class RecorderStalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(RecorderStalls, NothingTheServerKeptIsLostWhileTheRecorderIsStopped) {
    if (!have_test_server() || !galvony::testing::have_env("DISPLAY")) {
        GTEST_SKIP() << "needs the X display and PulseAudio of scripts/test-env";
    }
    galvony::testing::TempDir dir;
    RecorderRunOptions options;
    options.call_app = GetParam().call_app;
    options.stalls = {
        {Stalled::Process, 300ms}, {Stalled::Process, 1s}, {Stalled::SoundThread, 300ms}, {Stalled::SoundThread, 1s}};
    const auto run = run_recorder(GALVONY_TONE_PLAYER, GALVONY_RECORD_TOOL, dir.path(), options);
    ASSERT_EQ(run.error, "");
    // Unprivileged, the recorder could not raise any of its threads, nor lowered any below where it started.
    const int started_at = galvony::current_thread_priority();
    ASSERT_FALSE(run.thread_levels.empty());
    for (const auto& [name, levels] : run.thread_levels) {
        for (const int level : levels) {
            EXPECT_EQ(level, started_at) << name;
        }
    }
    ASSERT_EQ(run.tracks.size(), options.call_app ? 3u : 2u);
    for (const auto& track : run.tracks) {
        const std::string figures =
            track.track + " track: " + std::to_string(track.ours) + " breaks in " + std::to_string(track.ours_seconds) +
            " s, parec " + std::to_string(track.parec) + " in " + std::to_string(track.parec_seconds) + " s; " +
            std::to_string(track.ours_holes) + " silences (longest " + std::to_string(track.ours_longest_hole_ms) +
            " ms), parec " + std::to_string(track.parec_holes) + " (longest " +
            std::to_string(track.parec_longest_hole_ms) + " ms)";
        EXPECT_GT(track.ours_seconds, run.seconds * 0.85) << figures;
        // A player the machine starves breaks its own sound, and parec hears that too, in slightly different
        // stretches: the counts differ by chance, by up to about twice their square root.
        const double by_chance = 2 * std::sqrt(static_cast<double>(track.parec));
        EXPECT_LE(static_cast<double>(track.beyond), 1 + by_chance) << figures;
        const double holes_by_chance = 2 * std::sqrt(static_cast<double>(track.parec_holes));
        EXPECT_LE(static_cast<double>(track.ours_holes), static_cast<double>(track.parec_holes) + holes_by_chance)
            << figures;
        EXPECT_LE(track.ours_longest_hole_ms, track.parec_longest_hole_ms + 20) << figures;
        RecordProperty(track.track, figures);
    }
}

// Without a voice-chat app the game track is the output's monitor; with one, the game and call tracks are
// mixes of the applications' own streams.
INSTANTIATE_TEST_SUITE_P(Sources, RecorderStalls,
                         ::testing::Values(StallCase{"TheWholeOutput", false}, StallCase{"WithAVoiceChatApp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galvony::core
