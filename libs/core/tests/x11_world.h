#pragma once

// A private X server for the capture tests, and windows to draw on it. Other suites draw on the test
// world's shared display at the same time; a static screen, and counting frames, need a screen of our own.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "galvony/testing/process.h"

namespace galvony::core::testing {

class PrivateX {
public:
    PrivateX(int width, int height);
    ~PrivateX();
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// One private server of its own size for a whole test executable; DISPLAY points at it for the engine
// and the painter. `server` stays empty where the test world has no X server.
template <int Width, int Height>
class PrivateXEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!galvony::testing::have_env("DISPLAY")) {
            return;
        }
        server = std::make_unique<PrivateX>(Width, Height);
        if (server->ok()) {
            setenv("DISPLAY", server->display().c_str(), 1);
        }
    }
    void TearDown() override { server.reset(); }
    static inline std::unique_ptr<PrivateX> server;
};

// A connection that makes and paints plain windows (override-redirect: no window manager is involved).
class Painter {
public:
    Painter();
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    xcb_window_t create_window(int x, int y, int width, int height);
    void fill(xcb_window_t window, std::uint32_t rgb);
    // The same, and when the X server drew it by its own clock, as a CLOCK_MONOTONIC nanosecond (to the
    // millisecond): what the painter's own lateness does not change. Nothing when the server did not say.
    std::optional<std::int64_t> fill_drawn_ns(xcb_window_t window, std::uint32_t rgb);
    void resize(xcb_window_t window, int width, int height);
    void destroy(xcb_window_t window);
    // What a window manager does to minimise and restore: the hidden state, the iconic WM_STATE, unmapped.
    void minimise(xcb_window_t window);
    void restore(xcb_window_t window);
    // An id nothing on the server uses.
    xcb_window_t unused_id();

    // Repaints the window with a changing colour about 120 times a second, until stop_animating().
    void animate(xcb_window_t window);
    void stop_animating();
    // When the first repaint begun after `since` was on the server, waiting up to `wait` for it: a screen
    // whose mode changed is black until its windows are painted again.
    std::optional<std::chrono::steady_clock::time_point> repainted_after(std::chrono::steady_clock::time_point since,
                                                                         std::chrono::milliseconds wait);

private:
    xcb_atom_t atom(const char* name);
    void sync();

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
    xcb_atom_t drawn_marker_ = XCB_ATOM_NONE;
    std::vector<xcb_window_t> windows_;
    std::thread animation_;
    std::atomic<bool> animating_{false};
    std::mutex repaints_mutex_;
    std::condition_variable repainted_;
    // Begun and done, of each repaint of the animation.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> repaints_;
};

}  // namespace galvony::core::testing
