#pragma once

// A player sink that records what it is told, and lets a test wait for it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "galvony/editor/frame_sink.h"
#include "galvony/editor/media.h"

namespace galvony::editor::testing {

class RecordingSink : public FrameSink {
public:
    struct Shown {
        Duration time;
        std::uint32_t width;
        std::uint32_t height;
        std::uint8_t first_red;
        std::chrono::steady_clock::time_point at;  // when it was presented
    };

    void present_frame(Duration time, const FrameView& frame) override {
        const auto at = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (shown_.empty()) {
            first_rgb_ = bgra_to_rgb(frame);  // one copy only: playing on stays as fast as a real sink
        }
        shown_.push_back({time, frame.width, frame.height, frame.data[2], at});
        changed_.notify_all();
    }
    void playback_stopped(Duration position, std::uint64_t play) override {
        std::lock_guard lock(mutex_);
        stopped_.push_back(position);
        stopped_plays_.push_back(play);
        changed_.notify_all();
    }
    void waveforms_ready(const std::vector<PcmTrack>& tracks, Duration) override {
        std::lock_guard lock(mutex_);
        waveform_tracks_ = static_cast<int>(tracks.size());
        changed_.notify_all();
    }
    void failed(const std::string& message) override {
        std::lock_guard lock(mutex_);
        failures_.push_back(message);
        changed_.notify_all();
    }

    // Waits until `count` frames were shown; returns the last, or none after a time-out.
    std::optional<Shown> wait_shown(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= count; })) {
            return std::nullopt;
        }
        return shown_[count - 1];
    }
    // Waits until a frame within a millisecond of `time` was shown; returns how many frames were shown up to
    // and with it, or none after a time-out.
    std::optional<std::size_t> wait_shown_at(Duration time) {
        std::unique_lock lock(mutex_);
        std::size_t count = 0;
        const auto found = [&] {
            for (std::size_t i = 0; i < shown_.size(); ++i) {
                if (shown_[i].time > time - std::chrono::milliseconds(1) &&
                    shown_[i].time < time + std::chrono::milliseconds(1)) {
                    count = i + 1;
                    return true;
                }
            }
            return false;
        };
        if (!changed_.wait_for(lock, std::chrono::seconds(10), found)) {
            return std::nullopt;
        }
        return count;
    }
    std::optional<Duration> wait_stopped(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_.size() >= count; })) {
            return std::nullopt;
        }
        return stopped_[count - 1];
    }
    int wait_waveforms() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waveform_tracks_ >= 0; });
        return waveform_tracks_;
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Red, green, blue of each pixel of the first picture shown.
    std::vector<std::uint8_t> first_rgb() {
        std::lock_guard lock(mutex_);
        return first_rgb_;
    }
    std::vector<Duration> stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // The name of the play each stop report was of.
    std::vector<std::uint64_t> stopped_plays() {
        std::lock_guard lock(mutex_);
        return stopped_plays_;
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    // The sink hears a failure from the preview thread after the opener has its reply.
    std::vector<std::string> wait_failures() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !failures_.empty(); });
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::vector<std::uint8_t> first_rgb_;
    std::vector<Duration> stopped_;
    std::vector<std::uint64_t> stopped_plays_;
    std::vector<std::string> failures_;
    int waveform_tracks_ = -1;
};

}  // namespace galvony::editor::testing
