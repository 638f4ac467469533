// Saving a clip from a full replay buffer: 1080p60 video at the recorder's bitrate and three sound tracks,
// each buffer twice: with sound in all three, and with only the game sounding (a muted microphone and no
// call app, which the store keeps as silence). Each save is measured against a baseline in the same run:
// the same four tracks encoded one after another, each in one pass on one thread, plus copying the same
// video bytes to the same disk. Then the same save runs again with one busy loop per CPU at the bench's own
// priority, as a game keeps every core busy while the user saves, against the quiet save. The three take
// turns for R rounds and the medians are compared, as one run alone swings with the machine's load.
//
//   galvony-save-bench [--rounds R] [seconds ...]        (default: 3 rounds, 30 300)
//
// Each buffer is filled in a process of its own, and each measurement runs in a child forked from the
// filled store, so that its peak memory is its own. Output: wall time and peak memory of the save and of the baseline
// with their ratio, the busy save's wall time against the quiet one's, and the memory the filled store takes
// against the bytes it holds.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "galvony/core/aac.h"
#include "galvony/core/av_error.h"
#include "galvony/core/mux.h"
#include "galvony/core/save.h"

namespace {

using namespace galvony::core;
using namespace std::chrono_literals;

constexpr std::uint32_t k_width = 1920;
constexpr std::uint32_t k_height = 1080;
constexpr std::uint32_t k_fps = 60;
// The recorder's bitrate for 1920 x 1080 at 60 fps: nine sixteenths of the 30 Mbit/s reference.
constexpr std::uint64_t k_bitrate = 16875000;
constexpr double k_tones[3] = {220, 660, 1760};
constexpr const char* k_baseline_file = "baseline-video.bin";
constexpr const char* k_clip_file = "bench clip.mp4";

struct Measurement {
    double seconds = 0;
    double peak_bytes = 0;
    double cpu_seconds = 0;
    bool ok = false;
};

double resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

class Noise {
public:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// An access unit of the given size with no start code inside its payload, as emulation prevention ensures.
SharedBytes access_unit(Noise& noise, std::size_t size, bool keyframe) {
    Bytes unit;
    unit.reserve(size + 32);
    if (keyframe) {
        for (const std::uint8_t byte : {0,    0,    0,    1,    0x09, 0x10, 0, 0, 0,    1,    0x67, 0x64,
                                        0x00, 0x2A, 0xAC, 0x2B, 0,    0,    0, 1, 0x68, 0xEE, 0x3C, 0x80}) {
            unit.push_back(byte);
        }
    }
    for (const std::uint8_t byte : {0, 0, 0, 1}) {
        unit.push_back(byte);
    }
    unit.push_back(keyframe ? 0x65 : 0x41);
    while (unit.size() < size) {
        std::uint64_t bits = noise.next();
        for (int i = 0; i < 8 && unit.size() < size; ++i, bits >>= 8) {
            const auto byte = static_cast<std::uint8_t>(bits);
            unit.push_back(byte == 0 ? 1 : byte);
        }
    }
    return std::make_shared<const Bytes>(std::move(unit));
}

Bytes sound_packet(Noise& noise, double hertz, std::uint64_t first, std::size_t frames) {
    Bytes pcm(frames * k_frame_bytes);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first + i) / 48000;
        const double wobble = static_cast<double>(noise.next() % 2001) - 1000;
        const auto value =
            static_cast<std::int16_t>(std::lround(9000 * std::sin(2 * std::numbers::pi * hertz * t) + wobble));
        for (std::size_t byte = 0; byte < 4; byte += 2) {
            pcm[i * 4 + byte] = static_cast<std::uint8_t>(value & 0xFF);
            pcm[i * 4 + byte + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        }
    }
    return pcm;
}

// A save is asked for this long after the newest picture: its clip ends a frame after that picture.
constexpr Duration k_asked_after = std::chrono::milliseconds(5);
constexpr Duration k_frame = Duration(1s) / k_fps;

// Fills the store as the engine's threads would: video frames, each with the sound up to the moment a save asked for
// just then would end its clip. The sound thread keeps its tracks that close to the clock, and a save waits for a
// track that is not there yet.
void fill(RecorderShared& shared, int seconds, bool game_only) {
    Noise noise;
    const std::size_t average = k_bitrate / 8 / k_fps;
    const std::size_t gop = 2 * k_fps;
    const std::size_t key_size = 4 * average;
    const std::size_t p_size = (average * gop - key_size) / (gop - 1);
    std::uint64_t sound_pos = 0;
    for (std::size_t k = 0; k <= static_cast<std::size_t>(seconds) * k_fps; ++k) {
        const bool keyframe = k % gop == 0;
        const Duration time = Duration(1s) * static_cast<std::int64_t>(k) / k_fps;
        VideoSample sample{time, access_unit(noise, keyframe ? key_size : p_size, keyframe), keyframe};
        if (keyframe) {
            if (auto config = extract_parameter_sets(*sample.data)) {
                *shared.codec.lock() = *config;
            }
        }
        const std::uint64_t until = time_to_position(time + k_frame);
        while (sound_pos < until) {
            auto store = shared.replay.lock();
            for (std::size_t track = 0; track < k_track_count; ++track) {
                if (game_only && track != 0) {
                    replay_push_silence(*store, static_cast<AudioSource>(track), 480);
                } else {
                    replay_push_audio(*store, static_cast<AudioSource>(track),
                                      sound_packet(noise, k_tones[track], sound_pos, 480));
                }
            }
            sound_pos += 480;
        }
        replay_push_video(*shared.replay.lock(), std::move(sample));
    }
}

// Runs `work` in a child process and returns its wall time and peak memory. The child first takes a
// snapshot of the store and drops it: the store's pages are the parent's until the child writes to them, and
// the first reference taken to each sample would otherwise copy its page, which a recorder, whose pages are
// its own, never pays. What `work` leaves behind is removed after the clock stops.
template <class Work>
Measurement in_child(const std::shared_ptr<RecorderShared>& shared, const std::filesystem::path& left, Work&& work) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        static_cast<void>(replay_snapshot(*shared->replay.lock(), 1s / k_fps));
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::error_code ignored;
        std::filesystem::remove(left, ignored);
        const double report[2] = {seconds, ok ? 1.0 : 0.0};
        const bool sent = write(pipe_fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
        _exit(sent ? 0 : 1);
    }
    close(pipe_fds[1]);
    Measurement measurement;
    double report[2] = {};
    const bool received = read(pipe_fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    measurement.seconds = report[0];
    measurement.ok = received && report[1] == 1.0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    measurement.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024;
    measurement.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return measurement;
}

bool baseline(RecorderShared& shared, const std::filesystem::path& dir) {
    ReplaySnapshot snapshot;
    {
        auto store = shared.replay.lock();
        snapshot = replay_snapshot(*store, 1s / k_fps);
    }
    const AacCodecFactory native = open_native_aac;
    std::vector<galvony::Result<AacTrack>> tracks;
    tracks.push_back(aac_encode_track(native, snapshot.tracks[0].clip_start, 0, *mix_audio_tracks(snapshot.tracks)));
    for (const TrackSnapshot& track : snapshot.tracks) {
        tracks.push_back(aac_encode_source_track(native, track));
    }
    for (const auto& track : tracks) {
        if (!track) {
            std::fprintf(stderr, "baseline: %s\n", track.error().text().c_str());
            return false;
        }
    }
    const auto path = dir / k_baseline_file;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (const VideoSample& sample : snapshot.video) {
        ok = ok && write(fd, sample.data->data(), sample.data->size()) == static_cast<ssize_t>(sample.data->size());
    }
    return fd >= 0 && close(fd) == 0 && ok;
}

bool save(const std::shared_ptr<RecorderShared>& shared, const std::filesystem::path& dir) {
    ClipSource source;
    source.shared = shared;
    const Duration newest = shared->replay.lock()->video.back().time;
    source.clock_now = [newest] { return newest + k_asked_after; };
    source.running = [] { return true; };
    source.width = k_width;
    source.height = k_height;
    source.fps = k_fps;
    const auto saved = recorder_save_clip(source, dir / k_clip_file);
    if (!saved) {
        std::fprintf(stderr, "save: %s\n", saved.error().text().c_str());
        return false;
    }
    return true;
}

double megabytes(double bytes) { return bytes / 1e6; }

// Each figure's median over the rounds; the peak memory is the highest.
Measurement median(const std::vector<Measurement>& rounds) {
    auto middle = [&](double Measurement::*field) {
        std::vector<double> values;
        for (const Measurement& m : rounds) {
            values.push_back(m.*field);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Measurement result;
    result.seconds = middle(&Measurement::seconds);
    result.cpu_seconds = middle(&Measurement::cpu_seconds);
    for (const Measurement& m : rounds) {
        result.peak_bytes = std::max(result.peak_bytes, m.peak_bytes);
    }
    result.ok = true;
    return result;
}

int run(int seconds, bool game_only, int rounds, const std::filesystem::path& dir) {
    const double before = resident_bytes();
    auto shared = std::make_shared<RecorderShared>(Duration(std::chrono::seconds(seconds)));
    fill(*shared, seconds, game_only);
    const double held = static_cast<double>(replay_held_bytes(*shared->replay.lock()));
    const double replay_memory = resident_bytes() - before;

    std::vector<Measurement> bases, saves, busies;
    std::size_t loops = 0;
    for (int round = 0; round < rounds; ++round) {
        bases.push_back(in_child(shared, dir / k_baseline_file, [&] { return baseline(*shared, dir); }));
        saves.push_back(in_child(shared, dir / k_clip_file, [&] { return save(shared, dir); }));
        const galvony::bench::BusyLoops load;
        loops = load.count();
        busies.push_back(in_child(shared, dir / k_clip_file, [&] { return save(shared, dir); }));
    }
    for (const auto* measured : {&bases, &saves, &busies}) {
        if (!std::all_of(measured->begin(), measured->end(), [](const Measurement& m) { return m.ok; })) {
            std::fprintf(stderr, "%d s buffer: a measurement failed\n", seconds);
            return 1;
        }
    }
    const Measurement base = median(bases);
    const Measurement saved = median(saves);
    const Measurement busy = median(busies);
    cpu_set_t cpus;
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("%d s buffer%s (%d CPUs, median of %d rounds)\n", seconds, game_only ? ", mic and call silent" : "",
                usable, rounds);
    std::printf("  save time     %8.2f s    baseline %8.2f s    ratio %.2f (aim: %.2f or better)\n", saved.seconds,
                base.seconds, saved.seconds / base.seconds, seconds >= 300 ? 0.15 : 0.3);
    std::printf("  CPU time      %8.2f s    baseline %8.2f s    ratio %.2f\n", saved.cpu_seconds, base.cpu_seconds,
                saved.cpu_seconds / base.cpu_seconds);
    std::printf("  busy save     %8.2f s    quiet    %8.2f s    ratio %.2f (aim: 3 or less; %zu busy loops)\n",
                busy.seconds, saved.seconds, busy.seconds / saved.seconds, loops);
    std::printf("  peak memory   %8.1f MB   baseline %8.1f MB   ratio %.2f\n", megabytes(saved.peak_bytes),
                megabytes(base.peak_bytes), saved.peak_bytes / base.peak_bytes);
    std::printf("  replay memory %8.1f MB   held     %8.1f MB   ratio %.2f (aim: 1.1 or less)\n",
                megabytes(replay_memory), megabytes(held), replay_memory / held);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    galvony::core::av_log_setup();
    std::vector<int> lengths;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            lengths.push_back(std::atoi(argv[i]));
        }
    }
    if (lengths.empty()) {
        lengths = {30, 300};
    }
    const auto dir = std::filesystem::temp_directory_path();
    int failures = 0;
    for (const int seconds : lengths) {
        if (seconds <= 0 || rounds <= 0) {
            std::fprintf(stderr, "usage: %s [--rounds R] [seconds ...]\n", argv[0]);
            return 2;
        }
        for (const bool game_only : {false, true}) {
            // A fresh process per buffer, so that memory freed by an earlier run does not hide in the next one.
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                const int code = run(seconds, game_only, rounds, dir);
                std::fflush(stdout);
                _exit(code);
            }
            int status = 0;
            waitpid(child, &status, 0);
            failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
    }
    return failures == 0 ? 0 : 1;
}
