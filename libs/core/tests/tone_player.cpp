// A test player: plays a sine tone on PulseAudio until it is killed.
//
//   galvony-tone-player <hz> [sink]               the tone, on the sink or the default output
//   galvony-tone-player --buffered <hz> [sink]    the tone with the server's default buffering
//   galvony-tone-player --game <ms> <ns> <hz> [sink [report]]
//                                                 like a game's mixer: asks for <ms> of latency, writes
//                                                 continuously as the server asks, keeping up to 20 ms queued, and
//                                                 mixes a 200 ms beep into what it writes from CLOCK_MONOTONIC
//                                                 <ns> on
//   galvony-tone-player --game-tone <ms> <hz> [sink]
//                                                 the same player with a steady tone from the start instead of
//                                                 the beep
//   galvony-tone-player --once <ns> <hz> [sink [report]]
//                                                 a stream made only for the beep: connected early, a 5 ms
//                                                 stream opened at <ns> and the whole beep written at once
//   With a report file, the beep players write into it when their beep was heard: the CLOCK_MONOTONIC
//   nanosecond at which the server plays its first sample, by a timing snapshot of the player's own stream
//   taken after the beep was written.
//   galvony-tone-player --side left|right [--for <ms>] [--also <hz2>] --buffered <hz> [sink]
//                                                 the buffered tone in one channel only, the other silent;
//                                                 with --for, silence after <ms> of tone; with --also, two
//                                                 tones of half the strength each
//   galvony-tone-player --parent-of <player> <hz> [sink]
//                                                 starts <player> with the rest as a child, then only waits,
//                                                 so the child's sound belongs to this process's tree
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int parent_of(int argc, char** argv) {
    std::vector<char*> args(argv + 2, argv + argc);
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    for (;;) {
        pause();
    }
}

// Which channels a plain player's tone goes to (1 left, 2 right), after how many frames it falls silent, and a
// second tone of the same strength, if any.
struct Shape {
    int channels = 3;
    std::uint64_t frames = UINT64_MAX;
    double also_hz = 0;
};

double tone_at(double hz, const Shape& shape, std::uint64_t frame) {
    const double t = static_cast<double>(frame) / 48000.0;
    if (frame >= shape.frames) {
        return 0.0;
    }
    if (shape.also_hz > 0) {
        return 0.15 * (std::sin(2.0 * M_PI * hz * t) + std::sin(2.0 * M_PI * shape.also_hz * t));
    }
    return 0.3 * std::sin(2.0 * M_PI * hz * t);
}

int play(double hz, const char* sink, bool buffered, Shape shape = {}) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    // A short buffer, so that what is written is heard within a few milliseconds; a buffered player is
    // like an ordinary application, with the server's default buffering.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = buffered ? static_cast<std::uint32_t>(-1) : 48000 / 100 * 4 * 2;
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "galvony-tone-player", PA_STREAM_PLAYBACK, sink, "tone", &spec, nullptr,
                                      &attributes, &error);
    if (!stream) {
        std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
        return 1;
    }
    std::vector<std::int16_t> block(480 * 2);
    std::uint64_t frame = 0;
    for (;;) {
        for (std::size_t i = 0; i < 480; ++i, ++frame) {
            const double value = tone_at(hz, shape, frame);
            const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
            block[i * 2] = (shape.channels & 1) != 0 ? sample : 0;
            block[i * 2 + 1] = (shape.channels & 2) != 0 ? sample : 0;
        }
        if (pa_simple_write(stream, block.data(), block.size() * 2, &error) < 0) {
            std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
            pa_simple_free(stream);
            return 1;
        }
    }
}

constexpr std::uint64_t k_beep_frames = 48000 / 5;

void tone_block(std::vector<std::int16_t>& block, std::size_t frames, double hz, std::uint64_t first,
                std::uint64_t beep_from, std::uint64_t beep_frames = k_beep_frames) {
    block.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t frame = first + i;
        const bool sounding = frame >= beep_from && frame - beep_from < beep_frames;
        const double value = sounding ? 0.3 * std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / 48000.0) : 0.0;
        block[i * 2] = block[i * 2 + 1] = static_cast<std::int16_t>(std::lround(value * 32767.0));
    }
}

// One connection on a main loop that this process turns itself.
class Server {
public:
    bool connect() {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "galvony-tone-player");
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            return false;
        }
        return run_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                         [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
    }

    pa_stream* playback(const char* sink, std::uint32_t latency_ms, std::uint32_t prebuf_bytes) {
        // The timing flags only let the player tell when what it wrote is heard; they change nothing that
        // it writes or when.
        constexpr auto k_flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        pa_stream* stream = pa_stream_new(context_, "tone", &spec, nullptr);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(latency_ms * 1000ull, &spec));
        attributes.prebuf = prebuf_bytes;
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        if (!stream || pa_stream_connect_playback(stream, sink, &attributes, k_flags, nullptr, nullptr) < 0) {
            return nullptr;
        }
        const bool ready = run_until([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                                     [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
        return ready ? stream : nullptr;
    }

    // When the byte at `byte` of the stream is heard, in CLOCK_MONOTONIC nanoseconds, by a snapshot of
    // the server's figures taken now: the byte at the read index is heard the sink's latency after the
    // snapshot, and the bytes follow each other as long as the stream does not run dry between them. An
    // estimate carried forward from an older snapshot misses what the server did since (a player starved
    // by a busy machine writes later than it meant to, and its stream runs dry). Nothing when the stream
    // ran dry after the byte, which leaves its time unknown.
    std::optional<std::int64_t> heard_ns(pa_stream* stream, std::int64_t byte) {
        bool done = false;
        pa_operation* update = pa_stream_update_timing_info(
            stream, [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &done);
        if (!update) {
            return std::nullopt;
        }
        while (!done && pa_stream_get_state(stream) == PA_STREAM_READY) {
            turn(1000);
        }
        pa_operation_unref(update);
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!done || !timing || timing->read_index_corrupt) {
            return std::nullopt;
        }
        const std::int64_t ahead = byte - timing->read_index;  // negative: played already
        if (ahead < 0 && timing->since_underrun < -ahead) {
            return std::nullopt;
        }
        const std::int64_t snapshot_wall_ns =
            static_cast<std::int64_t>(timing->timestamp.tv_sec) * 1'000'000'000 + timing->timestamp.tv_usec * 1000;
        const std::int64_t heard_wall_ns = snapshot_wall_ns + static_cast<std::int64_t>(timing->sink_usec) * 1000 +
                                           ahead * 1'000'000'000 / (48000 * 4);
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const std::int64_t wall_ns = static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
        return monotonic_ns() - (wall_ns - heard_wall_ns);
    }

    // Handles what the server sent, waiting at most `wait_us`.
    void turn(int wait_us) {
        if (pa_mainloop_prepare(loop_, wait_us) >= 0) {
            pa_mainloop_poll(loop_);
            pa_mainloop_dispatch(loop_);
        }
    }

private:
    template <class Done, class Failed>
    bool run_until(Done done, Failed failed) {
        while (!done()) {
            if (failed()) {
                return false;
            }
            turn(-1);
        }
        return true;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

void report_heard(const char* report, std::optional<std::int64_t> heard_ns) {
    if (!report) {
        return;
    }
    if (!heard_ns) {
        std::fprintf(stderr, "tone player: no timing for the beep\n");
        return;
    }
    if (FILE* file = std::fopen(report, "w")) {
        std::fprintf(file, "%lld\n", static_cast<long long>(*heard_ns));
        std::fclose(file);
    }
}

void sleep_until_ns(std::int64_t at) {
    const timespec until{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

// The server paces it, as a device paces a game's mixer: it tops its stream up to about 20 ms queued
// (what the server asks for tells how much is queued), and mixes the beep into what it writes next once
// the instant has come. The server's latency figures play no part in what it writes or when.
// A steady player's "beep" starts at once and never ends.
int play_game(std::uint32_t latency_ms, std::int64_t beep_ns, double hz, const char* sink, const char* report,
              std::uint64_t beep_frames = k_beep_frames) {
    constexpr std::size_t k_block_frames = 240;
    Server server;
    pa_stream* stream = server.connect() ? server.playback(sink, latency_ms, k_block_frames * 4) : nullptr;
    if (!stream) {
        std::fprintf(stderr, "tone player: cannot open a stream\n");
        return 1;
    }
    const std::size_t tlength = pa_stream_get_buffer_attr(stream)->tlength;
    const std::size_t target = 48000 / 50 * 4;
    std::uint64_t written = 0;
    std::uint64_t beep_from = UINT64_MAX;
    bool reported = false;
    std::vector<std::int16_t> block;
    for (;;) {
        server.turn(1000);
        if (pa_stream_get_state(stream) != PA_STREAM_READY) {
            std::fprintf(stderr, "tone player: the stream failed\n");
            return 1;
        }
        if (beep_from == UINT64_MAX && monotonic_ns() >= beep_ns) {
            // Everything written so far plays before the beep.
            beep_from = written;
        }
        // The server asks for more once less than its target length is queued, and only then is the
        // queue known: it is topped up to 20 ms even when the server would keep less.
        const std::size_t writable = pa_stream_writable_size(stream);
        if (writable == 0) {
            continue;
        }
        std::size_t queued = tlength > writable ? tlength - writable : 0;
        while (queued < target) {
            const std::size_t frames = std::min(k_block_frames, (target - queued + 3) / 4);
            tone_block(block, frames, hz, written, beep_from, beep_frames);
            if (const int status = pa_stream_write(stream, block.data(), frames * 4, nullptr, 0, PA_SEEK_RELATIVE);
                status < 0) {
                std::fprintf(stderr, "tone player: %s\n", pa_strerror(-status));
                return 1;
            }
            written += frames;
            queued += frames * 4;
        }
        if (report && !reported && beep_from != UINT64_MAX && written > beep_from) {
            report_heard(report, server.heard_ns(stream, static_cast<std::int64_t>(beep_from) * 4));
            reported = true;
        }
    }
}

int play_once(std::int64_t beep_ns, double hz, const char* sink, const char* report) {
    Server server;
    if (!server.connect()) {
        std::fprintf(stderr, "tone player: cannot connect\n");
        return 1;
    }
    sleep_until_ns(beep_ns);
    pa_stream* stream = server.playback(sink, 5, static_cast<std::uint32_t>(-1));
    if (!stream) {
        std::fprintf(stderr, "tone player: cannot open a stream\n");
        return 1;
    }
    std::vector<std::int16_t> block;
    tone_block(block, k_beep_frames, hz, 0, 0);
    pa_stream_write(stream, block.data(), block.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
    report_heard(report, server.heard_ns(stream, 0));
    for (;;) {
        server.turn(-1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--game") == 0) {
        return play_game(static_cast<std::uint32_t>(std::atoi(argv[2])), std::atoll(argv[3]), std::atof(argv[4]),
                         argc > 5 ? argv[5] : nullptr, argc > 6 ? argv[6] : nullptr);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--game-tone") == 0) {
        return play_game(static_cast<std::uint32_t>(std::atoi(argv[2])), 0, std::atof(argv[3]),
                         argc > 4 ? argv[4] : nullptr, nullptr, UINT64_MAX);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--once") == 0) {
        return play_once(std::atoll(argv[2]), std::atof(argv[3]), argc > 4 ? argv[4] : nullptr,
                         argc > 5 ? argv[5] : nullptr);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--parent-of") == 0) {
        return parent_of(argc, argv);
    }
    if (argc >= 5 && std::strcmp(argv[1], "--side") == 0) {
        Shape shape;
        shape.channels = std::strcmp(argv[2], "right") == 0 ? 2 : 1;
        for (int next = 3; next + 1 < argc; next += 2) {
            if (std::strcmp(argv[next], "--for") == 0) {
                shape.frames = static_cast<std::uint64_t>(std::atoll(argv[next + 1])) * 48;
            } else if (std::strcmp(argv[next], "--also") == 0) {
                shape.also_hz = std::atof(argv[next + 1]);
            } else if (std::strcmp(argv[next], "--buffered") == 0) {
                return play(std::atof(argv[next + 1]), argc > next + 2 ? argv[next + 2] : nullptr, true, shape);
            }
        }
    }
    if (argc >= 3 && std::strcmp(argv[1], "--buffered") == 0) {
        return play(std::atof(argv[2]), argc > 3 ? argv[3] : nullptr, true);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: galvony-tone-player <hz> [sink]\n");
        return 2;
    }
    return play(std::atof(argv[1]), argc > 2 ? argv[2] : nullptr, false);
}
