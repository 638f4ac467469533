#pragma once

// Real clips for the thumbnail tests, and a look at what the test process holds open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "galvony/testing/process.h"

namespace galvony::testing {

// A real clip made with ffmpeg: the left half red, the right half blue.
inline std::filesystem::path make_video(const std::filesystem::path& folder, int width, int height, double seconds) {
    const std::filesystem::path clip =
        folder / ("clip " + std::to_string(width) + "x" + std::to_string(height) + ".mp4");
    const std::string half = std::to_string(width / 2) + "x" + std::to_string(height);
    const auto made = run_process({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=red:s=" + half + ":d=" + std::to_string(seconds),
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=blue:s=" + half + ":d=" + std::to_string(seconds),
                                   "-filter_complex",
                                   "hstack",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   clip.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return clip;
}

// Whether this process holds the file open, as a decode does.
inline bool held_open(const struct stat& file) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace galvony::testing
