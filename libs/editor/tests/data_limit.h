#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "galvony/platform/memory.h"

namespace galvony::editor::testing {

// While it lives, the process may take only `more` bytes of data beyond what it holds now (the kernel's
// RLIMIT_DATA: heap and private writable mappings). A decode that would lay down gigabytes then fails at once
// with "not enough memory" instead of taking the machine's memory for minutes.
class DataLimit {
public:
    explicit DataLimit(std::uint64_t more) {
        ::getrlimit(RLIMIT_DATA, &saved_);
        rlimit bounded = saved_;
        bounded.rlim_cur = std::min<rlim_t>(data_bytes() + more, saved_.rlim_max);
        active_ = ::setrlimit(RLIMIT_DATA, &bounded) == 0;
    }
    ~DataLimit() { ::setrlimit(RLIMIT_DATA, &saved_); }
    DataLimit(const DataLimit&) = delete;
    DataLimit& operator=(const DataLimit&) = delete;

    bool active() const { return active_; }

    // What the process holds as data now, as the kernel counts it against the limit.
    static std::uint64_t data_bytes() { return process_status_bytes("VmData").value_or(0); }

private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace galvony::editor::testing
