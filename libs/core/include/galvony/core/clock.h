#pragma once

#include <cstdint>

#include "galvony/core/duration.h"

namespace galvony::core {

// The monotonic time source of the engine in 100 ns ticks. The video loop only sees this seam, so its
// pacing runs against a scripted clock in tests.
class Clock {
public:
    virtual ~Clock() = default;
    // Raw ticks of the monotonic clock; a recorder subtracts its time base.
    virtual std::int64_t now_100ns() = 0;
    // Returns once now_100ns() has reached the given raw tick count (at once when it already has).
    virtual void sleep_until_100ns(std::int64_t raw_100ns) = 0;
};

// CLOCK_MONOTONIC, which keeps running across suspend-free wall-clock changes.
class SystemClock final : public Clock {
public:
    std::int64_t now_100ns() override;
    void sleep_until_100ns(std::int64_t raw_100ns) override;
};

// The process-wide monotonic clock.
Clock& system_clock();

// Durations since the recorder started; never negative, even for a frame stamped before the time base.
struct RecorderClock {
    Clock* clock = nullptr;
    std::int64_t time_base_100ns = 0;

    static RecorderClock start(Clock& clock) { return RecorderClock{&clock, clock.now_100ns()}; }

    Duration now() const { return since_start(clock->now_100ns()); }
    Duration since_start(std::int64_t raw_100ns) const {
        const std::int64_t ticks = raw_100ns - time_base_100ns;
        return Duration(ticks > 0 ? ticks * 100 : 0);
    }
    std::int64_t to_raw(Duration since_start) const { return time_base_100ns + since_start.count() / 100; }
};

}  // namespace galvony::core
