#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace galvony::core {

// How far two streams of the same sound may stand apart by their stamps, and how much of it is weighed to
// tell by how much, in frames.
inline constexpr std::int64_t k_align_reach_frames = 240;
inline constexpr std::int64_t k_align_window_frames = 2400;
// Where they meet, what is weighed around the cut, and how far from the lag found over the longer window: a
// sound walked toward its stamps moves a frame at most in that span.
inline constexpr std::int64_t k_cut_window_frames = 480;
inline constexpr std::size_t k_cut_window_samples = static_cast<std::size_t>(k_cut_window_frames) * 2;
inline constexpr std::int64_t k_cut_reach_frames = 8;
// Where a track changes streams of one sound, the old gives way to the new over a millisecond: either may have
// been walked toward its stamps by a fraction of a frame just there, which a cut would step.
inline constexpr std::int64_t k_fade_frames = 48;

// The lag, within ±`reach` frames, at which `candidate` holds the sound of `reference` best: `reference` is
// interleaved stereo of some frames, `candidate` the same span widened by `reach` frames on each side, and a
// lag L lines the reference's frame k up with the candidate's frame k + reach - L. Of lags that match about
// equally well (a steady tone repeats every period), the nearest to none. Nothing when either is silent.
std::optional<std::int64_t> best_lag(std::span<const std::int32_t> reference, std::span<const std::int32_t> candidate,
                                     std::int64_t reach);

}  // namespace galvony::core
