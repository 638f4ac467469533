#include "capture_pause.h"

#include <algorithm>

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
// How long it stands still before the source surely captured nothing and silence stands for it, until its sound
// comes after all.
constexpr Duration k_pause_after = 1s;
// How long after the count grows again the answers may still be counting in a backlog delivered at once. Until
// then they tie the bytes to their time by how much the source still held of it, which swings as the backlog
// comes in: only an answer given after it finds the count caught up.
constexpr Duration k_backlog_counted = 100ms;
// How far short of the time a count may stay, once it grows again, for its source to have been only late: an answer
// comes some milliseconds after the byte it counts, a few blocks on a busy machine. A stand-still in doubt lasts
// half a second and more, and a pause is most of it.
constexpr Duration k_caught_up = 100ms;
// What the count gains on the time, or loses, between answers of a source that keeps the time's pace: each answer
// comes a little after the byte it counts, by a few milliseconds that vary.
constexpr Duration k_answer_slack = 20ms;
// How long the count must keep the time's pace, short of it, before what it owes is a pause. A backlog paid back a
// twentieth above real time gains more than the slack on the time over it.
constexpr Duration k_steady_for = 400ms;

}  // namespace

Duration PauseWatch::captured_at(const Still& still) const {
    // The first answer to count the byte may have come a while after the source captured it; a source that ran
    // until then captured it as long after the byte before as their distance.
    if (before_ && before_->byte < still.byte) {
        const auto frames = static_cast<std::uint64_t>(still.byte - before_->byte) / k_frame_bytes;
        return std::min(still.first, before_->captured + position_to_time(frames));
    }
    return still.first;
}

PauseWatch::Doubt PauseWatch::doubt_of(const Still& still, Verdict verdict) const {
    Doubt doubt;
    doubt.byte = still.byte;
    doubt.since = captured_at(still);
    doubt.verdict = verdict;
    return doubt;
}

PauseWatch::Verdict PauseWatch::weigh(std::int64_t byte, Duration captured, Duration answered) {
    if (still_ && byte < still_->byte) {
        reset();
    }
    if (!still_ || byte > still_->byte) {
        if (still_) {
            before_ = Tie{still_->byte, still_->first};
        }
        still_ = Still{byte, captured, std::nullopt, captured};
        return doubt_ ? weigh_growth(byte, captured, answered) : Verdict::Running;
    }
    // The first answer to count a byte may be the last one before the server was held up, and the answers it owed
    // then come at once, before its source's backlog is counted in: they say nothing of the time between. The count
    // has stood still only when the answers after the first find it so for a while.
    Still& still = *still_;
    still.latest = captured;
    if (!still.again) {
        still.again = captured;
    }
    const Duration standing = captured - *still.again;
    if (!doubt_) {
        if (standing < k_doubt_after) {
            return Verdict::Running;
        }
        doubt_ = doubt_of(still, standing >= k_pause_after ? Verdict::Paused : Verdict::Doubted);
        return doubt_->verdict;
    }
    if (doubt_->byte == byte) {
        if (standing >= k_pause_after) {
            doubt_->verdict = Verdict::Paused;
        }
        return doubt_->verdict;
    }
    // The count grew after the doubt and stands still again: what it owed until then is told by what the answers
    // found, and the new stand-still is in doubt of its own.
    if (standing >= k_doubt_after) {
        const Verdict verdict = settle();
        doubt_ = doubt_of(still, Verdict::Doubted);
        return verdict;
    }
    return weigh_growth(byte, captured, answered);
}

PauseWatch::Verdict PauseWatch::weigh_growth(std::int64_t byte, Duration captured, Duration answered) {
    Doubt& doubt = *doubt_;
    // The count is held against when the answer was given: a source that has just begun again may tell of holding
    // more than it does, which would make its count look caught up. An answer can only come after the bytes it
    // counts, so the least any answer finds the count short of the time is what the source owes.
    const Duration gained = position_to_time(static_cast<std::uint64_t>(byte - doubt.byte) / k_frame_bytes);
    const Duration owed = answered - doubt.since - gained;
    if (!doubt.grew) {
        doubt.grew = answered;
        doubt.owed = owed;
        doubt.least = Tie{byte, captured};
        doubt.gaining = owed;
        doubt.gaining_at = answered;
    } else if (owed < doubt.owed) {
        doubt.owed = owed;
        doubt.least = Tie{byte, captured};
        if (owed < doubt.gaining - k_answer_slack) {
            doubt.gaining = owed;
            doubt.gaining_at = answered;
        }
    }
    const Duration growing = answered - *doubt.grew;
    if (growing < k_backlog_counted) {
        return doubt.verdict;
    }
    if (owed <= k_caught_up) {
        return caught_up();
    }
    // While the count gains on the time, at any pace, a backlog comes in. Once it keeps the time's pace (and does
    // not stand still again), what it still owes is a pause.
    const bool steady = answered - doubt.gaining_at >= k_steady_for && owed <= doubt.owed + k_answer_slack;
    if (steady || growing >= k_verdict_wait) {
        return settle();
    }
    return doubt.verdict;
}

PauseWatch::Verdict PauseWatch::settle() {
    if (doubt_->owed <= k_caught_up) {
        return caught_up();
    }
    settled_by_ = doubt_->least;
    doubt_.reset();
    return Verdict::Resumed;
}

PauseWatch::Verdict PauseWatch::caught_up() {
    settled_by_ = Tie{doubt_->byte, doubt_->since};
    doubt_.reset();
    return Verdict::Running;
}

bool PauseWatch::standing_still() const {
    if (doubt_) {
        return true;
    }
    return still_ && still_->again && still_->latest - *still_->again >= k_still_after;
}

}  // namespace galvony::core
