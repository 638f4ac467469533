#include "stream_clock.h"

#include <algorithm>
#include <chrono>

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

// Snapshots come late by up to ten milliseconds now and then, and our thread wakes late by more when the
// machine is busy; a real drift or jump stays for a whole window.
constexpr Duration k_tolerance = 4ms;
constexpr Duration k_window = 300ms;
// A reference this far before the clock means the frame count ran ahead of the sound (an output rewound
// over what it had sent): lateness never makes a reference early, so the clock follows at once.
constexpr Duration k_rewound = 40ms;
// A loaded machine makes references late, by any amount and for as long as a server or our thread is held
// up, but never for long without one on time in between: a clock that every reference found late for this
// many windows in a row is early itself (frames the server dropped, a device that runs slow).
constexpr int k_late_windows = 10;
// Until then, a clock found late window after window creeps after the references by at most this much a
// window: more than any device's drift (a sixth of a percent), and so little that a while of late
// references moves no sound by more than a few milliseconds.
constexpr Duration k_drift_step = 500us;
// Found late by this much, the clock has lost frames rather than drifted: its sound after them goes where
// they would have been, and the silence stands for what was lost.
constexpr Duration k_lost = 250ms;

}  // namespace

Duration StreamClock::at(std::uint64_t frame) const {
    const auto frames = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(frame_);
    return time_ + Duration(frames * 1000000000 / 48000);
}

void StreamClock::start(std::uint64_t frame, Duration time) {
    running_ = true;
    frame_ = frame;
    time_ = time;
    window_end_ = time + k_window;
    low_ = Duration::max();
    high_ = Duration::min();
    late_low_ = Duration::max();
    late_windows_ = 0;
    moved_late_ = Duration{};
}

std::optional<Duration> StreamClock::stamp(std::uint64_t frame, std::optional<Duration> reference) {
    follows_on_ = false;
    if (!running_) {
        if (reference) {
            start(frame, *reference);
        }
        return reference;
    }
    if (reference) {
        const Duration error = *reference - at(frame);
        if (error < -k_rewound) {
            start(frame, *reference);
            return reference;
        }
        low_ = std::min(low_, error);
        high_ = std::max(high_, error);
    }
    follows_on_ = true;
    // At the end of a window the clock moves only when every reference in it was off to the same side.
    // References that are all early show that the clock is late, as lateness never makes one early: it
    // moves by the least of them at once. Late ones are what a loaded machine adds (a snapshot the server
    // took while it ran behind, a thread woken late): the clock creeps after them no faster than a device
    // drifts, and moves by what the least late reference says only when many windows in a row agree.
    // What it moved on late ones alone, an early one takes back, whatever the others beside it say: a busy
    // machine makes runs of late references between those on time, and each run would otherwise leave the
    // clock a little later for good.
    if (at(frame) >= window_end_) {
        const bool heard = low_ != Duration::max();
        if (heard && high_ < -k_tolerance) {
            time_ += high_;
            moved_late_ = std::max(moved_late_ + high_, Duration{});
            late_low_ = Duration::max();
            late_windows_ = 0;
        } else if (heard && low_ < -k_tolerance && moved_late_ > Duration{}) {
            const Duration back = std::min(moved_late_, -low_);
            time_ -= back;
            moved_late_ -= back;
            late_low_ = Duration::max();
            late_windows_ = 0;
        } else if (heard && low_ > k_tolerance) {
            late_low_ = std::min(late_low_, low_);
            if (++late_windows_ >= k_late_windows) {
                time_ += late_low_;
                moved_late_ += late_low_;
                follows_on_ = late_low_ <= k_lost;
                late_low_ = Duration::max();
                late_windows_ = 0;
            } else if (late_windows_ >= 2) {
                const Duration step = std::min(late_low_, Duration(k_drift_step));
                time_ += step;
                moved_late_ += step;
                late_low_ -= step;
            }
        } else if (heard) {
            late_low_ = Duration::max();
            late_windows_ = 0;
        }
        window_end_ = at(frame) + k_window;
        low_ = Duration::max();
        high_ = Duration::min();
    }
    return at(frame);
}

}  // namespace galvony::core
