// A test player: plays a sine tone on PulseAudio until it is killed.
//
//   galvony-tone-player <hz> [sink]               the tone, on the sink or the default output
//   galvony-tone-player --from <ns> <hz> [sink]   silence until the tone is heard at CLOCK_MONOTONIC <ns>
//   galvony-tone-player --buffered <hz> [sink]    the tone with the server's default buffering
//   galvony-tone-player --parent-of <player> <hz> [sink]
//                                                 starts <player> with the rest as a child, then only waits,
//                                                 so the child's sound belongs to this process's tree
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Plays the tone from the moment `from_ns` on: the first frame heard at or after that moment is its first.
int play(double hz, const char* sink, std::int64_t from_ns, bool buffered) {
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
        // What is written now is heard after what the server still holds.
        const pa_usec_t queued_us = pa_simple_get_latency(stream, &error);
        const std::int64_t heard_ns = monotonic_ns() + static_cast<std::int64_t>(queued_us) * 1000;
        for (std::size_t i = 0; i < 480; ++i, ++frame) {
            const bool sounding = heard_ns + static_cast<std::int64_t>(i) * 1'000'000'000 / 48000 >= from_ns;
            const double amplitude = sounding ? 0.3 : 0.0;
            const double value = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / 48000.0);
            const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
            block[i * 2] = sample;
            block[i * 2 + 1] = sample;
        }
        if (pa_simple_write(stream, block.data(), block.size() * 2, &error) < 0) {
            std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
            pa_simple_free(stream);
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--parent-of") == 0) {
        return parent_of(argc, argv);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--from") == 0) {
        return play(std::atof(argv[3]), argc > 4 ? argv[4] : nullptr, std::atoll(argv[2]), false);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--buffered") == 0) {
        return play(std::atof(argv[2]), argc > 3 ? argv[3] : nullptr, 0, true);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: galvony-tone-player <hz> [sink]\n");
        return 2;
    }
    return play(std::atof(argv[1]), argc > 2 ? argv[2] : nullptr, 0, false);
}
