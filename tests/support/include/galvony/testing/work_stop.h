#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace galvony::testing {

// The calling thread's CPU time: its own work, which a busy machine stretches in wall time but does not grow.
std::chrono::nanoseconds thread_cpu_time();

// The CPU time so far of each thread of this process that goes by `name`; none when no such thread runs.
std::vector<std::chrono::nanoseconds> threads_named(std::string_view name);

// A stop asked from another thread once the thread that asks has done `work` of its own. The call under test
// is handed `keep_going()` and asks it on the thread it works on; from its first question on, that thread's
// CPU time is watched.
class StopAfterWork {
public:
    explicit StopAfterWork(std::chrono::nanoseconds work);
    ~StopAfterWork();
    StopAfterWork(const StopAfterWork&) = delete;
    StopAfterWork& operator=(const StopAfterWork&) = delete;

    std::function<bool()> keep_going();
    // The stop as a flag, for a call that takes one: the thread that works asks `keep_going()` once first.
    const std::atomic<bool>& flag() const { return stop_; }
    // Whether the stop was asked, and the working thread's CPU time then.
    bool asked() const { return stop_; }
    std::chrono::nanoseconds work_at_stop() const { return at_stop_; }

private:
    void watch(std::chrono::nanoseconds work);

    std::atomic<bool> stop_ = false;
    std::atomic<bool> known_ = false;  // `clock_` is the working thread's
    std::atomic<bool> done_ = false;
    clockid_t clock_{};
    std::chrono::nanoseconds at_stop_{};
    std::thread watcher_;
};

}  // namespace galvony::testing
