#include "stream_clock.h"

#include <algorithm>
#include <chrono>

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

// Snapshots come late by up to ten milliseconds now and then, and a server that a busy machine starves
// answers with figures off by far more for a moment; a real drift or shift stays for a whole window.
constexpr Duration k_tolerance = 4ms;
constexpr Duration k_window = 300ms;
constexpr int k_agreeing = 2;
// A reference this far before the clock means the frame count ran ahead of the sound (an output rewound
// over what it had sent): lateness never makes a reference early, so the clock follows at once.
constexpr Duration k_rewound = 40ms;

}  // namespace

Duration StreamClock::at(std::uint64_t frame) const {
    const auto frames = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(frame_);
    return time_ + Duration(frames * 1000000000 / 48000);
}

void StreamClock::start(std::uint64_t frame, Duration time) {
    running_ = true;
    frame_ = frame;
    time_ = time;
    open_window(time);
}

void StreamClock::open_window(Duration from) {
    window_end_ = from + k_window;
    low_ = Duration::max();
    high_ = Duration::min();
    references_ = 0;
}

std::optional<Duration> StreamClock::stamp(std::uint64_t frame, std::optional<Duration> reference) {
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
        ++references_;
    }
    // At the end of a window the clock moves by the smallest disagreement, and only when the references
    // in it all were off to the same side. Frames that went missing (a source that overran, data the
    // server dropped) show the same way, a window late.
    if (at(frame) >= window_end_) {
        if (references_ >= k_agreeing && low_ > k_tolerance) {
            time_ += low_;
        } else if (references_ >= k_agreeing && high_ < -k_tolerance) {
            time_ += high_;
        }
        open_window(at(frame));
    }
    return at(frame);
}

}  // namespace galvony::core
