/*
 * Reads and sleeps on the monotonic clock in 100 ns ticks, so a reading plus an offset can serve
 * directly as the next absolute deadline.
 */
#include "galvony/core/clock.h"

#include <time.h>

#include <cerrno>

namespace galvony::core {

std::int64_t SystemClock::now_100ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

void SystemClock::sleep_until_100ns(std::int64_t raw_100ns) {
    timespec until{};
    until.tv_sec = raw_100ns / 10'000'000;
    until.tv_nsec = (raw_100ns % 10'000'000) * 100;
    // The deadline is absolute, so a sleep interrupted by a signal restarts with the same argument
    // and does not drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace galvony::core
