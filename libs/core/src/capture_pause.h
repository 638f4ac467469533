#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "galvony/core/duration.h"

namespace galvony::core {

// How long, after a doubted source's count grows again, the answers may take to tell what it still owes. A backlog
// comes in faster than the time, at whatever pace the device or a busy machine allows: 3 s owed at a quarter above
// real time take 12 s to pay back. What the source delivers meanwhile waits for the verdict, and its track is silent
// where it stood still until then.
inline constexpr Duration k_verdict_wait = std::chrono::seconds(16);

// Tells a capturing source that has captured nothing from one whose sound is only late, by the server's answers:
// each ties the newest byte it has counted to when that byte was captured. The source's latency counts what it
// captured and has not yet handed on, and so does the server's for what its main thread has not yet taken in: a
// held-up server keeps the byte's capture time where it was. Only a source that captured nothing, or one whose
// delivery a busy machine held up, lets it run on with the time. Which of the two it was is told by what the count
// still owes against the time once it goes on at the time's pace again, not by how fast it pays back: a held-up
// delivery may come at once or at any pace above real time.
class PauseWatch {
public:
    enum class Verdict {
        Running,  // the count grows, or has stood still no longer than a held-up server or delivery explains
        // The count has stood still long enough that the source may have paused: where what it counts next lies,
        // only the answers that count it can tell.
        Doubted,
        // The count has stood still so long that the source has captured nothing: silence stands for it.
        Paused,
        // The count goes on at the time's pace again, short of it by more than a late delivery explains: the source
        // captured nothing for that long, where it stood still, before what it counts now.
        Resumed,
    };

    // A byte of the count and when the source captured it.
    struct Tie {
        std::int64_t byte = 0;
        Duration captured{};
    };

    // `captured`: when the answer says the byte was captured; `answered`: when the server gave the answer.
    Verdict weigh(std::int64_t byte, Duration captured, Duration answered);
    void reset() {
        still_.reset();
        before_.reset();
        doubt_.reset();
    }
    // Whether the answers have found the count standing still for a while, or doubt it since: the source may have
    // paused, or its delivery is held up, and its sound for the time since may come late or never.
    bool standing_still() const;
    // Whether the count grows again after a doubt and the answers have not yet told what it still owes.
    bool weighing() const { return doubt_ && doubt_->grew.has_value(); }
    // Once a doubt is settled, what the source's sound after the stand-still lies by: for a source that was only
    // late, the byte it stood still at and when it captured it, as no answer that counted its backlog in can tell
    // (each came after part of it); after a pause, the answer that found the count least short of the time.
    Tie settled_by() const { return settled_by_; }

private:
    // The newest byte counted, and since when the answers count it.
    struct Still {
        std::int64_t byte = 0;
        Duration first{};               // when the first answer to count it says it was captured
        std::optional<Duration> again;  // and the second: the first may be one a held-up server owed
        Duration latest{};              // and the latest
    };
    // A stand-still in doubt, and what the answers since the count grew again tell of what it still owes.
    struct Doubt {
        std::int64_t byte = 0;  // where the count stood still
        Duration since{};       // when the source captured that byte
        Verdict verdict = Verdict::Doubted;
        std::optional<Duration> grew;  // when the server gave the first answer that found the count growing
        Duration owed{};               // the least the count was found short of the time
        Tie least{};                   // the answer that found it so
        // `owed` when it last fell by more than an answer's own slack, and when: the count gained on the time then.
        Duration gaining{};
        Duration gaining_at{};
    };

    // When the source captured the byte the count stands still at, as closely as the answers tell.
    Duration captured_at(const Still& still) const;
    Doubt doubt_of(const Still& still, Verdict verdict) const;
    Verdict weigh_growth(std::int64_t byte, Duration captured, Duration answered);
    // The stand-still's verdict by what the count still owes; the doubt ends.
    Verdict settle();
    Verdict caught_up();

    std::optional<Still> still_;
    std::optional<Tie> before_;  // the first answer to count the byte before the newest
    std::optional<Doubt> doubt_;
    Tie settled_by_{};
};

}  // namespace galvony::core
