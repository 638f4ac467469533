// How far apart a flash and a beep made at the same instant come out of a saved clip, for sound players
// of each kind started before and after the recorder (the same cases and measurement as the engine's
// sync test), over a few rounds:
//
//   galvony-av-sync-bench [--rounds R] [--busy N] [--unprivileged] [--minutes M]
//                                             (default 3 rounds; bench/av_sync_bench.sh runs it)
//
// --busy runs N busy loops on every core this process may use, from before the recorder starts until its
// clip is saved, as a game keeps the machine; --unprivileged records without the right to raise any
// thread's priority, as most desktop users do; --minutes has each round's recorder record M minutes (under
// that load) before its cases, as one that has run through a long game. Each case's error is measured twice: against
// the instant the painter was asked to flash at (its own lateness included), and against when the X server drew the
// flash by its own clock; the second is what the recorder did. The last lines give the median and the
// extremes of the second over every case of every round: sound within 20 ms of its picture passes, and a case
// whose beep the clip does not hold fails.
//
// Needs the test world of scripts/test-env for its PulseAudio; the picture is on a private X server of
// its own, so nothing else draws on it. To stand for a machine of two cores, keep the bench itself on two
// (scripts/test-env -- taskset -c 6,7 build/bench/galvony-av-sync-bench ...), not the whole world: the world's
// sound server, kept on the busy loops' cores, was seen to stall for seconds at a time on a shared machine, and the
// clip then had no sound where the cases were.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "av_sync.h"
#include "galvony/core/av_error.h"
#include "galvony/testing/temp_dir.h"
#include "x11_world.h"

namespace {

// This bench again, without the right to raise a thread's priority; returns only when that fails.
int run_unprivileged(int argc, char** argv) {
    std::vector<std::string> args{"prlimit", "--nice=0:0", "--"};
    if (::geteuid() == 0) {
        args.insert(args.end(), {"setpriv", "--inh-caps", "-sys_nice", "--bounding-set", "-sys_nice"});
    }
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unprivileged") != 0) {
            args.emplace_back(argv[i]);
        }
    }
    args.emplace_back("--dropped");
    std::vector<char*> exec_args;
    for (auto& arg : args) {
        exec_args.push_back(arg.data());
    }
    exec_args.push_back(nullptr);
    ::execvp(exec_args[0], exec_args.data());
    std::perror("av-sync-bench: prlimit");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    galvony::core::av_log_setup();
    int rounds = 3;
    unsigned busy = 0;
    bool unprivileged = false;
    bool dropped = false;
    int minutes = 0;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
            busy = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
            minutes = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--unprivileged") == 0) {
            unprivileged = true;
        } else if (std::strcmp(argv[i], "--dropped") == 0) {
            dropped = true;
        } else {
            usage = true;
        }
    }
    if (usage || rounds < 1 || minutes < 0 || !std::getenv("GALVONY_TEST_WORLD")) {
        std::fputs(
            "usage: galvony-av-sync-bench [--rounds R] [--busy N] [--unprivileged] [--minutes M]   (under "
            "scripts/test-env)\n",
            stderr);
        return 2;
    }
    if (unprivileged && !dropped) {
        return run_unprivileged(argc, argv);
    }
    galvony::core::testing::PrivateX display(640, 360);
    if (!display.ok()) {
        std::fputs("av-sync-bench: Xvfb did not start\n", stderr);
        return 1;
    }
    setenv("DISPLAY", display.display().c_str(), 1);
    std::printf("%s, %u busy loops on each core, cases after %d minutes of recording:\n",
                dropped ? "unprivileged" : "priority allowed", busy, minutes);
    std::printf(
        "ms: error against the server's drawing (beep minus flash in the clip, less heard minus drawn), error\n"
        "against the instant, beep minus flash in the clip, heard and drawn after the instant (flash and beep\n"
        "after the instant in the clip)\n");
    std::vector<double> errors;
    int missing = 0;  // cases whose beep or flash the clip does not hold where it belongs
    for (int round = 1; round <= rounds; ++round) {
        galvony::testing::TempDir dir;
        const auto run = galvony::core::testing::run_sync_cases(GALVONY_TONE_PLAYER, dir.path(), busy,
                                                                std::chrono::minutes(minutes));
        if (!run.error.empty()) {
            std::fprintf(stderr, "av-sync-bench: %s\n", run.error.c_str());
            return 1;
        }
        std::printf("round %d\n", round);
        for (const auto& c : run.cases) {
            if (!c.found) {
                ++missing;
                std::printf("  %-12s started %-6s  no beep by its flash\n", c.player.c_str(),
                            c.started_before ? "before" : "after");
                continue;
            }
            const auto error = c.sync_error_ms();
            if (error) {
                errors.push_back(*error);
            }
            std::printf("  %-12s started %-6s  %+7.1f  %+7.1f  %+7.1f  %+7.1f %+7.1f   (flash %+6.1f, beep %+6.1f)\n",
                        c.player.c_str(), c.started_before ? "before" : "after", error.value_or(NAN), c.error_ms(),
                        c.offset_ms, c.heard_ms.value_or(NAN), c.drawn_by_server_ms.value_or(NAN), c.flash_ms,
                        c.beep_ms);
        }
    }
    if (errors.empty()) {
        std::puts("no case measured");
        return 1;
    }
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    // A case without its beep is sound the clip lost, or laid too far off to be told: it fails as a wide error does.
    const bool within = errors.front() >= -20 && errors.back() <= 20 && missing == 0;
    std::printf(
        "error against the server's drawing over %zu cases: median %+.1f ms, from %+.1f to %+.1f ms, %d without "
        "their beep (%s)\n",
        errors.size(), median, errors.front(), errors.back(), missing, within ? "within 20 ms" : "BEYOND 20 ms");
    return 0;
}
