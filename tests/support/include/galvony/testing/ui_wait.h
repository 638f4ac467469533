#pragma once

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace galvony::testing {

// Runs the UI thread's events until `done` holds; false when `timeout` passed first.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the UI thread's events for a while: long enough for a result that should be dropped.
inline void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(300)) {
    wait_for([] { return false; }, duration);
}

}  // namespace galvony::testing
