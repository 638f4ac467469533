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
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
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

namespace {

using galvony::bench::field;
using galvony::bench::run;
using galvony::bench::Run;

constexpr int k_width = 1920;
constexpr int k_height = 1080;

// A textured picture twice the screen's width, scrolled across a full-screen window 120 times a second:
// every pixel changes between any two frames, and the encoder sees detail, not flat colour.
class MovingScreen {
public:
    bool start() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) {
            return false;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        if (screen->width_in_pixels != k_width || screen->height_in_pixels != k_height || screen->root_depth != 24) {
            std::fprintf(stderr, "record-bench: the display must be %dx%dx24\n", k_width, k_height);
            return false;
        }
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, k_width, k_height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        texture_ = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, 24, texture_, screen->root, 2 * k_width, k_height);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, texture_, 0, nullptr);
        paint_texture();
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
    void paint_texture() {
        constexpr int k_rows = 32;
        std::vector<std::uint8_t> strip(static_cast<std::size_t>(2 * k_width) * k_rows * 4);
        std::uint32_t noise = 12345;
        for (int top = 0; top < k_height; top += k_rows) {
            for (int row = 0; row < k_rows; ++row) {
                for (int x = 0; x < 2 * k_width; ++x) {
                    noise = noise * 1664525u + 1013904223u;
                    const int y = top + row;
                    // Gradients, a checker of 16-pixel cells, and some grain.
                    const int cell = ((x / 16) + (y / 16)) % 2 ? 40 : 0;
                    const int grain = static_cast<int>(noise >> 28);
                    std::uint8_t* pixel = &strip[(static_cast<std::size_t>(row) * 2 * k_width + x) * 4];
                    pixel[0] = static_cast<std::uint8_t>((x / 8 + cell + grain) & 0xff);
                    pixel[1] = static_cast<std::uint8_t>((y / 4 + cell + grain) & 0xff);
                    pixel[2] = static_cast<std::uint8_t>(((x + y) / 16 + grain) & 0xff);
                    pixel[3] = 0;
                }
            }
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, texture_, gc_, 2 * k_width, k_rows, 0,
                          static_cast<std::int16_t>(top), 0, 24, static_cast<std::uint32_t>(strip.size()),
                          strip.data());
        }
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void animate() {
        int offset = 0;
        auto next = std::chrono::steady_clock::now();
        while (running_.load()) {
            offset = (offset + 7) % k_width;
            xcb_copy_area(connection_, texture_, window_, gc_, static_cast<std::int16_t>(offset), 0, 0, 0, k_width,
                          k_height);
            std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_pixmap_t texture_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

// The X server's own CPU time: our capture grabs up to twice per frame period (when the picture changed)
// and the server does the copying, so its time belongs in the comparison too. The server is the process
// that listens on the display's socket.
std::optional<pid_t> x_server_pid(const std::string& display) {
    const std::string number = display.substr(display.find(':') + 1, display.find('.') - display.find(':') - 1);
    const std::string socket_path = "/tmp/.X11-unix/X" + number;
    std::ifstream sockets("/proc/net/unix");
    std::vector<std::string> inodes;
    std::string line;
    std::getline(sockets, line);
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, path;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (flags == "00010000" && (path == socket_path || path == "@" + socket_path)) {
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            const auto target = std::filesystem::read_symlink(fd.path(), error);
            if (!error && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
    }
    return std::nullopt;
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string value;
    double ticks = 0;
    for (int field = 3; field <= 15 && fields >> value; ++field) {
        if (field == 14 || field == 15) {  // utime, stime
            ticks += std::stod(value);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

    // The engine's bitrate for 1920 x 1080 at this rate (30 Mbit/s for 2560 x 1440 at 60, by pixel rate).
    const double bitrate = std::clamp(30e6 * k_width * k_height * fps / 221184000.0, 4e6, 80e6);
    const auto peak = static_cast<long long>(bitrate * 1.5);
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
    // ffmpeg twice: as its command line stands (libavcodec then runs x264 on frame threads, which hold frames
    // back despite zerolatency), and with the engine's zero-latency set-up of slice threads.
    auto ffmpeg = [&](bool slices) {
        std::vector<std::string> args = {"ffmpeg",
                                         "-nostdin",
                                         "-v",
                                         "error",
                                         "-y",
                                         "-f",
                                         "x11grab",
                                         "-framerate",
                                         std::to_string(fps),
                                         "-video_size",
                                         "1920x1080",
                                         "-i",
                                         display,
                                         "-t",
                                         std::to_string(seconds),
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-tune",
                                         "zerolatency",
                                         "-profile:v",
                                         "high",
                                         "-x264-params",
                                         "8x8dct=1",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-b:v",
                                         std::to_string(static_cast<long long>(bitrate)),
                                         "-maxrate",
                                         std::to_string(peak),
                                         "-bufsize",
                                         std::to_string(peak),
                                         "-g",
                                         std::to_string(2 * fps),
                                         "-bf",
                                         "0"};
        if (slices) {
            // As the engine sets libx264 up: slice threads, at most four.
            const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
            args.insert(args.end(), {"-thread_type", "slice", "-threads", std::to_string(threads)});
        }
        args.push_back(theirs_clip);
        return run(args);
    };
    const double server_ours = server_cpu() - server_before;
    server_before = server_cpu();
    const Run theirs = ffmpeg(false);
    const double server_theirs = server_cpu() - server_before;
    server_before = server_cpu();
    const Run theirs_sliced = ffmpeg(true);
    const double server_sliced = server_cpu() - server_before;
    const Run probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", ours_clip});
    std::filesystem::remove_all(folder);
    if (!ours.ok || !theirs.ok || !theirs_sliced.ok || !probe.ok) {
        std::fprintf(stderr, "record-bench: a run failed (ours %d, ffmpeg %d %d, ffprobe %d)\n", ours.ok, theirs.ok,
                     theirs_sliced.ok, probe.ok);
        return 1;
    }

    const double recorded = field(ours.out, "recorded").value_or(seconds);
    const double ours_per_second = ours.cpu_seconds / recorded;
    const double theirs_per_second = theirs.cpu_seconds / seconds;
    const double sliced_per_second = theirs_sliced.cpu_seconds / seconds;
    // Slots of the grid our clip filled: over the whole clip, and after its first second, which holds the
    // encoder's start (the first frames take longer to encode).
    std::vector<double> times;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            times.push_back(std::stod(line));
        }
    }
    std::sort(times.begin(), times.end());
    auto filled = [&](double from) {
        const auto first = std::lower_bound(times.begin(), times.end(), from);
        if (first == times.end()) {
            return 0.0;
        }
        const double slots = std::round((times.back() - *first) * fps) + 1;
        return 100.0 * static_cast<double>(times.end() - first) / slots;
    };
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
    if (!times.empty()) {
        std::printf(
            "  grid slots filled            %.1f %% of the clip's %zu packets, %.1f %% after its first second\n",
            filled(times.front()), times.size(), filled(times.front() + 1.0));
    }
    return 0;
}
