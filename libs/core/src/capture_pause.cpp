#include "capture_pause.h"

#include <chrono>

namespace galvony::core {

namespace {

// How long a capturing source's count of frames may stand still, while the server answers and tells of no
// sound on its way, before the source counts as having captured nothing: far beyond any device's block.
constexpr Duration k_pause_after = std::chrono::milliseconds(200);

}  // namespace

bool PauseWatch::stood_still(std::int64_t byte, Duration captured) {
    if (!newest_ || newest_->byte != byte) {
        newest_ = Newest{byte, captured, 1};
        return false;
    }
    // Three answers at least, so that one answer of a server catching up after a stop is not taken for a pause.
    return ++newest_->answers >= 3 && captured - newest_->captured >= k_pause_after;
}

}  // namespace galvony::core
