#pragma once

// The sound thread of the tests against a real PulseAudio, in a thread of the test's own process.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/audio.h"
#include "galvony/core/audio_pulse.h"
#include "galvony/core/recorder_shared.h"
#include "sound_world.h"

namespace galvony::core::testing {

// The sound thread run on the real backend, as the recorder runs it.
class CaptureRun {
public:
    // `connected` runs on the sound thread once it has its connection, before it opens any source.
    CaptureRun(std::vector<AudioSource> sources, std::string server = {}, std::function<void()> connected = {})
        : sources_(std::move(sources)),
          server_(std::move(server)),
          connected_(std::move(connected)),
          started_(std::chrono::steady_clock::now()) {
        thread_ = std::thread([this] { body(); });
    }
    ~CaptureRun() { stop(); }

    void stop() {
        shared.stop = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Duration now() const { return std::chrono::steady_clock::now() - started_; }
    // Where a CLOCK_MONOTONIC instant lies in the tracks.
    std::int64_t position_of_ns(std::int64_t ns) const {
        return clock_position(Duration(std::chrono::nanoseconds(ns) - started_.time_since_epoch()));
    }

    // The sound thread's id, once it runs.
    pid_t thread_id() const { return thread_id_.load(); }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::optional<ErrorReport> start_error() {
        std::lock_guard lock(mutex_);
        return start_error_;
    }

    std::uint64_t write_pos(AudioSource source) {
        return shared.replay.lock()->tracks[static_cast<int>(source)].write_pos;
    }

    // Left channel of a track from `from` to `to` (absolute positions); silence reads as zeros.
    std::vector<std::int16_t> left(AudioSource source, std::uint64_t from, std::uint64_t to) {
        return track_left(shared.replay.lock()->tracks[static_cast<int>(source)], from, to);
    }

    std::vector<std::int16_t> right(AudioSource source, std::uint64_t from, std::uint64_t to) {
        return track_channel(shared.replay.lock()->tracks[static_cast<int>(source)], from, to, 1);
    }

    // Levels of a tone over the newest `span` of a track, in its left channel or its right.
    double recent_level(AudioSource source, double hz, Duration span = std::chrono::milliseconds(400),
                        int channel = 0) {
        const std::uint64_t end = write_pos(source);
        const std::uint64_t frames = time_to_position(span);
        const std::uint64_t from = end > frames ? end - frames : 0;
        return tone_level(channel == 0 ? left(source, from, end) : right(source, from, end), hz);
    }

    RecorderShared shared{std::chrono::seconds(60)};

private:
    void body() {
        thread_id_ = static_cast<pid_t>(::gettid());
        auto clock = [this] { return now(); };
        auto backend = pulse_backend_connect(clock, server_, [this] { return shared.stop.load(); });
        if (!backend) {
            std::lock_guard lock(mutex_);
            start_error_ = backend.error();
            return;
        }
        if (connected_) {
            connected_();
        }
        AudioCaptureEnv env;
        env.backend = backend->get();
        env.clock = clock;
        env.processes = [] { return process_snapshot(); };
        env.log = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        (void)audio_capture_loop(sources_, k_call_apps, shared, env);
    }

    std::vector<AudioSource> sources_;
    std::string server_;
    std::function<void()> connected_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::optional<ErrorReport> start_error_;
    std::atomic<pid_t> thread_id_{0};
    std::thread thread_;
};

}  // namespace galvony::core::testing
