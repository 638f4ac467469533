#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace galvony {

// True once `fd` has any of `events`, false when the deadline passes first. A signal does not cut
// the wait short; any other failure of poll ends it as the deadline would.
inline bool wait_for_events(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready_fd{fd, events, 0};
        const int ready = poll(&ready_fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

inline bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    return wait_for_events(fd, POLLIN, deadline);
}

inline bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
    return wait_for_events(fd, POLLOUT, deadline);
}

}  // namespace galvony
