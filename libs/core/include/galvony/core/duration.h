#pragma once

#include <chrono>
#include <cstdint>

namespace galvony::core {

// Every engine time is a non-negative duration since the recorder started.
using Duration = std::chrono::nanoseconds;

// Sound positions count 48 kHz stereo frames on the same clock.
inline constexpr std::uint64_t k_sample_rate = 48000;

// Nearest frame, halves up. The product goes through 128 bits: t × 48000 leaves 64 bits after two days.
std::uint64_t time_to_position(Duration time);

// Rounded down to whole nanoseconds.
Duration position_to_time(std::uint64_t position);

// Round(time × ticks_per_second / 1 s), halves up; used for the MP4 timescales.
std::uint64_t time_to_ticks(Duration time, std::uint64_t ticks_per_second);

}  // namespace galvony::core
