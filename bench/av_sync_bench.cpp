// How far apart a flash and a beep made at the same instant come out of a saved clip, for sound players
// of each kind started before and after the recorder (the same cases and measurement as the engine's
// sync test), over a few rounds:
//
//   galvony-av-sync-bench [--rounds R]        (default 3; bench/av_sync_bench.sh runs it)
//
// Needs the test world of scripts/test-env for its PulseAudio; the picture is on a private X server of
// its own, so nothing else draws on it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "av_sync.h"
#include "galvony/core/av_error.h"
#include "galvony/testing/temp_dir.h"
#include "x11_world.h"

int main(int argc, char** argv) {
    galvony::core::av_log_setup();
    int rounds = 3;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::atoi(argv[2]);
    }
    if (rounds < 1 || !std::getenv("GALVONY_TEST_WORLD")) {
        std::fputs("usage: galvony-av-sync-bench [--rounds R]   (under scripts/test-env)\n", stderr);
        return 2;
    }
    galvony::core::testing::PrivateX display(640, 360);
    if (!display.ok()) {
        std::fputs("av-sync-bench: Xvfb did not start\n", stderr);
        return 1;
    }
    setenv("DISPLAY", display.display().c_str(), 1);
    std::printf(
        "ms: error (where the clip puts the beep from its flash, less when the player's timing says it was heard),\n"
        "beep minus flash in the clip, heard after the instant (flash and beep after the instant in the clip)\n");
    for (int round = 1; round <= rounds; ++round) {
        galvony::testing::TempDir dir;
        const auto run = galvony::core::testing::run_sync_cases(GALVONY_TONE_PLAYER, dir.path());
        if (!run.error.empty()) {
            std::fprintf(stderr, "av-sync-bench: %s\n", run.error.c_str());
            return 1;
        }
        std::printf("round %d\n", round);
        for (const auto& c : run.cases) {
            if (!c.found) {
                std::printf("  %-12s started %-6s  no beep by its flash\n", c.player.c_str(),
                            c.started_before ? "before" : "after");
                continue;
            }
            std::printf("  %-12s started %-6s  %+7.1f  %+7.1f  %+7.1f   (flash %+6.1f, beep %+6.1f)\n",
                        c.player.c_str(), c.started_before ? "before" : "after", c.error_ms(), c.offset_ms,
                        c.heard_ms.value_or(NAN), c.flash_ms, c.beep_ms);
        }
    }
    return 0;
}
