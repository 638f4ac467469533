// Recording a moving 1920 x 1080 screen at 60 fps: the CPU time per recorded second of our engine
// (tools/record, galvony-record) against ffmpeg's x11grab into libx264 ultrafast/zerolatency at the same
// bitrate, GOP, profile and size, both measured in the same run on the same moving picture.
//
//   galvony-record-bench [--seconds N] [--fps F]        (default: 20 s at 60 fps)
//
// Needs an X display of 1920 x 1080 (bench/record_bench.sh runs it under scripts/test-env). The moving
// picture is drawn by this process, whose own CPU time is not counted: each recorder is a child process
// measured by its rusage. The X server does the copying of every grab, so its CPU time during each run
// (less what drawing the picture costs it) is printed as well. Also printed: how many slots of the frame
// grid our clip filled.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "ffmpeg_baseline.h"
#include "moving_screen.h"

namespace {

using galvony::bench::ffmpeg_baseline_args;
using galvony::bench::field;
using galvony::bench::grid_slots_filled;
using galvony::bench::MovingScreen;
using galvony::bench::process_cpu_seconds;
using galvony::bench::run;
using galvony::bench::Run;
using galvony::bench::video_packet_times;
using galvony::bench::x_server_pid;

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    int fps = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--fps") == 0) {
            fps = std::atoi(argv[i + 1]);
        }
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || seconds < 1 || fps < 1) {
        std::fputs("usage: galvony-record-bench [--seconds N] [--fps F]   (on a 1920x1080 X display)\n", stderr);
        return 2;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("galvony-record-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    MovingScreen screen;
    if (!screen.start()) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string ours_clip = (folder / "ours.mp4").string();
    const std::string theirs_clip = (folder / "ffmpeg.mp4").string();

    const auto server = x_server_pid(display);
    auto server_cpu = [&] { return server ? process_cpu_seconds(*server) : 0.0; };
    const double server_idle_start = server_cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double server_painting = (server_cpu() - server_idle_start) / 2;  // drawing the moving picture

    double server_before = server_cpu();
    const Run ours = run({GALVONY_RECORD_TOOL, "--seconds", std::to_string(seconds), "--fps", std::to_string(fps),
                          "--no-audio", "--out", ours_clip});
    // ffmpeg twice: as its command line stands, and with the engine's slice threads.
    auto ffmpeg = [&](bool slices) {
        return run(ffmpeg_baseline_args({.display = display,
                                         .fps = fps,
                                         .seconds = seconds,
                                         .slices = slices,
                                         .pulse_sources = {},
                                         .out = theirs_clip}));
    };
    const double server_ours = server_cpu() - server_before;
    server_before = server_cpu();
    const Run theirs = ffmpeg(false);
    const double server_theirs = server_cpu() - server_before;
    server_before = server_cpu();
    const Run theirs_sliced = ffmpeg(true);
    const double server_sliced = server_cpu() - server_before;
    const auto times = video_packet_times(ours_clip);
    std::filesystem::remove_all(folder);
    if (!ours.ok || !theirs.ok || !theirs_sliced.ok || !times) {
        std::fprintf(stderr, "record-bench: a run failed (ours %d, ffmpeg %d %d, ffprobe %d)\n", ours.ok, theirs.ok,
                     theirs_sliced.ok, times.has_value());
        return 1;
    }

    const double recorded = field(ours.out, "recorded").value_or(seconds);
    const double ours_per_second = ours.cpu_seconds / recorded;
    const double theirs_per_second = theirs.cpu_seconds / seconds;
    const double sliced_per_second = theirs_sliced.cpu_seconds / seconds;
    // Slots of the grid our clip filled: over the whole clip, and after its first second, which holds the
    // encoder's start (the first frames take longer to encode).
    auto filled = [&](double from) { return grid_slots_filled(*times, fps, from, times->back()); };
    std::printf("moving 1920x1080 screen, %d fps, %d s\n", fps, seconds);
    std::printf("  galvony-record                     %.3f CPU s per recorded s  (%s)\n", ours_per_second,
                ours.out.substr(0, ours.out.find('\n')).c_str());
    std::printf("  ffmpeg x11grab + x264              %.3f CPU s per recorded s\n", theirs_per_second);
    std::printf("  ffmpeg x11grab + x264, slices      %.3f CPU s per recorded s\n", sliced_per_second);
    std::printf("  ratio galvony / ffmpeg             %.2f\n", ours_per_second / theirs_per_second);
    std::printf("  ratio galvony / ffmpeg, slices     %.2f\n", ours_per_second / sliced_per_second);
    if (server) {
        // What the server spent on each recorder's grabs: its time during the run less the painting.
        auto grabs = [&](double during, double recorded_seconds) {
            return during / recorded_seconds - server_painting;
        };
        const double ours_total = ours_per_second + grabs(server_ours, recorded);
        const double theirs_total = theirs_per_second + grabs(server_theirs, seconds);
        const double sliced_total = sliced_per_second + grabs(server_sliced, seconds);
        std::printf("  with the X server's grabs    galvony %.3f, ffmpeg %.3f, ffmpeg slices %.3f CPU s per s\n",
                    ours_total, theirs_total, sliced_total);
        std::printf("  ratios with the X server     %.2f, slices %.2f\n", ours_total / theirs_total,
                    ours_total / sliced_total);
        std::printf("  X server drawing the picture %.3f CPU s per s\n", server_painting);
    }
    if (!times->empty()) {
        std::printf(
            "  grid slots filled            %.1f %% of the clip's %zu packets, %.1f %% after its first second\n",
            filled(times->front()), times->size(), filled(times->front() + 1.0));
    }
    return 0;
}
