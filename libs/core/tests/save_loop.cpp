// Records the X display and the default sound devices with the real engine, then saves clip after clip
// into a folder until it is killed: the kill tests pull the plug on it in the middle of a save.
//   galvony-save-loop FOLDER SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "galvony/core/recorder.h"
#include "galvony/core/save.h"

using namespace galvony::core;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: galvony-save-loop FOLDER SECONDS\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const double seconds = std::atof(argv[2]);
    RecorderConfig config;
    config.fps = 60;
    config.call_apps = {"Discord"};
    auto recorder = recorder_start(config);
    if (!recorder) {
        std::fprintf(stderr, "galvony-save-loop: %s\n", recorder.error().text().c_str());
        return 1;
    }
    // A busy machine may take a while for the first keyframe; the replay's length counts from there.
    while (!(*recorder)->shared()->codec.lock()->has_value()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::puts("saving");
    std::fflush(stdout);
    // One name over and over: a kill in the middle must leave the previous clip whole, or none.
    for (;;) {
        auto saved = recorder_save_clip(**recorder, folder / "Clip.mp4");
        if (!saved) {
            std::fprintf(stderr, "galvony-save-loop: %s\n", saved.error().text().c_str());
            return 1;
        }
    }
}
