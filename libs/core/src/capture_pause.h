#pragma once

#include <cstdint>
#include <optional>

#include "galvony/core/duration.h"

namespace galvony::core {

// Tells a capturing source that has captured nothing from one whose sound is only late, by the server's answers:
// each ties the newest byte it has counted to when that byte was captured. The source's latency counts what it
// captured and has not yet handed on, and so does the server's for what its main thread has not yet taken in: a
// held-up server keeps the byte's capture time where it was. Only a source that captured nothing, or one whose
// delivery a busy machine held up, lets it run on with the time; the latter then delivers its backlog at once, and
// its count catches up with the time once the server has counted all of it in.
class PauseWatch {
public:
    enum class Verdict {
        Running,  // the count grows, or has stood still no longer than a held-up server or delivery explains
        // The count has stood still long enough that the source may have paused: where what it counts next lies,
        // only the answer that counts it can tell.
        Doubted,
        // The count has stood still so long that the source has captured nothing: silence stands for it.
        Paused,
        // The count grows again after a doubt, by less than the time it stood still: the source captured nothing
        // for a while before what it counts now.
        Resumed,
    };

    // `captured`: when the answer says the byte was captured; `answered`: when the server gave the answer.
    Verdict weigh(std::int64_t byte, Duration captured, Duration answered);
    void reset() { newest_.reset(); }
    // Whether the answers have found the count standing still for a while, or doubt it since: the source may have
    // paused, or its delivery is held up, and its sound for the time since may come late or never.
    bool standing_still() const;

private:
    // The newest byte counted, when the first answer to count it says it was captured, and when the second does;
    // once the count grows again after a doubt, when the server gave the first answer that found it growing.
    struct Newest {
        std::int64_t byte = 0;
        Duration first{};
        std::optional<Duration> again;
        Duration latest{};  // when the latest answer to count it says it was captured
        Verdict verdict = Verdict::Running;
        std::optional<Duration> grew;
    };
    std::optional<Newest> newest_;
};

}  // namespace galvony::core
