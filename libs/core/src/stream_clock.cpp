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
// One this far after it means frames went missing (a source suspended, data the server dropped).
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
    previous_low_ = Duration::max();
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
        if (error < -k_rewound || error > k_lost) {
            start(frame, *reference);
            return reference;
        }
        low_ = std::min(low_, error);
        high_ = std::max(high_, error);
    }
    follows_on_ = true;
    // At the end of a window the clock moves by the smallest disagreement, and only when every reference
    // in it was off to the same side. Lateness is what a loaded machine adds to references (a snapshot the
    // server took while its own thread ran behind, a thread woken late), never earliness: references that are
    // all early show that the clock is late, but all late ones move it only when the window before agreed.
    if (at(frame) >= window_end_) {
        const bool late =
            low_ != Duration::max() && previous_low_ != Duration::max() && std::min(low_, previous_low_) > k_tolerance;
        const bool early = high_ != Duration::min() && high_ < -k_tolerance;
        if (late) {
            time_ += std::min(low_, previous_low_);
        } else if (early) {
            time_ += high_;
        }
        previous_low_ = late || early ? Duration::max() : low_;
        window_end_ = at(frame) + k_window;
        low_ = Duration::max();
        high_ = Duration::min();
    }
    return at(frame);
}

}  // namespace galvony::core
