#pragma once

#include <chrono>
#include <thread>

namespace galvony::testing {

// Whether `done` holds within `timeout`, asked every `every` and once more at the end: for what
// another thread or process brings about. A test that must run the UI thread's events meanwhile
// waits with ui_wait.h instead.
template <class Done>
bool eventually(Done done, std::chrono::nanoseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(every);
    }
    return done();
}

}  // namespace galvony::testing
