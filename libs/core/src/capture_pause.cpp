#include "capture_pause.h"

#include <algorithm>

#include "galvony/core/replay.h"

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

// How long the answers after the first to count a byte may find the count standing still before its sound since may
// lie elsewhere than the answers to come will tie it: a device delivers every few milliseconds, and the answers come
// a tenth of a second apart. The time the source owes may come late, or never.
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
// comes in: only an answer given after it tells the pause to the byte.
constexpr Duration k_backlog_counted = 100ms;
// How far short of the time a count may stay, once it grows again, for its source to have been only late: an answer
// comes some milliseconds after the byte it counts, a few blocks on a busy machine. A stand-still in doubt lasts
// half a second and more, and a pause is most of it.
constexpr Duration k_caught_up = 100ms;
// What the count gains on the time, or loses, between answers of a source that keeps the time's pace: each answer
// comes a little after the byte it counts, by a few milliseconds that vary. Sound already laid moves only by more.
constexpr Duration k_answer_slack = 20ms;
// How long the count must keep the time's pace, short of it, before what it owes is taken for a pause, to the byte.
constexpr Duration k_steady_for = 400ms;
// What a pause told to the byte must be found shorter by before the sound already laid moves for it: less is the
// answers' own rounding.
constexpr Duration k_told_closer = 1ms;

Duration frames_of(std::int64_t bytes) { return position_to_time(static_cast<std::uint64_t>(bytes) / k_frame_bytes); }

PauseWatch::Verdict standing_verdict(Duration standing) {
    if (standing >= k_pause_after) {
        return PauseWatch::Verdict::Paused;
    }
    return standing >= k_doubt_after ? PauseWatch::Verdict::Doubted : PauseWatch::Verdict::Running;
}

}  // namespace

Duration PauseWatch::captured_at(const Still& still) const {
    // The first answer to count the byte may have come a while after the source captured it; a source that ran
    // until then captured it as long after the byte before as their distance.
    if (before_ && before_->byte < still.byte) {
        return std::min(still.first, before_->captured + frames_of(still.byte - before_->byte));
    }
    return still.first;
}

Duration PauseWatch::short_of_time(std::int64_t byte, Duration at) const {
    return at - stood_.captured - frames_of(byte - stood_.byte);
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
        if (open_) {
            grow(byte, captured, answered);
        }
        return verdict();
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
    if (open_ && stretches_.back().byte == byte) {
        Verdict& verdict = open_->weighed.back().standing;
        verdict = std::max(verdict, standing_verdict(standing));
        return this->verdict();
    }
    // Once the count's sound lies by where it stood still, a stand-still as it pays back is weighed on its own only
    // when it may be a pause: a shorter one is the delivery held up again.
    if (standing >= (open_ ? k_doubt_after : k_still_after)) {
        stand_still(still, standing);
    } else if (open_) {
        // Standing still a while as it pays back: it falls behind the time meanwhile.
        grow(byte, captured, answered);
    }
    return verdict();
}

void PauseWatch::stand_still(const Still& still, Duration standing) {
    if (!open_) {
        // A stand-still anew: what the answers told of the one before no longer moves any sound.
        ++generation_;
        stretches_.clear();
        stood_ = Tie{still.byte, captured_at(still)};
        open_ = Open{};
    } else {
        // The count grew since it last stood still and stands still again: what it owed until then is told by what
        // the answers found, to the byte where they can, and the new stand-still is weighed on its own.
        const Weighed& last = open_->weighed.back();
        if (last.counted_owed && stretches_.back().pause) {
            lay(std::max(last.counted.captured - stood_.captured - frames_of(last.counted.byte - stood_.byte),
                         Duration{}));
        }
        if (stretches_.size() == k_most_stretches) {
            stretches_.erase(stretches_.begin());
            open_->weighed.erase(open_->weighed.begin());
        }
    }
    stretches_.push_back(Stretch{still.byte, std::nullopt});
    Weighed weighed;
    weighed.standing = standing_verdict(standing);
    open_->weighed.push_back(weighed);
}

void PauseWatch::grow(std::int64_t byte, Duration captured, Duration answered) {
    if (byte <= stretches_.back().byte) {
        return;
    }
    Weighed& w = open_->weighed.back();
    // The count is held against when the answer was given: a source that has just begun again may tell of holding
    // more than it does, which would make its count look caught up.
    const Duration owed = short_of_time(byte, answered);
    if (!w.grew) {
        w.grew = answered;
        w.gaining = owed;
        w.gaining_at = answered;
    }
    w.owed = std::min(w.owed.value_or(owed), owed);
    // The count gains on the time, or falls behind it as its delivery is held up again: it does not keep its pace.
    if (owed < w.gaining - k_answer_slack || owed > w.gaining + k_caught_up) {
        w.gaining = owed;
        w.gaining_at = answered;
        w.steady_since.reset();
    }
    const bool counted_in = answered - *w.grew >= k_backlog_counted;
    if (counted_in && owed < w.counted_owed.value_or(Duration::max())) {
        w.counted_owed = owed;
        w.counted = Tie{byte, captured};
    }
    // While the count gains on the time, at any pace, a backlog comes in and what it owes shrinks. Once it keeps the
    // time's pace, what it still owes is a pause, told to the byte by the answer that found it least short of the time
    // (one that finds it standing still, or comes late, tells nothing new).
    if (w.counted_owed && answered - w.gaining_at >= k_steady_for && !w.steady_since) {
        w.steady_since = answered;
    }
    const bool keeps_pace = w.steady_since && owed <= *w.owed + k_answer_slack;
    const Duration bound = std::min(*w.owed, w.arrived.value_or(Duration::max()));
    const Duration before = runs_on_pause();
    const auto& pause = stretches_.back().pause;
    if (bound <= before + k_caught_up) {
        lay(caught_up(bound));
    } else if (keeps_pace) {
        // Told again as the answers find the count a little less short, but not with each of them: the sound already
        // laid moves each time. A delivery taken for held up ran on until now.
        const Duration told =
            std::clamp(w.counted.captured - stood_.captured - frames_of(w.counted.byte - stood_.byte), before, bound);
        const bool due = !w.told_at || answered - *w.told_at >= k_steady_for;
        const bool ran_on = w.standing == Verdict::Running && !w.told_at;
        if (!pause || ran_on || told <= *pause - k_answer_slack || (due && told <= *pause - k_told_closer)) {
            lay(told, true);
            w.told_at = answered;
        }
    } else if (!pause) {
        lay(provisional(w, bound));
    } else if (bound <= *pause - k_answer_slack) {
        lay(bound);
    }
    // Settled: the answers tie the count to the time again. A count that caught up settles at once, unless what it
    // may still owe is more than an answer's slack: a backlog paid back slowly would make the answers late for a
    // while yet.
    const bool ran_on = keeps_pace && bound <= k_answer_slack && stretches_.back().pause == Duration{};
    if (w.steady_since && (ran_on || answered - *w.steady_since >= k_settled_after)) {
        open_.reset();
    }
}

Duration PauseWatch::provisional(const Weighed& w, Duration bound) const {
    // A stand-still no longer than a held-up delivery explains is taken for one: its sound runs on from where it stood
    // until the count keeps the time's pace short of it. After a longer one, its sound lies as late as it may, never
    // before the source captured it.
    return caught_up(w.standing == Verdict::Running ? std::min(bound, runs_on_pause()) : bound);
}

Duration PauseWatch::runs_on_pause() const {
    return stretches_.size() < 2 ? Duration{} : stretches_[stretches_.size() - 2].pause.value_or(Duration{});
}

Duration PauseWatch::caught_up(Duration bound) const {
    if (bound <= k_caught_up) {
        return Duration{};
    }
    const Duration before = runs_on_pause();
    return bound <= before + k_caught_up ? std::min(before, bound) : bound;
}

void PauseWatch::arrived(std::int64_t byte, Duration at, bool exactly) {
    if (!open_ || byte <= stretches_.back().byte) {
        return;
    }
    Weighed& w = open_->weighed.back();
    const Duration owed = short_of_time(byte, at);
    w.arrived = std::min(w.arrived.value_or(owed), owed);
    // Sound is never laid after it came, but by what the answers' slack lets it, as laying it anew moves what lies
    // before it too.
    const auto& pause = stretches_.back().pause;
    const Duration bound = std::min(w.owed.value_or(Duration::max()), *w.arrived);
    if (!pause) {
        lay(provisional(w, bound));
    } else if (owed < *pause - (exactly ? Duration{} : k_answer_slack)) {
        lay(caught_up(bound));
    }
}

void PauseWatch::lay(Duration pause, bool later) {
    pause = std::max(pause, Duration{});
    auto& newest = stretches_.back().pause;
    if (newest && *newest <= pause && !later) {
        return;
    }
    newest = pause;
    for (auto& stretch : stretches_) {
        if (stretch.pause && *stretch.pause > pause) {
            stretch.pause = pause;
        }
    }
}

PauseWatch::Verdict PauseWatch::verdict() const {
    if (!open_) {
        return Verdict::Running;
    }
    const Weighed& w = open_->weighed.back();
    const auto& pause = stretches_.back().pause;
    if (!pause || !w.grew) {
        return w.standing;
    }
    if (*pause == Duration{}) {
        return Verdict::Running;
    }
    return w.steady_since ? Verdict::Resumed : w.standing;
}

void PauseWatch::reset() {
    still_.reset();
    before_.reset();
    open_.reset();
    stretches_.clear();
    ++generation_;
}

bool PauseWatch::paused() const {
    return open_ && !stretches_.back().pause && open_->weighed.back().standing == Verdict::Paused;
}

bool PauseWatch::behind() const {
    if (!open_) {
        return false;
    }
    const auto& pause = stretches_.back().pause;
    const Weighed& w = open_->weighed.back();
    if (!pause) {
        return w.standing != Verdict::Running;
    }
    // Its sound as laid trails the time by more than an answer's lateness explains.
    const Duration bound = std::min(w.owed.value_or(Duration::max()), w.arrived.value_or(Duration::max()));
    return !w.steady_since && bound > *pause + k_caught_up;
}

}  // namespace galvony::core
