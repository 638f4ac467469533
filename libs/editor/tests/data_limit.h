#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "galvony/platform/memory.h"

namespace galvony::editor::testing {

// While it lives, the process may take only `more` bytes beyond what it holds now of one resource limit's count:
// `held_key` names that count in /proc/self/status.
class ProcessLimit {
public:
    ProcessLimit(int resource, const char* held_key, std::uint64_t more) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        rlimit bounded = saved_;
        bounded.rlim_cur = std::min<rlim_t>(process_status_bytes(held_key).value_or(0) + more, saved_.rlim_max);
        active_ = ::setrlimit(resource_, &bounded) == 0;
    }
    ~ProcessLimit() { ::setrlimit(resource_, &saved_); }
    ProcessLimit(const ProcessLimit&) = delete;
    ProcessLimit& operator=(const ProcessLimit&) = delete;

    bool active() const { return active_; }

private:
    int resource_;
    rlimit saved_{};
    bool active_ = false;
};

// The kernel's RLIMIT_DATA: heap and private writable mappings. A decode that would lay down gigabytes then fails at
// once with "not enough memory" instead of taking the machine's memory for minutes.
class DataLimit : public ProcessLimit {
public:
    explicit DataLimit(std::uint64_t more) : ProcessLimit(RLIMIT_DATA, "VmData", more) {}
};

// RLIMIT_AS: every mapping, reserved or written, as a shell's "ulimit -v" sets it.
class AddressLimit : public ProcessLimit {
public:
    explicit AddressLimit(std::uint64_t more) : ProcessLimit(RLIMIT_AS, "VmSize", more) {}
};

}  // namespace galvony::editor::testing
