/*
 * Measures work in CPU time rather than wall time, so that a busy machine does not change when a
 * test stops its work. StopAfterWork runs a watcher thread that polls the CPU clock of the working
 * thread and raises a flag, which the function from keep_going reports. The working thread makes
 * its clock known by calling that function, and the StopAfterWork must outlive the function.
 */
#include "galvony/testing/work_stop.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace galvony::testing {
namespace {

// The time of a CPU clock; none once its thread has ended.
std::optional<std::chrono::nanoseconds> cpu_time(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds thread_cpu_time() {
    return cpu_time(CLOCK_THREAD_CPUTIME_ID).value_or(std::chrono::nanoseconds{});
}

std::vector<std::chrono::nanoseconds> threads_named(std::string_view name) {
    std::vector<std::chrono::nanoseconds> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::string comm;
        std::getline(std::ifstream(it->path() / "comm"), comm);
        long long on_cpu = 0;
        // A thread that ends meanwhile has no schedstat to read any more.
        if (comm == name && std::ifstream(it->path() / "schedstat") >> on_cpu) {
            // The first number in schedstat is the thread's time on a CPU, in nanoseconds.
            found.emplace_back(on_cpu);
        }
    }
    return found;
}

StopAfterWork::StopAfterWork(std::chrono::nanoseconds work) : watcher_([this, work] { watch(work); }) {}

StopAfterWork::~StopAfterWork() {
    // Set before the join, or a watcher whose limit is not reached would go on polling.
    done_ = true;
    watcher_.join();
}

std::function<bool()> StopAfterWork::keep_going() {
    return [this] {
        // pthread_self makes the first caller the watched thread. The clock is stored before
        // known_ tells the watcher to use it.
        if (!known_ && pthread_getcpuclockid(pthread_self(), &clock_) == 0) {
            known_ = true;
        }
        return !stop_;
    };
}

void StopAfterWork::watch(std::chrono::nanoseconds work) {
    while (!done_) {
        if (known_) {
            const auto now = cpu_time(clock_);
            if (!now) {
                return;  // the working thread has ended
            }
            // The limit applies to the thread's whole CPU time, not to the time since watching
            // began.
            if (*now >= work) {
                at_stop_ = *now;
                stop_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace galvony::testing
