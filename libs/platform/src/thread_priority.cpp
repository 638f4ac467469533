#include "galvony/platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace galvony {

int current_thread_priority() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return nice == -1 && errno != 0 ? 0 : nice;
}

int lower_current_thread_priority(int steps) {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int previous = ::getpriority(PRIO_PROCESS, self);
    if (previous == -1 && errno != 0) {
        return 0;
    }
    static_cast<void>(::setpriority(PRIO_PROCESS, self, std::min(previous + steps, 19)));
    return previous;
}

void raise_current_thread_priority(int steps) {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (current == -1 && errno != 0) {
        return;
    }
    const int wanted = std::max(current - steps, -20);
    if (wanted >= current || ::setpriority(PRIO_PROCESS, self, wanted) == 0) {
        return;
    }
    // The soft limit is the highest priority an unprivileged thread may take, as 20 - nice.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return;
    }
    const int allowed = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    if (allowed > wanted && allowed < current) {
        static_cast<void>(::setpriority(PRIO_PROCESS, self, allowed));
    }
}

void restore_current_thread_priority(int previous) {
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), previous));
}

}  // namespace galvony
