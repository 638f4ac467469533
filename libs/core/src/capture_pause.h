#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "galvony/core/duration.h"

namespace galvony::core {

// How long the count must keep the time's pace, short of the time, before what it still owes is settled as what its
// source never captured and the answers tie the count to the time again. Until then a count that gains on the time
// after all takes back what it was taken to owe: a backlog paid a few hundredths above real time gains more than an
// answer's slack well within it, where a device's drift gains a fifth of that.
inline constexpr Duration k_settled_after = std::chrono::seconds(10);
// The stretches one stand-still after another leaves while the count pays back: the oldest is left where it lies.
inline constexpr std::size_t k_most_stretches = 16;

// Tells a capturing source that has captured nothing from one whose sound is only late, by the server's answers:
// each ties the newest byte it has counted to when that byte was captured. The source's latency counts what it
// captured and has not yet handed on, and so does the server's for what its main thread has not yet taken in: a
// held-up server keeps the byte's capture time where it was. Only a source that captured nothing, or one whose
// delivery a busy machine held up, lets it run on with the time.
//
// What the count owes, and not how fast it pays it back, tells the two apart: no byte is counted, nor delivered,
// before it was captured, so the least the count is found short of the time since it stood still bounds what its
// source did not capture. Once the count has stood still for a while, its sound since lies by the count from where it
// stood still, later by a pause: within that bound, and as late as it (after a stand-still a held-up delivery
// explains, as early as it). The bound tightens as a backlog comes in, at whatever pace, and the sound already laid
// moves with it; once the count keeps the time's pace, what it still owes is the pause, told to the byte. Every
// guess heals: the sound since the count first stood still keeps moving until the count has caught up with the time,
// or kept its pace a while short of it, and a backlog paid back however slowly ends up where its source heard it.
// The watch keeps a few durations per stand-still, and the stand-stills of one payback (k_most_stretches).
class PauseWatch {
public:
    enum class Verdict {
        // The count runs with the time, has stood still no longer than a held-up delivery explains, or has caught up
        // with the time since it stood still.
        Running,
        // The count has stood still long enough that the source may have paused, or grows again and what it
        // still owes is being weighed.
        Doubted,
        // The same, after a stand-still so long that the source has surely captured nothing for most of it: silence
        // stands for it until its sound comes.
        Paused,
        // The count keeps the time's pace again, short of it by more than a late delivery explains: the source
        // captured nothing for that long, where it stood still, before what it counts now.
        Resumed,
    };

    // A byte of the count and when the source captured it.
    struct Tie {
        std::int64_t byte = 0;
        Duration captured{};
    };

    // Where the count's sound lies since it first stood still: from `byte` (where it stood still) up to the next
    // stretch's, `pause` after where the count from the first stand-still puts it. Unknown until the count grows
    // past `byte`. No stretch lies less late than the one before it.
    struct Stretch {
        std::int64_t byte = 0;
        std::optional<Duration> pause;
    };

    // `captured`: when the answer says the byte was captured; `answered`: when the server gave the answer.
    Verdict weigh(std::int64_t byte, Duration captured, Duration answered);
    // A delivery whose last byte comes before `byte` reached this process `at`: its bytes were captured by then, and
    // no stretch lies later than that by more than an answer's slack; with `exactly`, by nothing.
    void arrived(std::int64_t byte, Duration at, bool exactly = false);
    void reset();

    // While true, the count's sound since it first stood still lies by `stretches()`, not by the answers.
    bool open() const { return open_.has_value(); }
    // Where the count first stood still and when the source captured that byte.
    Tie stood() const { return stood_; }
    // The stretches since, as the answers tell them now: they stay as they were last told once the watch has settled,
    // until the count stands still anew.
    const std::vector<Stretch>& stretches() const { return stretches_; }
    // Grows each time the count stands still anew after it settled, or the watch is reset: stretches told before
    // belong to sound that no longer moves.
    std::uint64_t generation() const { return generation_; }
    // Whether the count has stood still so long that the source surely captured nothing, and still does.
    bool paused() const;
    // Whether the count's sound, as it lies, is known to fall behind the time: the count stands still in doubt, or a
    // delivery taken for held up pays back what it owes. What its source captured meanwhile comes late, or never.
    bool behind() const;

private:
    // The newest byte counted, and since when the answers count it.
    struct Still {
        std::int64_t byte = 0;
        Duration first{};               // when the first answer to count it says it was captured
        std::optional<Duration> again;  // and the second: the first may be one a held-up server owed
        Duration latest{};              // and the latest
    };
    // One stretch, with what the answers since the count grew past its first byte tell of what it still owes: each
    // finds the count short of the time by at least that, as an answer only ever comes after the bytes it counts.
    struct Weighed {
        Verdict standing = Verdict::Running;  // how long the count stood still at the stretch's first byte
        std::optional<Duration> grew;         // when the server gave the first answer that found the count growing
        std::optional<Duration> owed;         // the least an answer found the count short of the time
        std::optional<Duration> arrived;      // the least a delivery's arrival did
        // The least, of the answers given once a backlog delivered at once was counted in, and that answer's tie:
        // it tells the pause to the byte, by when the source captured what it counted.
        std::optional<Duration> counted_owed;
        Tie counted{};
        // `owed` when it last fell by more than an answer's own slack, and when: the count gained on the time then.
        Duration gaining{};
        Duration gaining_at{};
        std::optional<Duration> told_at;       // when the pause was last told to the byte
        std::optional<Duration> steady_since;  // since when the count keeps the time's pace
    };
    struct Open {
        std::vector<Weighed> weighed;  // one for each of `stretches_`
    };

    // When the source captured the byte the count stands still at, as closely as the answers tell.
    Duration captured_at(const Still& still) const;
    Duration short_of_time(std::int64_t byte, Duration at) const;
    void stand_still(const Still& still, Duration standing);
    void grow(std::int64_t byte, Duration captured, Duration answered);
    // The newest stretch's pause becomes `pause`, unless it is laid earlier already (or `later` is given), and no
    // stretch before it lies later.
    void lay(Duration pause, bool later = false);
    // The newest stretch's pause before the answers find the count keeping the time's pace, for a count found at most
    // `bound` short of the time.
    Duration provisional(const Weighed& w, Duration bound) const;
    // The pause of the stretch before the newest: what the newest's is when the source only paid back what it owed.
    Duration runs_on_pause() const;
    // What the newest stretch's pause is for a count found at most `bound` short of the time: none once it has
    // caught up with it, or the stretch before's once it has paid back what it owed since.
    Duration caught_up(Duration bound) const;
    Verdict verdict() const;

    std::optional<Still> still_;
    std::optional<Tie> before_;  // the first answer to count the byte before the newest
    std::optional<Open> open_;
    Tie stood_{};
    std::vector<Stretch> stretches_;
    std::uint64_t generation_ = 0;
};

}  // namespace galvony::core
