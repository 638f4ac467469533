/*
 * Makes test sounds whose samples can tell their own place in time, has them played and recorded
 * by child processes, and measures what a recording lacks. The raw sound is interleaved stereo of
 * 16-bit samples at 48 kHz, so byte and time sums rest on 4 bytes a frame and 48 frames a
 * millisecond. Recordings come back as vectors of samples through channel_of_file or decode_track,
 * and go from there to lacking_sound, holes_in or compare_tone. RecordingTimeline, ServerStalls
 * and PacedWriter each run a thread from constructor to destructor, which sets a stop flag and
 * joins. The rest sets or reads the conditions of a run: priorities, cores and threads.
 */
#include "sound_runs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "galvony/testing/eventually.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string tone_pcm(std::chrono::milliseconds length) {
    const auto frames = static_cast<std::size_t>(length.count()) * 48;
    std::string pcm(frames * 4, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // The factor 0.3 keeps the peak near 9830 of 32767, well clear of clipping. Frame 0 is
        // exactly zero, as are other crossings, so a single zero sample does not mean silence.
        const double value = 0.3 * std::sin(2.0 * M_PI * k_tone_hz * static_cast<double>(i) / 48000.0);
        const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
        std::memcpy(pcm.data() + i * 4, &sample, 2);
        std::memcpy(pcm.data() + i * 4 + 2, &sample, 2);
    }
    return pcm;
}

std::string numbered_tone_pcm(std::chrono::milliseconds length) {
    std::string pcm = tone_pcm(length);
    for (std::size_t i = 0; i < pcm.size() / 4; ++i) {
        // The number comes round every 65536 frames, about 1.37 s, so a longer recording needs
        // another clue to tell the rounds apart.
        const auto number = static_cast<std::uint16_t>(i);
        std::memcpy(pcm.data() + i * 4 + 2, &number, 2);
    }
    return pcm;
}

std::string numbered_ramp_pcm(std::chrono::milliseconds length) {
    const auto frames = static_cast<std::size_t>(length.count()) * 48;
    std::string pcm(frames * 4, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // Sixteen frames share a value, three values to a millisecond: frame 4800, at 100 ms,
        // holds 300. The first 16 frames hold 0, which the readers of a ramp skip as silence.
        const auto value = static_cast<std::uint16_t>(i / k_ramp_step);
        std::memcpy(pcm.data() + i * 4, &value, 2);
    }
    return pcm;
}

std::optional<double> ramp_ms_at_track_start(const std::vector<std::int16_t>& track) {
    // What each sample says about it, and the middle of that: the ringing at a silence's edge counts for nothing.
    std::vector<double> starts;
    for (std::size_t i = 0; i < track.size(); ++i) {
        if (track[i] != 0) {
            // Values above 32767 were stored as negative samples, so the cast through uint16_t has
            // to come before the widening. A sample of 300 at index 2400 is the ramp's frame 4800,
            // which puts position 0 at (4800 - 2400) / 48 = 50 ms. The result is negative when the
            // track began before the ramp did.
            const double frame = static_cast<double>(static_cast<std::uint16_t>(track[i])) * k_ramp_step;
            starts.push_back((frame - static_cast<double>(i)) / 48.0);
        }
    }
    if (starts.empty()) {
        return std::nullopt;
    }
    const auto middle = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2);
    // The median needs just its own place settled, not a full sort. With an even count it is the
    // upper of the two middle values. The empty case has returned above, so `middle` points at an
    // element.
    std::nth_element(starts.begin(), middle, starts.end());
    return *middle;
}

Lacking lacking_sound(const std::vector<std::int16_t>& ours, const std::vector<std::vector<std::int16_t>>& references,
                      bool from_references_start) {
    // Which milliseconds of the sound a recording holds: those that most of their samples number. A sample or two at
    // the edge of a silence, where the resampler rings, numbers a millisecond at random.
    constexpr std::size_t k_ms = 65536 * k_ramp_step / 48 + 1;
    auto held = [](const std::vector<std::int16_t>& samples) {
        std::vector<std::uint16_t> count(k_ms, 0);
        for (const std::int16_t sample : samples) {
            if (sample != 0) {
                const auto ms = static_cast<std::uint16_t>(sample) * k_ramp_step / 48;
                // Stops at 65535 instead of wrapping, since a wrapped count could fall under the
                // threshold below and make a held millisecond look missing.
                count[ms] = static_cast<std::uint16_t>(std::min(count[ms] + 1, 0xffff));
            }
        }
        std::vector<bool> holds(k_ms);
        for (std::size_t ms = 0; ms < k_ms; ++ms) {
            // An undisturbed millisecond gives 48 samples, 16 for each of its three values, so one
            // value's worth is enough. Millisecond 0 loses its 16 zero samples and still counts
            // 32.
            holds[ms] = count[ms] >= 16;
        }
        return holds;
    };
    const auto track = held(ours);
    std::vector<bool> reference(k_ms, false);
    for (const auto& samples : references) {
        const auto holds = held(samples);
        for (std::size_t ms = 0; ms < k_ms; ++ms) {
            reference[ms] = reference[ms] || holds[ms];
        }
    }
    const auto first = [](const std::vector<bool>& holds) {
        // With nothing held this gives k_ms, one past the last index, so a loop that starts there
        // does not run.
        return static_cast<std::size_t>(std::find(holds.begin(), holds.end(), true) - holds.begin());
    };
    // Sound the references hold from before the recording began is no track's to hold.
    const auto judged_from = [&] {
        const std::size_t references_start = first(reference);
        // A start inside a millisecond is rounded up, so that the half-recorded one is not judged:
        // 50.3 gives 51. An empty or earlier start leaves the references' first sound as the
        // beginning.
        const auto began = ramp_ms_at_track_start(ours);
        return began && *began > static_cast<double>(references_start) ? static_cast<std::size_t>(std::ceil(*began))
                                                                       : references_start;
    };
    const auto last = std::find(track.rbegin(), track.rend(), true);
    Lacking lacking;
    // A silent track returns with every figure at 0, reference_ms included, so a caller has to
    // look at reference_ms to tell it from a track that lacks nothing.
    if (last == track.rend()) {
        return lacking;
    }
    // One past the last millisecond the track holds: if that is 99, the reverse distance is k_ms -
    // 100 and `to` is 100. What the references hold after the track's end is not counted as
    // lacking.
    const std::size_t to = k_ms - static_cast<std::size_t>(last - track.rbegin());
    double run = 0;
    const std::size_t from = from_references_start ? judged_from() : first(track);
    for (std::size_t ms = from; ms < to; ++ms) {
        // Where the server delivered nothing, ours has nothing to lack.
        if (!reference[ms]) {
            run = 0;
            continue;
        }
        lacking.reference_ms += 1;
        run = track[ms] ? 0 : run + 1;
        lacking.lacking_ms += track[ms] ? 0 : 1;
        // The strict comparison keeps the first of equally long stretches. The start is counted
        // back from the current millisecond: with `from` 100 and 150 to 152 lacking, the third
        // gives 52 + 1 - 3 = 50.
        if (run > lacking.longest_ms) {
            lacking.longest_ms = run;
            lacking.longest_from_ms = static_cast<double>(ms - from) + 1 - run;
        }
    }
    return lacking;
}

namespace {

// Writes the lowest byte first whatever the machine's own byte order, as WAV wants it: 48000 in 4
// bytes becomes 80 bb 00 00. `bytes` may be 4 at most, as a larger shift would exceed the 32-bit
// value.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

}  // namespace

std::string wav_of(const std::string& pcm) {
    std::string wav = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's head make 36, then the samples. The field has 32 bits, so the sound
    // has to stay under 4 GiB.
    put_le(wav, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    wav += "WAVEfmt ";
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);  // PCM
    put_le(wav, 2, 2);
    put_le(wav, 48000, 4);
    put_le(wav, 48000 * 4, 4);
    put_le(wav, 4, 2);
    put_le(wav, 16, 2);
    wav += "data";
    put_le(wav, static_cast<std::uint32_t>(pcm.size()), 4);
    return wav + pcm;
}

const std::vector<std::string> k_raw_format{"--raw", "--rate=48000", "--format=s16le", "--channels=2"};

// The two pulse tools read tone.wav or tone.raw, which must be in `dir` before the call; the other
// two get the frequency as an argument and need neither file.
Child start_player(SteadyPlayer player, const fs::path& tone_player, const fs::path& dir, const std::string& sink) {
    switch (player) {
        case SteadyPlayer::Paplay:
            return Child({"paplay", "--device=" + sink, (dir / "tone.wav").string()});
        case SteadyPlayer::Game5ms:
            return Child({tone_player.string(), "--game-tone", "5", std::to_string(k_tone_hz), sink});
        case SteadyPlayer::Buffered:
            return Child({tone_player.string(), "--buffered", std::to_string(k_tone_hz), sink});
        case SteadyPlayer::Pacat200ms: {
            std::vector<std::string> args{"pacat", "--playback", "--latency-msec=200", "--device=" + sink};
            args.insert(args.end(), k_raw_format.begin(), k_raw_format.end());
            args.push_back((dir / "tone.raw").string());
            return Child(args);
        }
    }
    return Child();
}

Child start_parec(const std::string& source, const fs::path& file, const std::vector<std::string>& env,
                  const std::vector<std::string>& args) {
    std::vector<std::string> argv{"parec", "--device=" + source};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), k_raw_format.begin(), k_raw_format.end());
    argv.push_back(file.string());
    return Child(argv, env);
}

namespace {

// A real-time class is for root, or for a user the system lets have one.
bool may_run_at_realtime() {
    rlimit limit{};
    return ::geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0);
}

}  // namespace

// Puts chrt in front, which sets the priority and then becomes the given program, so the child
// process stays the one that was asked for.
std::vector<std::string> at_realtime(std::vector<std::string> argv) {
    if (may_run_at_realtime()) {
        argv.insert(argv.begin(), {"chrt", "--fifo", "10"});
    }
    return argv;
}

Child start_reference_parec(const std::string& source, const fs::path& file, const std::vector<std::string>& env) {
    std::vector<std::string> argv{"parec", "--device=" + source, "--latency-msec=10"};
    argv.insert(argv.end(), k_raw_format.begin(), k_raw_format.end());
    argv.push_back(file.string());
    return Child(at_realtime(argv), env);
}

Unprivileged::Unprivileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface fills two 32-bit halves, so an array of one would be overrun.
    // CAP_SYS_NICE is below 32 and therefore lies in the first.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_SYS_NICE)) != 0) {
        // Leaves the permitted set alone, which is what lets the destructor put the capability
        // back in effect. Capabilities belong to a thread, so the object has to be destroyed on
        // the thread that made it.
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        dropped_ = ::syscall(SYS_capset, &header, data) == 0;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
        nice_limit_ = limit.rlim_cur;
        // Lowers the soft limit alone: a process may raise that again up to its hard limit without
        // privilege.
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_NICE, &limit);
    }
}

Unprivileged::~Unprivileged() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(nice_limit_);
        setrlimit(RLIMIT_NICE, &limit);
    }
    if (dropped_) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            // Works on a fresh reading of the sets and adds one bit, so other changes made to them
            // meanwhile survive.
            data[0].effective |= 1u << CAP_SYS_NICE;
            ::syscall(SYS_capset, &header, data);
        }
    }
}

namespace {

std::uintmax_t size_of(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // On an error file_size gives the largest possible number, which would pass for a huge
    // recording. As 0, a file that parec has not created yet just reads as empty.
    return error ? 0 : size;
}

}  // namespace

RecordingTimeline::RecordingTimeline(fs::path file) : file_(std::move(file)) {
    thread_ = std::thread([this] { watch(); });
}

RecordingTimeline::~RecordingTimeline() {
    {
        // Set under the mutex, so that the change cannot slip between watch() testing the flag and
        // going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

void RecordingTimeline::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The file is read without the lock, so a slow file system does not hold up callers of
        // frame_at() and the others.
        lock.unlock();
        const std::uintmax_t bytes = size_of(file_);
        // Taken after the size: what the file held then had been captured by now.
        const auto now = std::chrono::steady_clock::now();
        lock.lock();
        if (bytes > 0) {
            // Takes the length of the sound held off the present moment: 19200 bytes are 4800
            // frames, or 100 ms, so the start lies 100 ms back. Multiplying before dividing keeps
            // the fraction of a frame's 20833.3 ns from adding up.
            const auto start = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::nanoseconds(static_cast<std::int64_t>(bytes / 4) * 1000000 / 48));
            // Both ends are set in the same step under the lock, so most_behind() may read latest_
            // after testing earliest_ alone.
            earliest_ = std::min(earliest_.value_or(start), start);
            latest_ = std::max(latest_.value_or(start), start);
        }
        stop_.wait_for(lock, 5ms, [this] { return stopping_; });
    }
}

// Waits for the first bytes of any kind, digital silence too, since these are enough for a first
// estimate of the start.
bool RecordingTimeline::wait_for_sound(std::chrono::seconds timeout) const {
    return galvony::testing::eventually(
        [&] {
            std::lock_guard lock(mutex_);
            return earliest_.has_value();
        },
        timeout);
}

std::int64_t RecordingTimeline::frame_at(std::chrono::steady_clock::time_point t) const {
    std::lock_guard lock(mutex_);
    if (!earliest_) {
        return 0;
    }
    // 250 ms after the start gives 250000 * 48 / 1000 = 12000. The estimate of the start can still
    // move earlier, so a later call for the same `t` may return a larger frame.
    return std::chrono::duration_cast<std::chrono::microseconds>(t - *earliest_).count() * 48 / 1000;
}

std::chrono::nanoseconds RecordingTimeline::most_behind() const {
    std::lock_guard lock(mutex_);
    return earliest_ ? *latest_ - *earliest_ : std::chrono::nanoseconds{};
}

void RecordingTimeline::wait_for_captured(std::chrono::steady_clock::time_point until,
                                          std::chrono::seconds timeout) const {
    // The goal is fixed once, here. Without an estimate it is 0 and the wait ends at once, so
    // wait_for_sound() should have succeeded first. A timeout is not reported.
    const std::int64_t frames = frame_at(until);
    static_cast<void>(
        galvony::testing::eventually([&] { return static_cast<std::int64_t>(size_of(file_) / 4) >= frames; }, timeout));
}

std::vector<std::int16_t> decode_track(const fs::path& clip, int track) {
    const auto pcm = galvony::testing::run_process({"ffmpeg", "-v", "error", "-i", clip.string(), "-map",
                                                    "0:a:" + std::to_string(track), "-ac", "1", "-f", "s16le", "-"});
    std::vector<std::int16_t> samples(pcm.out.size() / 2);
    std::memcpy(samples.data(), pcm.out.data(), samples.size() * 2);
    return samples;
}

std::vector<std::int16_t> left_of_file(const fs::path& file) { return channel_of_file(file, 0); }

std::vector<std::int16_t> channel_of_file(const fs::path& file, int channel) {
    std::error_code error;
    if (!fs::exists(file, error)) {
        return {};
    }
    const std::string pcm = galvony::testing::read_file(file);
    // Rounds down to whole frames, because a recording still being written may end in the middle
    // of one.
    std::vector<std::int16_t> samples(pcm.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::memcpy(&samples[i], pcm.data() + i * 4 + channel * 2, 2);
    }
    return samples;
}

std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    // Asks about the calling thread, so one already pinned by BusyCores::pin_to sees its narrowed
    // set.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int core = 0; core < CPU_SETSIZE; ++core) {
            if (CPU_ISSET(core, &set)) {
                cores.push_back(core);
            }
        }
    }
    return cores;
}

std::vector<int> two_cores() {
    auto cores = allowed_cores();
    cores.resize(std::min<std::size_t>(cores.size(), 2));
    return cores;
}

std::vector<std::size_t> holes_in(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    // 960 samples, or 20 ms. Shorter runs of zeros are passed over, as a tone touches zero in its
    // own crossings.
    constexpr std::size_t k_hole = 48000 / 50;
    std::vector<std::size_t> holes;
    std::size_t run = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
        if (samples[i] == 0) {
            ++run;
            continue;
        }
        if (run >= k_hole) {
            holes.push_back(run);
        }
        run = 0;
    }
    // A silence that reaches the end of the range has no sound after it to close it in the loop,
    // so it is counted here.
    if (run >= k_hole) {
        holes.push_back(run);
    }
    return holes;
}

double longest_ms(const std::vector<std::size_t>& holes) {
    const auto longest = std::max_element(holes.begin(), holes.end());
    return longest == holes.end() ? 0 : static_cast<double>(*longest) / 48.0;
}

namespace {

double without_holes(double seconds, const std::vector<std::size_t>& holes) {
    for (const std::size_t hole : holes) {
        seconds -= static_cast<double>(hole) / 48000.0;
    }
    return seconds;
}

}  // namespace

TrackBreaks compare_tone(const std::string& name, SteadyPlayer player, const std::vector<std::int16_t>& ours,
                         const std::vector<std::int16_t>& theirs, double hz) {
    const auto our_breaks = count_breaks(ours, hz);
    const auto their_breaks = count_breaks(theirs, hz);
    // Silence is looked for just within the span that count_breaks gives for each recording, so
    // what lies before and after it does not count as a hole.
    const auto our_holes = holes_in(ours, our_breaks.from, our_breaks.to);
    const auto their_holes = holes_in(theirs, their_breaks.from, their_breaks.to);
    // The first seven members are filled by position and depend on their order in TrackBreaks; the
    // others are set by name below.
    TrackBreaks breaks{name,
                       player,
                       our_breaks.at.size(),
                       their_breaks.at.size(),
                       breaks_beyond(our_breaks, their_breaks),
                       static_cast<double>(our_breaks.to - our_breaks.from) / 48000.0,
                       static_cast<double>(their_breaks.to - their_breaks.from) / 48000.0};
    breaks.ours_holes = our_holes.size();
    breaks.parec_holes = their_holes.size();
    breaks.ours_longest_hole_ms = longest_ms(our_holes);
    breaks.parec_longest_hole_ms = longest_ms(their_holes);
    breaks.ours_sound_seconds = without_holes(breaks.ours_seconds, our_holes);
    breaks.parec_sound_seconds = without_holes(breaks.parec_seconds, their_holes);
    return breaks;
}

double tone_seconds(const std::vector<std::int16_t>& samples, double hz, std::int64_t from, std::int64_t to) {
    const auto size = static_cast<std::int64_t>(samples.size());
    // Takes the negative frames that frame_at() can give: -480 to 96000 in a recording of 48000
    // frames becomes 0 to 48000. Clamping `to` from below by `from` turns a reversed range into an
    // empty one.
    from = std::clamp<std::int64_t>(from, 0, size);
    to = std::clamp<std::int64_t>(to, from, size);
    const std::vector<std::int16_t> part(samples.begin() + from, samples.begin() + to);
    const auto breaks = count_breaks(part, hz);
    return without_holes(static_cast<double>(breaks.to - breaks.from) / 48000.0,
                         holes_in(part, breaks.from, breaks.to));
}

namespace {

// A thread's name as the system keeps it (cut to 15 characters); empty once the thread has ended.
std::string thread_name(pid_t pid, pid_t tid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

bool hold_thread(pid_t tid, std::chrono::milliseconds length) {
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        return false;
    }
    int status = 0;
    // PTRACE_SEIZE attaches without stopping, and the interrupt then stops this one thread. The
    // wait makes sure it has stopped before the time starts to run; __WALL is needed because the
    // thread is no ordinary child of ours.
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &status, __WALL) != tid) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return false;
    }
    std::this_thread::sleep_for(length);
    return ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0;
}

ServerStalls::ServerStalls(pid_t server, bool main_thread_only, std::chrono::milliseconds stall,
                           std::chrono::milliseconds every)
    : server_(server) {
    thread_ = std::thread([this, main_thread_only, stall, every] {
        std::unique_lock lock(mutex_);
        // Waits before the first stall too, and the two times add up: 200 ms every 1000 ms makes a
        // cycle of 1200 ms.
        while (!wake_.wait_for(lock, every, [this] { return stop_; })) {
            if (main_thread_only) {
                lock.unlock();
                // The call comes first in the condition, so the stalls go on after a failure while
                // held_ stays false. The lock is released meanwhile so that the destructor can set
                // its flag, though its join still waits for the hold to end. The process id serves
                // as thread id, as on Linux the main thread's is the same.
                held_ = hold_thread(server_, stall) && held_;
                lock.lock();
                continue;
            }
            ::kill(server_, SIGSTOP);
            wake_.wait_for(lock, stall, [this] { return stop_; });
            ::kill(server_, SIGCONT);
        }
    });
}

ServerStalls::~ServerStalls() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined before the last SIGCONT, so that no SIGSTOP can follow it and leave the server
    // stopped.
    thread_.join();
    ::kill(server_, SIGCONT);
}

// Gives -1 without the variable or the file. Check for it before passing the result on to kill(),
// where -1 addresses every process the caller may signal.
pid_t test_server_pid() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) {
        return -1;
    }
    std::ifstream in(fs::path(runtime) / "pulse" / "pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
}

std::vector<std::int16_t> whole_track(RecorderShared& shared, AudioSource source) {
    auto store = shared.replay.lock();
    // A reference into the store, so `store` has to live until track_left has read the track.
    const auto& track = store->tracks[static_cast<int>(source)];
    return track_left(track, 0, track.write_pos);
}

double DevicePace::frames_by(double seconds) const {
    double frames = 0;
    double from = 0;
    double speed = speed_;
    for (const Change& change : changes_) {
        const double at = std::chrono::duration<double>(change.at).count();
        // Stops at the first change not yet reached, so the changes must be in order of time. With
        // speed 1 and a change to 1.001 at 10 s, 20 s give 480000 + 480480 = 960480 frames.
        if (at >= seconds) {
            break;
        }
        frames += (at - from) * 48000 * speed;
        from = at;
        speed = change.speed;
    }
    return frames + (seconds - from) * 48000 * speed;
}

PacedWriter::PacedWriter(const fs::path& fifo, std::string pcm, DevicePace pace, std::vector<WriterPause> pauses,
                         std::function<Duration()> clock)
    : pcm_(std::move(pcm)), pace_(std::move(pace)), pauses_(std::move(pauses)), clock_(std::move(clock)) {
    // The path is copied into the thread, since the caller's may be gone before the thread opens
    // it.
    thread_ = std::thread([this, fifo] { write_all(fifo); });
}

PacedWriter::~PacedWriter() {
    stop_ = true;
    thread_.join();
}

std::vector<Duration> PacedWriter::stretch_starts() {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<Duration> PacedWriter::pause_starts() {
    std::lock_guard lock(mutex_);
    return paused_;
}

std::vector<Duration> PacedWriter::caught_up() {
    std::lock_guard lock(mutex_);
    return caught_up_;
}

void PacedWriter::write_all(const fs::path& fifo) {
    // A device's clock is its own hardware's: no busy machine holds up when it captures (where the machine lets
    // the writer keep time as a device does).
    if (may_run_at_realtime()) {
        const sched_param realtime{10};
        static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime));
    }
    // Never blocks: a source nobody records any more stops reading.
    auto open_fifo = [&] { return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); };
    int fd = open_fifo();
    // With O_NONBLOCK, opening a FIFO to write fails while nobody has it open to read. The reader
    // has to be there first, or the thread ends with nothing written.
    if (fd < 0) {
        return;
    }
    auto begin_stretch = [&] {
        if (clock_) {
            // The clock is called with the mutex held, so it must not call back into
            // stretch_starts() or the other getters.
            std::lock_guard lock(mutex_);
            starts_.push_back(clock_());
        }
        return std::chrono::steady_clock::now();
    };
    std::size_t written = 0;  // bytes
    std::size_t next_pause = 0;
    std::size_t stretch_from = 0;  // bytes written before the stretch began
    auto stretch_start = begin_stretch();
    const auto began = stretch_start;
    // Counts from the first stretch, pauses included, because the changes in DevicePace are timed
    // from when the device began.
    const auto since_began = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at - began).count();
    };
    // Paying back what a late pause owes: from where, since when, how fast.
    std::size_t owed_from = 0;
    auto owed_since = stretch_start;
    double pay_back = 0;
    auto paid_back = [&] {
        pay_back = 0;
        if (clock_) {
            std::lock_guard lock(mutex_);
            caught_up_.push_back(clock_());
        }
    };
    while (!stop_.load() && written < pcm_.size()) {
        // `after` is measured from the start of the whole sound, not from the last pause, so
        // pauses must be listed in rising order. 1000 ms is 192000 bytes. One set beyond the end
        // of the sound is taken at the end.
        const std::size_t limit =
            next_pause < pauses_.size()
                ? std::min(pcm_.size(), static_cast<std::size_t>(pauses_[next_pause].after.count()) * 48 * 4)
                : pcm_.size();
        const auto now = std::chrono::steady_clock::now();
        // The difference of two totals gives this stretch's frames even when the speed changed
        // within it or before it.
        const double due_frames = pace_.frames_by(since_began(now)) - pace_.frames_by(since_began(stretch_start));
        const std::size_t in_time = stretch_from + static_cast<std::size_t>(due_frames) * 4;
        auto due = std::min(limit, in_time);
        if (pay_back > 0) {
            const double paying = std::chrono::duration<double>(now - owed_since).count();
            // The repayment grows from where the late pause stopped. After 200 ms late at twice
            // real time, the writer has caught up 200 ms on. A rate no higher than the device's
            // own speed does not catch up.
            const std::size_t paid = owed_from + static_cast<std::size_t>(paying * 48000 * pay_back) * 4;
            if (paid >= in_time) {
                paid_back();
            }
            due = std::min(due, paid);
        }
        while (written < due) {
            const ssize_t n = ::write(fd, pcm_.data() + written, due - written);
            // A full pipe ends the attempt for this turn. Nothing is lost, as `due` is a total and
            // the next turn tries the rest again.
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        if (written >= limit && next_pause < pauses_.size()) {
            const WriterPause& pause = pauses_[next_pause++];
            if (clock_) {
                std::lock_guard lock(mutex_);
                paused_.push_back(clock_());
            }
            if (pause.closed) {
                ::close(fd);
            }
            const auto resume = std::chrono::steady_clock::now() + pause.length;
            while (!stop_.load() && std::chrono::steady_clock::now() < resume) {
                std::this_thread::sleep_for(5ms);
            }
            if (pause.closed && (fd = open_fifo()) < 0) {
                return;
            }
            // The stretch's start is left as it was, so the time of the pause stays owed: 200 ms
            // leave 38400 bytes due straight away at speed 1, unless pay_back slows them.
            if (pause.late) {
                owed_from = written;
                owed_since = std::chrono::steady_clock::now();
                pay_back = pause.pay_back;
                if (pay_back == 0) {
                    paid_back();
                }
                continue;
            }
            // Starting the count afresh means that the paused time is not owed and the sound goes
            // on later. A repayment still under way is dropped, with no entry in caught_up_.
            stretch_from = written;
            stretch_start = begin_stretch();
            pay_back = 0;
            continue;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
}

std::set<pid_t> thread_ids(pid_t pid) {
    std::set<pid_t> threads;
    std::error_code error;
    // A process that is gone sets `error` and gives an empty set instead of throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        threads.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return threads;
}

std::optional<pid_t> thread_named(pid_t pid, const std::string& name) {
    for (const pid_t tid : thread_ids(pid)) {
        // The system's copy of a name has 15 characters at most, so a longer `name` finds nothing.
        if (thread_name(pid, tid) == name) {
            return tid;
        }
    }
    return std::nullopt;
}

std::map<std::string, std::vector<int>> thread_levels(pid_t pid, const std::set<pid_t>& except) {
    std::map<std::string, std::vector<int>> levels;
    for (const pid_t tid : thread_ids(pid)) {
        if (except.count(tid) != 0) {
            continue;
        }
        // -1 is also a valid nice level, so errno, cleared beforehand, is what tells a failure
        // from it.
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        const std::string name = thread_name(pid, tid);
        if ((nice == -1 && errno != 0) || name.empty()) {
            continue;
        }
        levels[name].push_back(nice);
    }
    return levels;
}

}  // namespace galvony::core::testing
