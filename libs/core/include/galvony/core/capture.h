#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "galvony/core/duration.h"
#include "galvony/platform/error.h"

namespace galvony::core {

// What the engine records: the primary monitor, or one top-level window by its X window id.
struct CaptureTarget {
    enum class Kind : std::uint8_t { Desktop, Window };
    Kind kind = Kind::Desktop;
    std::uint32_t window = 0;

    static CaptureTarget desktop() { return {}; }
    static CaptureTarget window_of(std::uint32_t id) { return {Kind::Window, id}; }
    bool operator==(const CaptureTarget&) const = default;
};

// Memory one capture grab writes into. The capture owns a pool of them and reuses one only when no
// frame refers to it any more.
class FrameBuffer {
public:
    virtual ~FrameBuffer() = default;
    virtual std::uint8_t* data() = 0;
    virtual std::size_t capacity() const = 0;
};

// One grabbed picture: BGRX, 8 bits a channel (the fourth byte is not read), `stride` bytes a row.
struct CapturedFrame {
    std::shared_ptr<FrameBuffer> buffer;
    const std::uint8_t* pixels = nullptr;
    std::int32_t stride = 0;
    // The picture's size; the encoder letterboxes it into the output when it differs.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Raw monotonic ticks when the grab was made.
    std::int64_t time_100ns = 0;
    // FrameSlot's counter right after this frame was stored.
    std::uint64_t generation = 0;
};

// The hand-over from the capture thread to the video thread: only the newest frame is kept, and a wait on
// it can be ended early by capture_wake. The video thread converts the held frame with the mutex held, so
// the capture never reuses a buffer that is being read.
class FrameSlot {
public:
    // Guarded by mutex.
    struct State {
        std::optional<CapturedFrame> latest;
        std::uint64_t counter = 0;  // frames stored so far; 0: none yet
        bool wake = false;          // a request to end the current (or next) wait early
    };

    // Stores the frame as the newest and wakes waiters; returns its generation.
    std::uint64_t store(CapturedFrame frame);
    // Empties the slot (closing a capture); the counter stays.
    void clear();

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    // Only with the lock from lock() held.
    State& state() { return state_; }
    std::uint64_t counter();

private:
    friend bool capture_wait_frame(FrameSlot& slot, std::uint64_t last_generation, Duration timeout);
    friend void capture_wake(FrameSlot& slot);

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
};

// True when the slot holds a frame of another generation than the given one; false on time-out or when
// woken. A wake that came while nobody waited ends the next wait at once.
bool capture_wait_frame(FrameSlot& slot, std::uint64_t last_generation, Duration timeout);
void capture_wake(FrameSlot& slot);

struct CaptureSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const CaptureSize&) const = default;
};

// Why a capture stopped grabbing for good: the screen keeps refusing its grabs. A desktop that changes
// size or place is not a halt; its capture follows it.
struct CaptureHalt {
    ErrorReport error;
};

// A running capture as the video thread sees it. The X11 capture is the real one; tests script their own.
class Capture {
public:
    virtual ~Capture() = default;
    // The size chosen at creation; the output size follows it.
    virtual CaptureSize size() const = 0;
    virtual const std::shared_ptr<FrameSlot>& frame_slot() const = 0;
    virtual bool wait_frame(std::uint64_t last_generation, Duration timeout) = 0;
    // False once a window target has gone away; always true for the desktop.
    virtual bool target_exists() = 0;
    // Set once the capture cannot go on; its frame slot is woken when that happens.
    virtual std::optional<CaptureHalt> halted() { return std::nullopt; }
    // Stops capturing and lets go of the held frame; the slot is left empty.
    virtual void close() = 0;
};

using ItemClosedFlag = std::shared_ptr<std::atomic<bool>>;

// Captures the target from the X display named by $DISPLAY, on its own thread "galvony-capture". A new
// frame is grabbed when the picture changed, never sooner than half a frame period after the last one.
Result<std::unique_ptr<Capture>> capture_create(const CaptureTarget& target, bool cursor, std::uint32_t fps,
                                                ItemClosedFlag item_closed);

// "window 0x1a00007 does not exist"
ErrorReport window_missing_error(std::uint32_t window);
std::string window_hex(std::uint32_t window);

}  // namespace galvony::core
