/*
 * Measures every video frame of a clip by running ffprobe for times and sizes and ffmpeg for the
 * brightness of a small strip near the left edge, then pairs the two results by position. The
 * frame list feeds a pass that groups neighbouring frames by whether the strip is dark, and a
 * formatter turns those runs into one line of text. An empty frame list stands for a failed tool
 * or a mismatch between the two, as well as for a clip without frames.
 */
#include "galvony/testing/clip_frames.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "galvony/testing/process.h"

namespace galvony::testing {

namespace {

// The strip whose luma is measured: a fixed size, so every picture gives the same number of bytes.
constexpr int k_strip_width = 8;
constexpr int k_strip_height = 64;
constexpr int k_strip_left = 8;

// A bar is the encoder's black (16); any picture the tests paint is far brighter.
constexpr double k_bar_luma = 32;

}  // namespace

std::vector<ClipFrame> clip_frames(const std::filesystem::path& clip) {
    std::vector<ClipFrame> frames;
    const auto probed = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "frame=pts_time,width,height", "-of", "csv=p=0", clip.string()});
    if (probed.exit_code != 0) {
        return {};
    }
    std::istringstream lines(probed.out);
    for (std::string line; std::getline(lines, line);) {
        // pts_time, width, height, in ffprobe's own order; empty side-data columns may follow.
        ClipFrame frame;
        if (std::sscanf(line.c_str(), "%lf,%d,%d", &frame.time, &frame.width, &frame.height) == 3) {
            frames.push_back(frame);
        }
    }
    // Centres the strip on the height of any picture: at 720 rows, ih/2-32 makes it cover rows 328
    // to 391.
    const std::string crop = "crop=" + std::to_string(k_strip_width) + ":" + std::to_string(k_strip_height) + ":" +
                             std::to_string(k_strip_left) + ":ih/2-" + std::to_string(k_strip_height / 2);
    // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, which would
    // break the pairing with ffprobe's list.
    const auto decoded = run_process({"ffmpeg", "-v", "error", "-i", clip.string(), "-map", "0:v:0", "-vf", crop,
                                      "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const std::size_t strip = static_cast<std::size_t>(k_strip_width) * k_strip_height;
    // Three frames must give exactly 3 * 512 = 1536 bytes; with any other size, index i could mean
    // different frames in the two lists.
    if (decoded.exit_code != 0 || decoded.out.size() != frames.size() * strip) {
        return {};
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < strip; ++j) {
            sum += static_cast<unsigned char>(decoded.out[i * strip + j]);
        }
        frames[i].left_edge_luma = sum / static_cast<double>(strip);
    }
    return frames;
}

std::vector<EdgeRun> edge_runs(const std::vector<ClipFrame>& frames) {
    std::vector<EdgeRun> runs;
    for (const ClipFrame& frame : frames) {
        const bool bars = frame.left_edge_luma < k_bar_luma;
        if (runs.empty() || runs.back().bars != bars) {
            runs.push_back(EdgeRun{bars, frame.time, frame.time, 0});
        }
        // A run ends at the time of its own last frame, not at the start of the next run, so a run
        // of one frame has equal ends.
        runs.back().to = frame.time;
        ++runs.back().frames;
    }
    return runs;
}

std::string describe(const std::vector<EdgeRun>& runs) {
    std::string text;
    char part[96];
    for (const EdgeRun& run : runs) {
        std::snprintf(part, sizeof part, "%s%s %.2f-%.2f (%zu)", text.empty() ? "" : ", ", run.bars ? "bars" : "full",
                      run.from, run.to, run.frames);
        text += part;
    }
    return text;
}

}  // namespace galvony::testing
