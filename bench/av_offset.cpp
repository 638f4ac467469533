/*
 * Picks the first flash and the first beep out of the sync test's readings, each on its own.
 */
#include "av_offset.h"

#include <algorithm>
#include <vector>

#include "av_sync.h"

namespace galvony::bench {
namespace {

// Takes the first match in list order, so `times` must ascend; nothing when all are earlier.
std::optional<double> first_from(const std::vector<double>& times, double from_s) {
    const auto found = std::find_if(times.begin(), times.end(), [&](double at) { return at >= from_s; });
    return found == times.end() ? std::nullopt : std::optional<double>(*found);
}

}  // namespace

FlashAndBeep find_flash_and_beep(const std::filesystem::path& clip, int track, double from_s) {
    return {first_from(core::testing::flash_times(clip), from_s),
            first_from(core::testing::beep_times(clip, track), from_s)};
}

}  // namespace galvony::bench
