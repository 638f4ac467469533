#pragma once

// The pieces the sound runs share: tones and players, parec as the reference, busy loops, and counting
// the breaks and silences in a recorded tone.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/duration.h"
#include "galvony/core/recorder_shared.h"
#include "sound_continuity.h"
#include "sound_world.h"

namespace galvony::core::testing {

inline constexpr double k_tone_hz = 440;
extern const std::vector<std::string> k_raw_format;

// Interleaved stereo 16-bit PCM of the tone, long enough for the whole run; and the same as a WAV file.
std::string tone_pcm(std::chrono::milliseconds length);
// The tone on the left, and on the right each frame's number (its low 16 bits, as the sample's bits): a recording
// tells which frame of the sound it holds where.
std::string numbered_tone_pcm(std::chrono::milliseconds length);
std::string wav_of(const std::string& pcm);
// A ramp on the left (the right silent) that numbers the sound's milliseconds: each sample is its frame's number
// divided by k_ramp_step (the low 16 bits). A ramp passes an output's resampling whole, where a number in each
// single frame would not; it comes round again after 2^20 frames (21.8 s).
inline constexpr std::uint32_t k_ramp_step = 16;
std::string numbered_ramp_pcm(std::chrono::milliseconds length);

// Which millisecond of a numbered ramp was heard at a track's position 0, the recording's start, as the track's
// placement of the sound says; nothing for a silent track.
std::optional<double> ramp_ms_at_track_start(const std::vector<std::int16_t>& track);

// How much of a numbered ramp that other recordings of it hold (parec: what the server delivered) a track lacks,
// wherever each recording holds it: from the track's first sound on, or (`from_references_start`) from the
// references' first sound on, or from the recording's start where that came later, to judge how early the track
// began. Recordings shorter than the ramp's round.
struct Lacking {
    double longest_ms = 0;       // the longest stretch of the sound that the references hold and the track lacks
    double longest_from_ms = 0;  // where it begins, in the sound's milliseconds from where it is judged
    double lacking_ms = 0;       // all of it
    double reference_ms = 0;     // how much of the sound the references hold where it is judged
};
Lacking lacking_sound(const std::vector<std::int16_t>& ours, const std::vector<std::vector<std::int16_t>>& references,
                      bool from_references_start = false);

// A player of the tone in `dir` (tone.raw, tone.wav) on `sink`.
Child start_player(SteadyPlayer player, const std::filesystem::path& tone_player, const std::filesystem::path& dir,
                   const std::string& sink);
// parec of `source` into `file`, raw as k_raw_format says; `env` may name another server.
Child start_parec(const std::string& source, const std::filesystem::path& file,
                  const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});
// A program's arguments that run it at real-time priority where the machine allows it, else as they are.
std::vector<std::string> at_realtime(std::vector<std::string> argv);
// parec at real-time priority where the machine allows it, at a small latency: what the server delivered, as the
// reference of a run on a busy machine, which a parec at normal priority would itself miss.
Child start_reference_parec(const std::string& source, const std::filesystem::path& file,
                            const std::vector<std::string>& env = {});

// Where a parec recording's sound lies in time: its source captured the recording's first frame at one moment, and
// each frame after it one 48000th of a second later. Told by how much the file holds as it grows: a parec that the
// machine starves writes late, never early, so the earliest start that its sizes allow is the one, however late its
// writing ran otherwise. Watches the file while it lives.
class RecordingTimeline {
public:
    explicit RecordingTimeline(std::filesystem::path file);
    ~RecordingTimeline();
    RecordingTimeline(const RecordingTimeline&) = delete;
    RecordingTimeline& operator=(const RecordingTimeline&) = delete;

    // Waits for the file to hold sound; false when it does not within `timeout`.
    bool wait_for_sound(std::chrono::seconds timeout) const;
    // Where the sound that its source captured at `t` lies in the recording, in frames: negative before it began.
    std::int64_t frame_at(std::chrono::steady_clock::time_point t) const;
    // How far the file ran behind its source at worst, as far as it was seen: a starved parec.
    std::chrono::nanoseconds most_behind() const;
    // Waits, at most `timeout`, until the file holds what its source captured up to `until`.
    void wait_for_captured(std::chrono::steady_clock::time_point until, std::chrono::seconds timeout) const;

private:
    void watch();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    // The earliest and the latest start the sizes seen allow.
    std::optional<std::chrono::steady_clock::time_point> earliest_;
    std::optional<std::chrono::steady_clock::time_point> latest_;
    std::thread thread_;
};

// One sound track of a clip (counted from 0, the mix) decoded to mono 48 kHz by ffmpeg, from the file's first
// sample on.
std::vector<std::int16_t> decode_track(const std::filesystem::path& clip, int track);

// The left channel of a raw stereo recording; empty when there is none.
std::vector<std::int16_t> left_of_file(const std::filesystem::path& file);
// The same of one channel: 0 left, 1 right.
std::vector<std::int16_t> channel_of_file(const std::filesystem::path& file, int channel);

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

// While it lives, the calling thread and the threads it starts may not raise their priority, as most desktop users'
// programs may not: no CAP_SYS_NICE in effect and no room under RLIMIT_NICE. Programs it starts are not bound.
class Unprivileged {
public:
    Unprivileged();
    ~Unprivileged();
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

private:
    bool dropped_ = false;
    std::uint64_t nice_limit_ = 0;
};

// The first two cores this process may run on.
std::vector<int> two_cores();

// Runs of digital silence (every left sample zero) of at least 20 ms between `from` and `to`, in samples.
std::vector<std::size_t> holes_in(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to);
double longest_ms(const std::vector<std::size_t>& holes);

// Breaks and runs of silence in our recording of a tone against another recording of the same sound.
TrackBreaks compare_tone(const std::string& name, SteadyPlayer player, const std::vector<std::int16_t>& ours,
                         const std::vector<std::int16_t>& theirs, double hz);
// How long `samples` hold the tone from frame `from` to frame `to`, their silences of 20 ms and more left out.
double tone_seconds(const std::vector<std::int16_t>& samples, double hz, std::int64_t from, std::int64_t to);

// Holds one thread of a process for `length` while its other threads run on; false when it cannot.
bool hold_thread(pid_t tid, std::chrono::milliseconds length);

// A sound server stopped for `stall` every `every` while this lives: a busy machine starves the server now and
// then while our sound thread keeps running. Either the whole server stops, or only its main thread, which
// hands the clients their sound: its real-time threads go on rendering and capturing, and what they made
// reaches the clients late, all at once.
class ServerStalls {
public:
    ServerStalls(pid_t server, bool main_thread_only, std::chrono::milliseconds stall, std::chrono::milliseconds every);
    ~ServerStalls();
    ServerStalls(const ServerStalls&) = delete;
    ServerStalls& operator=(const ServerStalls&) = delete;
    // False once the main thread could not be held.
    bool held() const { return held_; }

private:
    pid_t server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> held_{true};
    std::thread thread_;
};

// The process id of scripts/test-env's PulseAudio, from its pid file.
pid_t test_server_pid();

// The left channel of everything the sound thread wrote to one track.
std::vector<std::int16_t> whole_track(RecorderShared& shared, AudioSource source);

// Where the writer of a device stops for a while: after `after` of its sound, for `length`, with its end of
// the pipe closed meanwhile or kept open, as a device that stops delivering keeps its stream or drops it.
struct WriterPause {
    std::chrono::milliseconds after{0};
    std::chrono::milliseconds length{0};
    bool closed = false;
    // The writer was only held up, as a loaded machine holds up a device's delivery: it then writes what it owes
    // at once, and the sound runs on unbroken.
    bool late = false;
    // With `late`, how many times faster than real time it pays back what it owes, until it has caught up; at once
    // when 0.
    double pay_back = 0;
};

// The pace of a device's clock: `speed` times the nominal rate, then from each change on (the time since the device
// began) as that change says, as a headset's crystal warms up or a network source's sender changes its own pace.
class DevicePace {
public:
    struct Change {
        std::chrono::milliseconds at{0};
        double speed = 1;
    };
    DevicePace(double speed) : speed_(speed) {}  // a steady pace reads as its speed
    DevicePace(double speed, std::vector<Change> changes) : speed_(speed), changes_(std::move(changes)) {}

    // The frames the device captures in its first `seconds`.
    double frames_by(double seconds) const;
    // How far its count runs ahead of the nominal rate's (behind when negative) after its first `seconds`, in frames.
    double drift_by(double seconds) const { return frames_by(seconds) - seconds * 48000; }

private:
    double speed_ = 1;
    std::vector<Change> changes_;
};

// Writes PCM into a FIFO at the pace of a device's clock for as long as it lives, stopping at each pause: the
// clock of a device of its own, as a USB headset's crystal runs a little fast or slow against the machine's,
// or as a device stops delivering for a while. `clock` tells when each stretch of sound began.
class PacedWriter {
public:
    PacedWriter(const std::filesystem::path& fifo, std::string pcm, DevicePace pace,
                std::vector<WriterPause> pauses = {}, std::function<Duration()> clock = {});
    ~PacedWriter();
    PacedWriter(const PacedWriter&) = delete;
    PacedWriter& operator=(const PacedWriter&) = delete;

    // When each stretch of sound (before the first pause, between two, after the last) began, by `clock`: as
    // many as have begun.
    std::vector<Duration> stretch_starts();
    // When each pause began, by `clock`, as the writer got to it: as many as have begun.
    std::vector<Duration> pause_starts();
    // When the writer had paid back what each late pause owed, by `clock`: as many as it has.
    std::vector<Duration> caught_up();

private:
    void write_all(const std::filesystem::path& fifo);

    std::string pcm_;
    DevicePace pace_;
    std::vector<WriterPause> pauses_;
    std::function<Duration()> clock_;
    std::mutex mutex_;
    std::vector<Duration> starts_;
    std::vector<Duration> paused_;
    std::vector<Duration> caught_up_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The threads of process `pid`, by id.
std::set<pid_t> thread_ids(pid_t pid);
// A thread of `pid` by its name, once it runs.
std::optional<pid_t> thread_named(pid_t pid, const std::string& name);
// The nice level of each thread of `pid` but those in `except`, by the thread's name; a thread that ended
// meanwhile is left out.
std::map<std::string, std::vector<int>> thread_levels(pid_t pid, const std::set<pid_t>& except = {});

}  // namespace galvony::core::testing
