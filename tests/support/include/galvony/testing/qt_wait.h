#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace galvony::testing {

// Runs the UI thread's events until `done` holds, for at most ten seconds.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace galvony::testing
