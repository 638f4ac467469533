/*
 * Finds the shift between two recordings of one sound by normalised cross-correlation: each lag
 * within reach gets a score, and among the peaks that come close to the best one, the nearest to
 * zero wins.
 */
#include "audio_align.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace galvony::core {

std::optional<std::int64_t> best_lag(std::span<const std::int32_t> reference, std::span<const std::int32_t> candidate,
                                     std::int64_t reach) {
    const auto samples = static_cast<std::int64_t>(reference.size());
    // With a reach of 240, a reference of 4800 samples needs a candidate of 5760.
    if (reach < 0 || static_cast<std::int64_t>(candidate.size()) != samples + 4 * reach) {
        return std::nullopt;
    }
    double reference_energy = 0;
    for (const std::int32_t sample : reference) {
        reference_energy += static_cast<double>(sample) * sample;
    }
    // Quieter than one step of 16 bits on average: nothing to match.
    if (reference_energy <= static_cast<double>(samples)) {
        return std::nullopt;
    }
    std::vector<double> match;
    for (std::int64_t lag = -reach; lag <= reach; ++lag) {
        // Lag -reach starts 4 * reach samples in and lag +reach at 0, so the size check above
        // keeps these reads inside the candidate.
        const std::int32_t* shifted = candidate.data() + 2 * (reach - lag);
        double product = 0;
        double energy = 0;
        for (std::int64_t i = 0; i < samples; ++i) {
            product += static_cast<double>(reference[i]) * shifted[i];
            energy += static_cast<double>(shifted[i]) * shifted[i];
        }
        // Dividing by both energies takes loudness out of the score.
        match.push_back(energy > static_cast<double>(samples) ? product / std::sqrt(energy * reference_energy) : 0.0);
    }
    double best = 0;
    for (const double value : match) {
        best = std::max(best, value);
    }
    if (best <= 0.3) {
        return std::nullopt;
    }
    std::optional<std::int64_t> nearest;
    for (std::size_t k = 0; k < match.size(); ++k) {
        // A slope beside a peak can also pass the 99% test while lying nearer zero, so only local
        // maxima count.
        const bool peak = (k == 0 || match[k] >= match[k - 1]) && (k + 1 == match.size() || match[k] >= match[k + 1]);
        const auto lag = static_cast<std::int64_t>(k) - reach;
        if (peak && match[k] >= 0.99 * best && (!nearest || std::abs(lag) < std::abs(*nearest))) {
            nearest = lag;
        }
    }
    return nearest;
}

}  // namespace galvony::core
