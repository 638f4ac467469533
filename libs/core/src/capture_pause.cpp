#include "capture_pause.h"

#include <chrono>

#include "galvony/core/replay.h"

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

// How long the answers after the first to count a byte may find the count standing still before the source's sound
// is in doubt: a device delivers every few milliseconds, and the answers come a tenth of a second apart.
constexpr Duration k_still_after = 100ms;
// How long a capturing source's count of frames may stand still, while the server answers and tells of no sound on
// its way, before the source may have captured nothing: far beyond any device's block, and beyond what a busy
// machine mostly holds up the server's reader of a device for.
constexpr Duration k_doubt_after = 500ms;
// How long it stands still before the source surely captured nothing and silence stands for it. A busy machine has
// held up a device's delivery for most of a second, and the backlog then delivered at once belongs where the
// silence would have gone: until then the track waits.
constexpr Duration k_pause_after = 1s;
// How much less sound the count may have gained, once it grows again after a doubt, than the time since it stood
// still, for its source to have been only late: the answers come a tenth of a second apart. A source that paused
// gained nothing over the half second and more of its doubt.
constexpr Duration k_pace_slack = 250ms;
// How long after the count grows again the answers may still be counting in a backlog delivered at once. Until
// then they tie the bytes to their time by how much the source still held of it, which swings as the backlog
// comes in: only an answer given after it is weighed.
constexpr Duration k_backlog_counted = 100ms;
// How long a backlog may take to be counted in, while it comes faster than the time: a busy machine holds up the
// device or the server in the middle of it.
constexpr Duration k_backlog_wait = 1s;

}  // namespace

PauseWatch::Verdict PauseWatch::weigh(std::int64_t byte, Duration captured, Duration answered) {
    auto counted = [&](Verdict verdict) {
        newest_ = Newest{byte, captured, std::nullopt, captured, Verdict::Running, std::nullopt};
        return verdict;
    };
    if (!newest_ || byte < newest_->byte) {
        return counted(Verdict::Running);
    }
    Newest& newest = *newest_;
    if (byte == newest.byte) {
        // The first answer to count a byte may be the last one before the server was held up, and the answers it
        // owed then come at once, before its source's backlog is counted in: they say nothing of the time between.
        // The count has stood still only when the answers after the first find it so for a while.
        newest.latest = captured;
        if (!newest.again) {
            newest.again = captured;
        } else if (captured - *newest.again >= k_pause_after) {
            newest.verdict = Verdict::Paused;
        } else if (captured - *newest.again >= k_doubt_after && newest.verdict == Verdict::Running) {
            newest.verdict = Verdict::Doubted;
        }
        return newest.verdict;
    }
    if (newest.verdict == Verdict::Running) {
        return counted(Verdict::Running);
    }
    // A delivery held up comes at once, and its count catches up with the time. A source that paused and captures
    // again gains only as much as the time since, and stays behind by its silence; so does a backlog the server has
    // not counted in whole yet, for a moment. The count is held against when the answer was given: a source that
    // has just begun again may tell of holding more than it does, which would make its count look caught up.
    if (!newest.grew) {
        newest.grew = answered;
    }
    const Duration growing = answered - *newest.grew;
    if (growing < k_backlog_counted) {
        return newest.verdict;
    }
    const Duration gained = position_to_time(static_cast<std::uint64_t>(byte - newest.byte) / k_frame_bytes);
    if (answered - newest.first - gained <= k_pace_slack) {
        return counted(Verdict::Running);
    }
    // A source that captures again gains as fast as the time; a backlog comes faster until it is in.
    if (gained - growing > k_pace_slack && growing < k_backlog_wait) {
        return newest.verdict;
    }
    return counted(Verdict::Resumed);
}

bool PauseWatch::standing_still() const {
    if (!newest_) {
        return false;
    }
    return newest_->verdict != Verdict::Running ||
           (newest_->again && newest_->latest - *newest_->again >= k_still_after);
}

}  // namespace galvony::core
