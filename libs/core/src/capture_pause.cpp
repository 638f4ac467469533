#include "capture_pause.h"

#include <chrono>

namespace galvony::core {

namespace {

// How long a capturing source's count of frames may stand still, while the server answers and tells of no
// sound on its way, before the source counts as having captured nothing: far beyond any device's block, and
// beyond what a busy machine holds up the server's reader of a device for while its main thread still answers.
// That reader then takes in everything at once, and a pause found too soon would have padded where it belongs.
constexpr Duration k_pause_after = std::chrono::milliseconds(500);

}  // namespace

bool PauseWatch::stood_still(std::int64_t byte, Duration captured) {
    if (!newest_ || newest_->byte != byte) {
        newest_ = Newest{byte, std::nullopt};
        return false;
    }
    // The first answer to count a byte may be the last one before the server was held up, and the answers it
    // owed then come at once, before its source's backlog is counted in: they say nothing of the time between.
    // The count has stood still only when the answers after the first find it so for a while.
    if (!newest_->again) {
        newest_->again = captured;
        return false;
    }
    return captured - *newest_->again >= k_pause_after;
}

}  // namespace galvony::core
