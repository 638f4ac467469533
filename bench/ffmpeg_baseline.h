#pragma once

#include <string>
#include <vector>

namespace galvony::bench {

// The engine's bitrate for 1920 x 1080 at this rate (30 Mbit/s for 2560 x 1440 at 60, by pixel rate).
double engine_bitrate(int fps);

struct FfmpegBaseline {
    std::string display;
    int fps = 60;
    int seconds = 20;
    // Without: ffmpeg as its command line stands (libavcodec then runs x264 on frame threads, which hold
    // frames back despite zerolatency). With: the engine's zero-latency set-up of slice threads.
    bool slices = false;
    std::vector<std::string> pulse_sources;  // each one more stereo AAC track
    std::string out;
};

// ffmpeg's x11grab (and pulse inputs) into libx264 ultrafast/zerolatency at the engine's bitrate, GOP,
// profile and size, and AAC.
std::vector<std::string> ffmpeg_baseline_args(const FfmpegBaseline& baseline);

}  // namespace galvony::bench
