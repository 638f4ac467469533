// Breaks in a steady tone recorded by the sound thread, against parec recording the same sources at the
// same time (the engine continuity test's cases and counting), quiet and with one busy loop per core:
//
//   galvony-sound-breaks-bench [--seconds N]        (per run, default 20; bench/sound_breaks_bench.sh)
//   galvony-sound-breaks-bench --two-cores N        one run of N seconds (at least 180 is the long case) with
//                                                   the sound thread on two cores that each also run two
//                                                   busy loops: breaks and runs of silence per track
//   galvony-sound-breaks-bench --stops              galvony-record, unprivileged, stopped as a process and as
//                                                   its sound thread alone for 0.3 s and 1 s each, with and
//                                                   without a voice-chat app: each track of the clip against
//                                                   parec
//   galvony-sound-breaks-bench --unprivileged-busy N   galvony-record, unprivileged, N seconds at 1080p60 of a
//                                                   moving screen with five busy loops on every core, with a
//                                                   voice-chat app: each track of the clip against parec
//   galvony-sound-breaks-bench --busy N             the same with the recorder allowed to raise its threads'
//                                                   priority
//   galvony-sound-breaks-bench --real-case N [--runs R]
//                                                   both of these, R times each (default 3), and per track
//                                                   the most our clip held beyond parec over the runs:
//                                                   breaks, runs of silence and the longest of them
//
// The real case stands for a player's desktop while a game runs: a microphone rendered by a sink of its own
// (the test world's remapped monitor), a voice-chat app named "Discord" playing its own tone, a moving
// 1080p60 screen, five busy loops on every core. Kept on two cores (taskset -c 0,1 bench/sound_breaks_bench.sh
// ...), the whole world, sound server included, stands for a machine of two cores.
//
// Each load runs every player (paplay, a 5 ms game-like player, pacat at 200 ms) once on the output and
// once on the microphone. Needs the test world of scripts/test-env for its PulseAudio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "galvony/testing/temp_dir.h"
#include "moving_screen.h"
#include "recorder_stalls.h"
#include "sound_continuity.h"
#include "sound_runs.h"

namespace {

using namespace galvony::core::testing;
using namespace std::chrono_literals;

void print_tracks(const std::vector<TrackBreaks>& tracks) {
    for (const auto& track : tracks) {
        std::printf(
            "  %-4s %-13s breaks ours %zu in %.1f s (%zu more than parec's), parec %zu in %.1f s; "
            "silences of 20 ms or more ours %zu (longest %.1f ms), parec %zu (longest %.1f ms)\n",
            track.track.c_str(), steady_player_name(track.player), track.ours, track.ours_seconds, track.beyond,
            track.parec, track.parec_seconds, track.ours_holes, track.ours_longest_hole_ms, track.parec_holes,
            track.parec_longest_hole_ms);
    }
}

// True, having said why, when a run could not be made.
template <class Run>
bool failed(const Run& run) {
    if (run.error.empty()) {
        return false;
    }
    std::fprintf(stderr, "sound-breaks-bench: %s\n", run.error.c_str());
    return true;
}

int run_stops() {
    for (const bool call_app : {false, true}) {
        for (const auto length : {300ms, 1000ms}) {
            galvony::testing::TempDir dir;
            RecorderRunOptions options;
            options.call_app = call_app;
            options.stalls = {{Stalled::Process, length},
                              {Stalled::Process, length},
                              {Stalled::SoundThread, length},
                              {Stalled::SoundThread, length}};
            const auto run = run_recorder(GALVONY_TONE_PLAYER, GALVONY_RECORD_TOOL, dir.path(), options);
            if (failed(run)) {
                return 1;
            }
            std::printf("%s; the process stopped twice for %lld ms, then the sound thread alone twice:\n",
                        call_app ? "with a voice-chat app" : "the whole output",
                        static_cast<long long>(length.count()));
            print_tracks(run.tracks);
        }
    }
    return 0;
}

// One run of the real case, while the caller's moving screen runs; nothing when it could not be made.
std::optional<RecorderRun> run_busy(int seconds, bool unprivileged) {
    galvony::testing::TempDir dir;
    RecorderRunOptions options;
    options.call_app = true;
    options.length = std::chrono::seconds(seconds);
    options.busy_per_core = 5;
    options.unprivileged = unprivileged;
    options.recorder_args = {"--fps", "60"};
    auto run = run_recorder(GALVONY_TONE_PLAYER, GALVONY_RECORD_TOOL, dir.path(), options);
    if (failed(run)) {
        return std::nullopt;
    }
    std::printf("%d s of a moving 1080p60 screen, %s, five busy loops on each of %zu cores, a voice-chat app:\n",
                seconds, unprivileged ? "unprivileged" : "priority allowed", allowed_cores().size());
    print_tracks(run.tracks);
    std::fflush(stdout);
    return run;
}

// The real case, unprivileged and with priority allowed, `runs` times each: what each track held beyond parec
// at the most.
int run_real_case(int seconds, int runs) {
    galvony::bench::MovingScreen screen;
    if (!screen.start()) {
        std::fputs("sound-breaks-bench: cannot draw the moving screen\n", stderr);
        return 1;
    }
    struct Worst {
        std::size_t breaks = 0;  // beyond parec's, for the same length of sound
        long holes = 0;          // runs of silence beyond parec's
        double longest_ms = 0;   // how much longer our longest silence was than parec's
        std::size_t parec_breaks = 0;
    };
    std::vector<std::pair<std::string, Worst>> worst;  // by track
    for (const bool unprivileged : {true, false}) {
        for (int round = 1; round <= runs; ++round) {
            std::printf("run %d of %d: ", round, runs);
            const auto run = run_busy(seconds, unprivileged);
            if (!run) {
                return 1;
            }
            for (const auto& track : run->tracks) {
                auto at =
                    std::find_if(worst.begin(), worst.end(), [&](const auto& w) { return w.first == track.track; });
                if (at == worst.end()) {
                    at = worst.insert(worst.end(), {track.track, Worst{}});
                }
                Worst& w = at->second;
                w.breaks = std::max(w.breaks, track.beyond);
                w.holes = std::max(w.holes, static_cast<long>(track.ours_holes) - static_cast<long>(track.parec_holes));
                w.longest_ms = std::max(w.longest_ms, track.ours_longest_hole_ms - track.parec_longest_hole_ms);
                w.parec_breaks = std::max(w.parec_breaks, track.parec);
            }
        }
    }
    std::printf(
        "the most any run's clip held beyond parec of the same sources (%d runs unprivileged, %d with priority "
        "allowed):\n",
        runs, runs);
    for (const auto& [track, w] : worst) {
        std::printf(
            "  %-4s breaks %zu more (parec heard up to %zu of the players' own), silences %ld more, the "
            "longest %+.1f ms\n",
            track.c_str(), w.breaks, w.parec_breaks, w.holes, w.longest_ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    bool two_cores = false;
    if (argc == 2 && std::strcmp(argv[1], "--stops") == 0 && std::getenv("GALVONY_TEST_WORLD")) {
        return run_stops();
    }
    const bool unprivileged_busy = argc == 3 && std::strcmp(argv[1], "--unprivileged-busy") == 0;
    if ((unprivileged_busy || (argc == 3 && std::strcmp(argv[1], "--busy") == 0)) &&
        std::getenv("GALVONY_TEST_WORLD")) {
        const int length = std::atoi(argv[2]);
        if (length >= 5) {
            galvony::bench::MovingScreen screen;
            if (!screen.start()) {
                std::fputs("sound-breaks-bench: cannot draw the moving screen\n", stderr);
                return 1;
            }
            return run_busy(length, unprivileged_busy) ? 0 : 1;
        }
    }
    if ((argc == 3 || (argc == 5 && std::strcmp(argv[3], "--runs") == 0)) && std::strcmp(argv[1], "--real-case") == 0 &&
        std::getenv("GALVONY_TEST_WORLD")) {
        const int length = std::atoi(argv[2]);
        const int runs = argc == 5 ? std::atoi(argv[4]) : 3;
        if (length >= 5 && runs >= 1) {
            return run_real_case(length, runs);
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) {
        seconds = std::atoi(argv[2]);
    } else if (argc == 3 && std::strcmp(argv[1], "--two-cores") == 0) {
        seconds = std::atoi(argv[2]);
        two_cores = true;
    }
    if (seconds < 5 || !std::getenv("GALVONY_TEST_WORLD")) {
        std::fputs(
            "usage: galvony-sound-breaks-bench [--seconds N | --two-cores N | --stops | --unprivileged-busy N |\n"
            "                                   --busy N | --real-case N [--runs R]]\n"
            "  (N >= 5, under scripts/test-env)\n",
            stderr);
        return 2;
    }
    if (two_cores) {
        galvony::testing::TempDir dir;
        const auto run = run_continuity(GALVONY_TONE_PLAYER, dir.path(), SteadyPlayer::Pacat200ms, SteadyPlayer::Paplay,
                                        std::chrono::seconds(seconds), ContinuityLoad::TwoBusyCores);
        if (failed(run)) {
            return 1;
        }
        std::printf("%d s on two cores, each also running two busy loops; ours against parec of the same source\n",
                    seconds);
        print_tracks(run.tracks);
        return 0;
    }
    std::printf(
        "breaks in a steady 440 Hz tone, each player %d s on each track; ours against parec of the same source\n",
        seconds);
    for (const auto load : {ContinuityLoad::Quiet, ContinuityLoad::BusyCores}) {
        const bool busy = load == ContinuityLoad::BusyCores;
        struct Total {
            double ours = 0, parec = 0, beyond = 0, ours_seconds = 0, parec_seconds = 0;
        };
        Total totals[2];  // game, mic
        for (const auto& [game, mic] : continuity_rotation()) {
            galvony::testing::TempDir dir;
            const auto run =
                run_continuity(GALVONY_TONE_PLAYER, dir.path(), game, mic, std::chrono::seconds(seconds), load);
            if (failed(run)) {
                return 1;
            }
            for (std::size_t t = 0; t < run.tracks.size() && t < 2; ++t) {
                const auto& track = run.tracks[t];
                std::printf("  %-5s %-4s %-13s ours %3zu in %5.1f s (%zu more than parec's), parec %3zu in %5.1f s\n",
                            busy ? "busy" : "quiet", track.track.c_str(), steady_player_name(track.player), track.ours,
                            track.ours_seconds, track.beyond, track.parec, track.parec_seconds);
                totals[t].ours += static_cast<double>(track.ours);
                totals[t].parec += static_cast<double>(track.parec);
                totals[t].beyond += static_cast<double>(track.beyond);
                totals[t].ours_seconds += track.ours_seconds;
                totals[t].parec_seconds += track.parec_seconds;
            }
        }
        auto per_minute = [](double breaks, double seconds) { return seconds > 0 ? breaks * 60 / seconds : 0; };
        // A starved player breaks its own sound, and parec hears that too: what is ours is how many more.
        std::printf(
            "%s breaks per minute: game ours %.1f, parec %.1f, more than parec's %.1f; "
            "mic ours %.1f, parec %.1f, more than parec's %.1f\n",
            busy ? "busy " : "quiet", per_minute(totals[0].ours, totals[0].ours_seconds),
            per_minute(totals[0].parec, totals[0].parec_seconds), per_minute(totals[0].beyond, totals[0].ours_seconds),
            per_minute(totals[1].ours, totals[1].ours_seconds), per_minute(totals[1].parec, totals[1].parec_seconds),
            per_minute(totals[1].beyond, totals[1].ours_seconds));
    }
    return 0;
}
