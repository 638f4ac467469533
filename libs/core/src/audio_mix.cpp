/*
 * Adds 16-bit stereo packets into a 32-bit buffer by absolute frame position, then hands out its
 * front as 16-bit sound. The buffer begins at start_, so moving start_ means dropping the same
 * frames from the front. Once take has moved start_ to its horizon, add discards what lies
 * earlier.
 */
#include "audio_mix.h"

#include <algorithm>
#include <cstring>

namespace galvony::core {

void StreamMix::add(std::int64_t position, std::span<const std::uint8_t> pcm) {
    const std::int64_t start = static_cast<std::int64_t>(start_);
    std::int64_t frames = static_cast<std::int64_t>(pcm.size() / 4);
    std::int64_t first = 0;
    if (position < start) {
        // With start at 120, a packet of 50 frames at 100 loses its first 20; one wholly behind
        // returns below.
        first = std::min(frames, start - position);
    }
    const std::int64_t limit = start + k_mix_reach_frames;
    const std::int64_t end = std::min(position + frames, limit);
    if (position + first >= end) {
        return;
    }
    const std::size_t needed = static_cast<std::size_t>(end - start) * 2;
    if (sums_.size() < needed) {
        sums_.resize(needed, 0);
    }
    std::int32_t* sums = sums_.data() + (position + first - start) * 2;
    for (std::int64_t frame = first; frame < end - position; ++frame) {
        for (int channel = 0; channel < 2; ++channel) {
            std::int16_t sample;
            std::memcpy(&sample, pcm.data() + frame * 4 + channel * 2, 2);
            *sums++ += sample;
        }
    }
    written_begin_ = std::min(written_begin_, static_cast<std::uint64_t>(position + first));
    written_end_ = std::max(written_end_, static_cast<std::uint64_t>(end));
}

void StreamMix::start_at_first_sound() {
    // UINT64_MAX means that nothing was added yet.
    if (written_begin_ == UINT64_MAX || written_begin_ <= start_) {
        return;
    }
    const auto leading = static_cast<std::size_t>(written_begin_ - start_) * 2;
    sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(std::min(leading, sums_.size())));
    start_ = written_begin_;
}

StreamMix::Taken StreamMix::take(std::uint64_t horizon) {
    if (horizon <= start_) {
        return {start_, 0, {}};
    }
    Taken taken{start_, horizon - start_, {}};
    if (written_end_ > start_) {
        const std::size_t samples = static_cast<std::size_t>(taken.frames) * 2;
        out_.resize(samples * 2);
        // The buffer may end before the horizon; zeros fill the rest, so that pcm covers all of
        // taken.frames.
        const std::size_t have = std::min(samples, sums_.size());
        for (std::size_t i = 0; i < samples; ++i) {
            const std::int32_t sum = i < have ? sums_[i] : 0;
            // Clamped only after summing: 30000 + 10000 - 15000 gives 25000, where clamping at
            // each addition would give 17767.
            const auto sample = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
            std::memcpy(out_.data() + i * 2, &sample, 2);
        }
        sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(have));
        taken.pcm = out_;
    } else {
        sums_.clear();
    }
    start_ = horizon;
    return taken;
}

}  // namespace galvony::core
