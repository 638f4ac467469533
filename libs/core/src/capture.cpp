/*
 * Keeps only the newest captured frame in a slot guarded by a mutex. Each store replaces it and
 * raises a counter, which a waiter compares with the generation it last saw, so several stores may
 * end in one wake-up.
 */
#include "galvony/core/capture.h"

#include <cstdio>
#include <string>

namespace galvony::core {

std::uint64_t FrameSlot::store(CapturedFrame frame) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        generation = ++state_.counter;
        frame.generation = generation;
        // The replaced frame lets go of its buffer here, so the capture can grab into it again.
        state_.latest = std::move(frame);
    }
    changed_.notify_all();
    return generation;
}

void FrameSlot::clear() {
    // Declared before the guard, so it is destroyed after the mutex is unlocked and releasing the
    // frame holds up no other thread.
    std::optional<CapturedFrame> held;
    std::lock_guard<std::mutex> guard(mutex_);
    held.swap(state_.latest);
}

std::uint64_t FrameSlot::counter() {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_.counter;
}

// True only for a new generation; a timeout or a wake alone gives false. The wake flag stays set
// until a wait consumes it, so a wake sent before the wait begins is not lost.
bool capture_wait_frame(FrameSlot& slot, std::uint64_t last_generation, Duration timeout) {
    std::unique_lock<std::mutex> lock(slot.mutex_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    slot.changed_.wait_until(lock, until, [&] { return slot.state_.counter != last_generation || slot.state_.wake; });
    slot.state_.wake = false;
    return slot.state_.counter != last_generation;
}

void capture_wake(FrameSlot& slot) {
    {
        std::lock_guard<std::mutex> guard(slot.mutex_);
        slot.state_.wake = true;
    }
    slot.changed_.notify_all();
}

std::string window_hex(std::uint32_t window) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(window));
    return text;
}

ErrorReport window_missing_error(std::uint32_t window) {
    return ErrorReport("window " + window_hex(window) + " does not exist");
}

}  // namespace galvony::core
