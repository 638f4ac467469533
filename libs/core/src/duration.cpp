/*
 * Converts between nanosecond durations and tick or sample positions, using 128-bit products so
 * that nothing overflows before the division and clamping results that do not fit.
 */
#include "galvony/core/duration.h"

#include <limits>

namespace galvony::core {

namespace {

using u128 = unsigned __int128;
constexpr u128 k_nanos_per_second = 1000000000;

std::uint64_t saturate(u128 value) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return value > max ? max : static_cast<std::uint64_t>(value);
}

// Negative durations count as zero, because the results are unsigned.
u128 nanos_of(Duration time) { return time.count() > 0 ? static_cast<u128>(time.count()) : 0; }

}  // namespace

std::uint64_t time_to_ticks(Duration time, std::uint64_t ticks_per_second) {
    // Adding half the divisor rounds to the nearest tick: 15 ms at 44100 ticks per second is 661.5
    // and becomes 662.
    return saturate((nanos_of(time) * ticks_per_second + k_nanos_per_second / 2) / k_nanos_per_second);
}

std::uint64_t time_to_position(Duration time) { return time_to_ticks(time, k_sample_rate); }

Duration position_to_time(std::uint64_t position) {
    const u128 nanos = static_cast<u128>(position) * k_nanos_per_second / k_sample_rate;
    constexpr auto max = static_cast<u128>(std::numeric_limits<Duration::rep>::max());
    return Duration(static_cast<Duration::rep>(nanos > max ? max : nanos));
}

}  // namespace galvony::core
