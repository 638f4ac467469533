/*
 * Reads and changes the nice level of the calling thread, where a lower level means a higher
 * priority. Linux applies PRIO_PROCESS to a single thread when given its thread id. Lowering
 * returns the earlier level for a later restore, and a refused change is ignored.
 */
#include "galvony/platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace galvony {

namespace {

// -1 is a valid nice level, so only errno tells a failed read.
std::optional<int> read_nice(id_t thread) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (nice == -1 && errno != 0) {
        return std::nullopt;
    }
    return nice;
}

}  // namespace

int current_thread_priority() { return read_nice(static_cast<id_t>(::gettid())).value_or(0); }

int lower_current_thread_priority(int steps) {
    const auto self = static_cast<id_t>(::gettid());
    const auto previous = read_nice(self);
    if (!previous) {
        return 0;
    }
    // 19 is the weakest level: 15 lowered by 10 steps gives 19, not 25.
    static_cast<void>(::setpriority(PRIO_PROCESS, self, std::min(*previous + steps, 19)));
    return *previous;
}

void raise_current_thread_priority(int steps) {
    const auto self = static_cast<id_t>(::gettid());
    const auto read = read_nice(self);
    if (!read) {
        return;
    }
    const int current = *read;
    const int wanted = std::max(current - steps, -20);
    // `wanted` is not below `current` when the thread is already at -20 or `steps` is not
    // positive.
    if (wanted >= current || ::setpriority(PRIO_PROCESS, self, wanted) == 0) {
        return;
    }
    // The soft limit is the highest priority an unprivileged thread may take, as 20 - nice.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return;
    }
    // A limit of 30 allows level -10: a thread at 0 that wanted -15 gets -10. A limit of 0 gives
    // 20, which is never an improvement.
    const int allowed = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    if (allowed > wanted && allowed < current) {
        static_cast<void>(::setpriority(PRIO_PROCESS, self, allowed));
    }
}

void restore_current_thread_priority(int previous) {
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), previous));
}

}  // namespace galvony
