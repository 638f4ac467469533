// Records the current X display with the real engine for a while, saves the clip and prints one line of
// counters, for benchmarks and for checking the engine from outside:
//   galvony-record --seconds N [--fps F] [--height H] [--window XID] [--no-audio] [--save-at S] --out FILE
// --save-at also saves the buffer S seconds in, on a thread of its own while recording goes on, to FILE
// with "-during.mp4" added; the line then says when that save ran, in seconds of the final clip (which
// holds the whole recording), so a bench can see whether the recorder kept its frames meanwhile.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "galvony/core/audio.h"
#include "galvony/core/av_error.h"
#include "galvony/core/recorder.h"
#include "galvony/core/save.h"

namespace {

using namespace galvony;
using namespace galvony::core;

struct Options {
    double seconds = 0;
    std::uint32_t fps = 60;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> window;
    bool audio = true;
    std::optional<double> save_at;
    std::string out;
};

void usage() {
    std::fputs(
        "usage: galvony-record --seconds N [--fps F] [--height H] [--window XID] [--no-audio] [--save-at S] "
        "--out FILE\n",
        stderr);
}

std::optional<unsigned long> parse_number(const char* text, int base, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (flag == "--no-audio") {
            options.audio = false;
            continue;
        }
        if (!value) {
            return std::nullopt;
        }
        ++i;
        if (flag == "--seconds") {
            char* end = nullptr;
            options.seconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(options.seconds > 0 && options.seconds <= 3600)) {
                return std::nullopt;
            }
        } else if (flag == "--fps") {
            const auto fps = parse_number(value, 10, 240);
            if (!fps || *fps == 0) {
                return std::nullopt;
            }
            options.fps = static_cast<std::uint32_t>(*fps);
        } else if (flag == "--height") {
            const auto height = parse_number(value, 10, 16384);
            if (!height || *height < 2) {
                return std::nullopt;
            }
            options.height = static_cast<std::uint32_t>(*height);
        } else if (flag == "--window") {
            const auto window = parse_number(value, 0, 0xffffffffu);  // 0x... or decimal
            if (!window) {
                return std::nullopt;
            }
            options.window = static_cast<std::uint32_t>(*window);
        } else if (flag == "--save-at") {
            char* end = nullptr;
            const double at = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(at > 0 && at <= 3600)) {
                return std::nullopt;
            }
            options.save_at = at;
        } else if (flag == "--out") {
            options.out = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.seconds <= 0 || options.out.empty() || (options.save_at && *options.save_at >= options.seconds)) {
        return std::nullopt;
    }
    return options;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_setup();
    const auto options = parse(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    RecorderConfig config;
    config.target = options->window ? CaptureTarget::window_of(*options->window) : CaptureTarget::desktop();
    config.fps = options->fps;
    config.output_height = options->height;
    config.replay_length =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(options->seconds, 1.0)));
    config.capture_system_audio = options->audio;
    config.capture_microphone = options->audio;
    // All three sources, as the application records them.
    config.call_apps = {"Discord", "DiscordCanary", "DiscordPTB"};

    const double cpu_before = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    auto recorder = recorder_start(config);
    if (!recorder) {
        std::fprintf(stderr, "galvony-record: %s\n", recorder.error().text().c_str());
        return 1;
    }
    // N seconds of recording, however long the start took: a busy machine may take a second or more to start.
    const auto running = std::chrono::steady_clock::now();
    const auto until = running + std::chrono::duration<double>(options->seconds);
    // The save during recording, timed on the recorder clock from the first frame, which the final clip
    // starts at: the buffer is as long as the whole recording, so nothing is trimmed from its front.
    struct DuringSave {
        double from = 0;
        double to = 0;
        bool ok = false;
    } during;
    std::jthread during_thread;
    while (std::chrono::steady_clock::now() < until && !(*recorder)->video_finished() &&
           !(*recorder)->item_closed()->load()) {
        if (options->save_at && !during_thread.joinable() &&
            std::chrono::steady_clock::now() >= running + std::chrono::duration<double>(*options->save_at)) {
            during_thread = std::jthread([&during, &recorder, path = options->out + "-during.mp4"] {
                const auto front = [&]() -> std::optional<Duration> {
                    auto store = (*recorder)->shared()->replay.lock();
                    return store->video.empty() ? std::nullopt : std::optional(store->video.front().time);
                }();
                const auto clip_seconds = [&] {
                    return std::chrono::duration<double>((*recorder)->clock().now() - front.value_or(Duration{}))
                        .count();
                };
                during.from = clip_seconds();
                const auto saved = recorder_save_clip(**recorder, path);
                during.to = clip_seconds();
                during.ok = saved.has_value() && front.has_value();
                if (!saved) {
                    std::fprintf(stderr, "galvony-record: the save while recording failed: %s\n",
                                 saved.error().text().c_str());
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (during_thread.joinable()) {
        during_thread.join();
    }
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    const double audio_cpu = std::chrono::duration<double>((*recorder)->audio_cpu_time()).count();
    if ((*recorder)->item_closed()->load()) {
        std::fputs("galvony-record: the window closed\n", stderr);
    }

    auto saved = recorder_save_clip(**recorder, options->out);
    const VideoStats& stats = (*recorder)->stats();
    std::printf(
        "recorded=%.2fs size=%ux%u fps=%u captured=%llu submitted=%llu repeated=%llu cpu_per_second=%.3f "
        "audio_cpu_per_second=%.4f\n",
        recorded, (*recorder)->width(), (*recorder)->height(), (*recorder)->fps(),
        static_cast<unsigned long long>(stats.captured.load()), static_cast<unsigned long long>(stats.submitted.load()),
        static_cast<unsigned long long>(stats.repeated.load()), cpu / recorded, audio_cpu / recorded);
    if (options->save_at) {
        std::printf("during_save_from=%.3f during_save_to=%.3f during_save_ok=%d\n", during.from, during.to,
                    during.ok ? 1 : 0);
    }
    recorder->reset();
    if (!saved) {
        std::fprintf(stderr, "galvony-record: could not save the clip: %s\n", saved.error().text().c_str());
        return 1;
    }
    return 0;
}
