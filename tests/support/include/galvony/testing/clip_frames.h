#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace galvony::testing {

// One decoded picture of a clip's first video track, read back with ffprobe and ffmpeg.
struct ClipFrame {
    double time = 0;  // presentation time in seconds
    int width = 0;
    int height = 0;
    // Mean luma (0-255, limited range) of a strip near the left edge, half way down: about 16 where the
    // picture has a black bar there.
    double left_edge_luma = 0;
};

// Every picture in presentation order; empty when the clip cannot be read.
std::vector<ClipFrame> clip_frames(const std::filesystem::path& clip);

// Consecutive pictures that agree on whether a bar is at their left edge: a picture letterboxed into a
// wider output shows as a run with bars, a picture that fills it as one without.
struct EdgeRun {
    bool bars = false;
    double from = 0;  // the first picture's time
    double to = 0;    // the last picture's time
    std::size_t frames = 0;
};
std::vector<EdgeRun> edge_runs(const std::vector<ClipFrame>& frames);

// "full 0.00-2.03 (61), bars 2.07-4.97 (84)": for failure messages.
std::string describe(const std::vector<EdgeRun>& runs);

}  // namespace galvony::testing
