// The whole engine with sound: recording a moving 1920 x 1080 screen at 60 fps together with three sound
// sources (the output, the microphone and a voice-chat app's own stream, each playing a tone), CPU time
// per recorded second of our engine (tools/record, galvony-record, which also saves the clip) against
// ffmpeg's x11grab plus three PulseAudio inputs into libx264 ultrafast/zerolatency and AAC, both measured
// in the same run on the same picture and sound.
//
//   galvony-record-sound-bench [--seconds N]        (default: 20 s)
//
// Needs the test world of scripts/test-env with a 1920 x 1080 display (bench/record_sound_bench.sh).
// The picture and the tones come from this process and its players, whose CPU time is not counted: each
// recorder is a child process measured by its rusage.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"

extern "C" char** environ;

namespace {

using galvony::bench::field;
using galvony::bench::run;
using galvony::bench::Run;

constexpr int k_width = 1920;
constexpr int k_height = 1080;
constexpr int k_fps = 60;

// Bands of colour scrolled across a full-screen window 120 times a second, so every frame differs.
class MovingScreen {
public:
    bool start() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) {
            return false;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        if (screen->width_in_pixels != k_width || screen->height_in_pixels != k_height) {
            std::fprintf(stderr, "record-sound-bench: the display must be %dx%d\n", k_width, k_height);
            return false;
        }
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, k_width, k_height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        running_ = true;
        thread_ = std::thread([this] { animate(); });
        return true;
    }

    ~MovingScreen() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (connection_) {
            xcb_disconnect(connection_);
        }
    }

private:
    void animate() {
        int offset = 0;
        auto next = std::chrono::steady_clock::now();
        while (running_.load()) {
            offset = (offset + 7) % 96;
            for (int band = 0; band < k_width / 48 + 2; ++band) {
                const std::uint32_t colour = static_cast<std::uint32_t>((band * 2654435761u) >> 8) & 0xffffff;
                xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t rect{static_cast<std::int16_t>(band * 48 - offset), 0, 48, k_height};
                xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &rect);
            }
            std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// A tone player for the length of the bench.
class Player {
public:
    explicit Player(const std::vector<std::string>& args) : pid_(spawn(args, true)) {}
    ~Player() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    pid_t pid_;
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        }
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || seconds < 1) {
        std::fputs("usage: galvony-record-sound-bench [--seconds N]   (under scripts/test-env, 1920x1080)\n", stderr);
        return 2;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("galvony-sound-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto discord = folder / "Discord";
    std::filesystem::copy_file(GALVONY_TONE_PLAYER, discord);

    MovingScreen screen;
    if (!screen.start()) {
        return 1;
    }
    // Buffered like ordinary applications, so the output is not driven at the tests' low latency.
    Player game({GALVONY_TONE_PLAYER, "--buffered", "500", "galvony_out"});
    Player mic({GALVONY_TONE_PLAYER, "--buffered", "1250", "galvony_mic_in"});
    Player call({discord.string(), "--buffered", "2100", "galvony_out"});
    // An idle null sink sends its monitor nothing until it has played out what it rendered ahead.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const double bitrate = std::clamp(30e6 * k_width * k_height * k_fps / 221184000.0, 4e6, 80e6);
    const auto peak = static_cast<long long>(bitrate * 1.5);
    const std::string ours_clip = (folder / "ours.mp4").string();
    const std::string theirs_clip = (folder / "ffmpeg.mp4").string();
    const Run ours = run({GALVONY_RECORD_TOOL, "--seconds", std::to_string(seconds), "--fps", std::to_string(k_fps),
                          "--out", ours_clip});
    std::vector<std::string> ffmpeg = {
        "ffmpeg",      "-nostdin",  "-v", "error", "-y", "-f", "x11grab", "-framerate", std::to_string(k_fps),
        "-video_size", "1920x1080", "-i", display};
    // The same three sources as far as ffmpeg can take them: it has no per-application capture, so the
    // output's monitor stands in for the call as well.
    for (const char* source : {"galvony_out.monitor", "galvony_mic", "galvony_out.monitor"}) {
        ffmpeg.insert(ffmpeg.end(), {"-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-i", source});
    }
    ffmpeg.insert(ffmpeg.end(), {"-t",           std::to_string(seconds),
                                 "-map",         "0",
                                 "-map",         "1",
                                 "-map",         "2",
                                 "-map",         "3",
                                 "-c:v",         "libx264",
                                 "-preset",      "ultrafast",
                                 "-tune",        "zerolatency",
                                 "-profile:v",   "high",
                                 "-x264-params", "8x8dct=1",
                                 "-pix_fmt",     "yuv420p",
                                 "-b:v",         std::to_string(static_cast<long long>(bitrate)),
                                 "-maxrate",     std::to_string(peak),
                                 "-bufsize",     std::to_string(peak),
                                 "-g",           std::to_string(2 * k_fps),
                                 "-bf",          "0",
                                 "-c:a",         "aac",
                                 "-b:a",         "160k",
                                 theirs_clip});
    const Run theirs = run(ffmpeg);
    const Run probe =
        run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", ours_clip});
    std::filesystem::remove_all(folder);
    if (!ours.ok || !theirs.ok || !probe.ok) {
        std::fprintf(stderr, "record-sound-bench: a run failed (ours %d, ffmpeg %d, ffprobe %d)\n", ours.ok, theirs.ok,
                     probe.ok);
        return 1;
    }

    const double recorded = field(ours.out, "recorded").value_or(seconds);
    const double ours_per_second = ours.cpu_seconds / recorded;
    const double theirs_per_second = theirs.cpu_seconds / seconds;
    const auto tracks = std::count(probe.out.begin(), probe.out.end(), '\n') - 1;
    std::printf("moving 1920x1080 screen, %d fps, three sound sources, %d s\n", k_fps, seconds);
    std::printf("  galvony-record (and save)          %.3f CPU s per recorded s, sound thread %.4f, %ld sound tracks\n",
                ours_per_second, field(ours.out, "audio_cpu_per_second").value_or(-1), static_cast<long>(tracks));
    std::printf("  ffmpeg x11grab + pulse + x264/aac  %.3f CPU s per recorded s\n", theirs_per_second);
    std::printf("  ratio galvony / ffmpeg             %.2f\n", ours_per_second / theirs_per_second);
    return 0;
}
