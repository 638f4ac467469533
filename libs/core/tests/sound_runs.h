#pragma once

// The pieces the sound runs share: tones and players, parec as the reference, busy loops, and counting
// the breaks and silences in a recorded tone.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sound_continuity.h"
#include "sound_world.h"

namespace galvony::core::testing {

inline constexpr double k_tone_hz = 440;
extern const std::vector<std::string> k_raw_format;

// Interleaved stereo 16-bit PCM of the tone, long enough for the whole run; and the same as a WAV file.
std::string tone_pcm(std::chrono::milliseconds length);
std::string wav_of(const std::string& pcm);

// A player of the tone in `dir` (tone.raw, tone.wav) on `sink`.
Child start_player(SteadyPlayer player, const std::filesystem::path& tone_player, const std::filesystem::path& dir,
                   const std::string& sink);
// parec of `source` into `file`, raw as k_raw_format says; `env` may name another server.
Child start_parec(const std::string& source, const std::filesystem::path& file,
                  const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});

// One sound track of a clip (counted from 0, the mix) decoded to mono 48 kHz by ffmpeg, from the file's first
// sample on.
std::vector<std::int16_t> decode_track(const std::filesystem::path& clip, int track);

// The left channel of a raw stereo recording; empty when there is none.
std::vector<std::int16_t> left_of_file(const std::filesystem::path& file);

// The cores this process may run on (empty when that cannot be told): a process kept on two cores stands
// for a machine of two.
std::vector<int> allowed_cores();

// Busy loops for as long as they live: `per_core` on each of `cores` (every core this process may run on
// when empty).
class BusyCores {
public:
    explicit BusyCores(const std::vector<int>& cores = {}, unsigned per_core = 1) {
        std::vector<int> where = cores.empty() ? allowed_cores() : cores;
        if (where.empty()) {
            where.assign(std::max(1u, std::thread::hardware_concurrency()), -1);
        }
        for (int core : where) {
            for (unsigned i = 0; i < per_core; ++i) {
                loops_.emplace_back([this, core] {
                    if (core >= 0) {
                        pin_to({core});
                    }
                    std::uint64_t spin = 0;
                    while (!stop_.load(std::memory_order_relaxed)) {
                        spin = spin * 6364136223846793005ull + 1;
                    }
                    sink_.fetch_add(spin, std::memory_order_relaxed);
                });
            }
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& loop : loops_) {
            loop.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    // Keeps the calling thread on these cores.
    static void pin_to(const std::vector<int>& cores) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int core : cores) {
            CPU_SET(core, &set);
        }
        static_cast<void>(sched_setaffinity(0, sizeof set, &set));
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> loops_;
};

// The first two cores this process may run on.
std::vector<int> two_cores();

// Runs of digital silence (every left sample zero) of at least 20 ms between `from` and `to`, in samples.
std::vector<std::size_t> holes_in(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to);
double longest_ms(const std::vector<std::size_t>& holes);

// Breaks and runs of silence in our recording of a tone against another recording of the same sound.
TrackBreaks compare_tone(const std::string& name, SteadyPlayer player, const std::vector<std::int16_t>& ours,
                         const std::vector<std::int16_t>& theirs, double hz);

// Holds one thread of a process for `length` while its other threads run on; false when it cannot.
bool hold_thread(pid_t tid, std::chrono::milliseconds length);

// The threads of process `pid`, by id.
std::set<pid_t> thread_ids(pid_t pid);
// A thread of `pid` by its name, once it runs.
std::optional<pid_t> thread_named(pid_t pid, const std::string& name);
// The nice level of each thread of `pid` but those in `except`, by the thread's name; a thread that ended
// meanwhile is left out.
std::map<std::string, std::vector<int>> thread_levels(pid_t pid, const std::set<pid_t>& except = {});

}  // namespace galvony::core::testing
