#include "galvony/platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace galvony {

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

void restore_current_thread_priority(int previous) {
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), previous));
}

}  // namespace galvony
