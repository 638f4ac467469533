/*
 * Builds the argument list, program name first, for an ffmpeg run that captures an X11 display and
 * encodes it at a rate scaled from the screen's pixel rate. ffmpeg applies options to the next
 * file named, so the list runs inputs, then output settings, then the output path.
 */
#include "ffmpeg_baseline.h"

#include <algorithm>
#include <thread>

#include "moving_screen.h"

namespace galvony::bench {

double engine_bitrate(int fps) {
    // The divisor is 2560 x 1440 x 60, so 1920 x 1080 at 60 gives 16.875 Mbit/s. Starting with a
    // double keeps the whole product out of integer arithmetic.
    return std::clamp(30e6 * k_screen_width * k_screen_height * fps / 221184000.0, 4e6, 80e6);
}

std::vector<std::string> ffmpeg_baseline_args(const FfmpegBaseline& baseline) {
    const double bitrate = engine_bitrate(baseline.fps);
    const auto peak = std::to_string(static_cast<long long>(bitrate * 1.5));
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(baseline.fps),
                                     "-video_size",
                                     std::to_string(k_screen_width) + "x" + std::to_string(k_screen_height),
                                     "-i",
                                     baseline.display};
    for (const auto& source : baseline.pulse_sources) {
        args.insert(args.end(), {"-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-i", source});
    }
    // Placed after the last -i, so it limits the output's length, not an input's.
    args.insert(args.end(), {"-t", std::to_string(baseline.seconds)});
    // Input 0 is the screen and the pulse sources follow from 1, hence <=. Without explicit maps
    // ffmpeg would pick just one audio stream.
    for (std::size_t input = 0; input <= baseline.pulse_sources.size(); ++input) {
        args.insert(args.end(), {"-map", std::to_string(input)});
    }
    args.insert(args.end(), {"-c:v",         "libx264",
                             "-preset",      "ultrafast",
                             "-tune",        "zerolatency",
                             "-profile:v",   "high",
                             "-x264-params", "8x8dct=1",
                             "-pix_fmt",     "yuv420p",
                             "-b:v",         std::to_string(static_cast<long long>(bitrate)),
                             "-maxrate",     peak,
                             "-bufsize",     peak,
                             "-g",           std::to_string(2 * baseline.fps),
                             "-bf",          "0"});
    // hardware_concurrency() may return 0 when unknown; the clamp turns that into one thread.
    if (baseline.slices) {
        // As the engine sets libx264 up: slice threads, at most four.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        args.insert(args.end(), {"-thread_type", "slice", "-threads", std::to_string(threads)});
    }
    if (!baseline.pulse_sources.empty()) {
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
    }
    args.push_back(baseline.out);
    return args;
}

}  // namespace galvony::bench
