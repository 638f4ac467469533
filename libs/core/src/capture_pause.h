#pragma once

#include <cstdint>
#include <optional>

#include "galvony/core/duration.h"

namespace galvony::core {

// Tells a capturing source that has captured nothing from a server that is only held up, by the server's
// answers: each ties the newest byte it has counted to when that byte was captured. The source's latency
// counts what it captured and has not yet handed on, and so does the server's for what its main thread has
// not yet taken in: a held-up server keeps the byte's capture time where it was. Only a source that captured
// nothing lets it run on with the time.
class PauseWatch {
public:
    // Weighs one answer; true once the count has stood still long enough for the source to have paused.
    bool stood_still(std::int64_t byte, Duration captured);
    void reset() { newest_.reset(); }

private:
    // The newest byte counted, and when the second answer that counted it says it was captured.
    struct Newest {
        std::int64_t byte = 0;
        std::optional<Duration> again;
    };
    std::optional<Newest> newest_;
};

}  // namespace galvony::core
