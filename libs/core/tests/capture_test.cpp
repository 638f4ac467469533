/*
 * Exercises the slot that passes captured frames from a producer thread to a waiting one. Storing
 * replaces the held frame and raises a count, and a waiter hands in the last count it saw to learn
 * whether a newer frame came. A wake ends a wait without a frame. The remaining tests cover the
 * recorder's clock, window error texts and creating a capture without a display.
 */
#include "galvony/core/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "galvony/core/clock.h"
#include "video_fakes.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using testing::small_frame;

TEST(FrameSlot, KeepsOnlyTheNewestFrameAndCountsEveryOne) {
    FrameSlot slot;
    EXPECT_EQ(slot.store(small_frame(10)), 1u);
    // Held weakly, so that the test itself does not keep the first buffer alive.
    std::weak_ptr<FrameBuffer> first;
    {
        auto lock = slot.lock();
        first = slot.state().latest->buffer;
    }
    EXPECT_EQ(slot.store(small_frame(20)), 2u);
    EXPECT_TRUE(first.expired()) << "the replaced frame's buffer goes back at once";
    auto lock = slot.lock();
    ASSERT_TRUE(slot.state().latest);
    EXPECT_EQ(slot.state().latest->time_100ns, 20);
    EXPECT_EQ(slot.state().latest->generation, 2u);
}

TEST(FrameSlot, AWaitEndsWithANewFrameOrTheTimeOut) {
    FrameSlot slot;
    EXPECT_FALSE(capture_wait_frame(slot, 0, 10ms));
    slot.store(small_frame(1));
    EXPECT_TRUE(capture_wait_frame(slot, 0, 1s)) << "a frame newer than the one given is there already";
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        slot.store(small_frame(2));
    });
    // Count 1 is already taken, so only the producer's second store can end this wait with true.
    EXPECT_TRUE(capture_wait_frame(slot, 1, 5s));
    producer.join();
}

TEST(FrameSlot, AWakeIsNotLostWhenNobodyWaits) {
    FrameSlot slot;
    capture_wake(slot);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture_wait_frame(slot, 0, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(capture_wait_frame(slot, 0, 10ms)) << "the wake was used up";
}

TEST(FrameSlot, WakeEndsAWaitAtOnce) {
    FrameSlot slot;
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        capture_wake(slot);
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture_wait_frame(slot, 0, 10s));
    // Half the wait's own 10 s: a loaded machine still passes, a wait that ran out does not.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    waker.join();
}

TEST(FrameSlot, ClosingEmptiesTheSlotButKeepsTheCount) {
    FrameSlot slot;
    slot.store(small_frame(1));
    slot.clear();
    auto lock = slot.lock();
    EXPECT_FALSE(slot.state().latest);
    EXPECT_EQ(slot.state().counter, 1u);
}

TEST(RecorderClock, NeverGoesBelowZero) {
    testing::FakeClock clock;
    clock.now = 5'000;
    const RecorderClock recorder = RecorderClock::start(clock);
    EXPECT_EQ(recorder.now(), Duration(0));
    // 4000 lies 1000 ticks before the start at 5000 and gives zero, not a negative time.
    EXPECT_EQ(recorder.since_start(4'000), Duration(0)) << "a frame stamped before the start";
    clock.now = 5'123;
    // 5123 - 5000 = 123 ticks of 100 ns, which is 12300 ns.
    EXPECT_EQ(recorder.now(), Duration(12'300));
}

TEST(WindowErrors, NameTheWindowInLowerCaseHex) {
    EXPECT_EQ(window_missing_error(0x1a00007).text(), "window 0x1a00007 does not exist");
    EXPECT_EQ(window_missing_error(0).text(), "window 0x0 does not exist");
    EXPECT_EQ(window_hex(0xABCDEF), "0xabcdef");
}

TEST(CaptureCreate, WithoutAnXServerCaptureIsNotSupported) {
    const char* saved = std::getenv("DISPLAY");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string previous = saved ? saved : "";
    setenv("DISPLAY", ":65534", 1);  // nothing listens there
    auto capture = capture_create(CaptureTarget::desktop(), true, 60, std::make_shared<std::atomic<bool>>(false));
    // Restored before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would inherit the dead display.
    if (saved) {
        setenv("DISPLAY", previous.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text(), "screen capture is not supported on this system");
}

}  // namespace
}  // namespace galvony::core
