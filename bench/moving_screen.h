#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace galvony::bench {

inline constexpr int k_screen_width = 1920;
inline constexpr int k_screen_height = 1080;

// A textured picture twice the screen's width, scrolled across a full-screen window 120 times a second:
// every pixel changes between any two frames, and the encoder sees detail, not flat colour. The display
// must be 1920 x 1080 at depth 24, or the size given to start().
class MovingScreen {
public:
    MovingScreen() = default;
    MovingScreen(const MovingScreen&) = delete;
    MovingScreen& operator=(const MovingScreen&) = delete;
    ~MovingScreen();

    bool start() { return start(k_screen_width, k_screen_height, 120); }
    // A lighter picture for long runs: the display's size and how often it moves.
    bool start(int width, int height, int moves_per_second);

    // Where the picture stood still for longer than `span` (the X server had not drawn the next move by
    // then): the steady-clock times at which each such stillness began. A recorder cannot fill a slot in
    // which nothing changed.
    std::vector<std::chrono::steady_clock::time_point> stood_still(std::chrono::microseconds span);

private:
    void paint_texture();
    void animate();

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_pixmap_t texture_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> drawn_;  // when each move had been drawn
    int width_ = k_screen_width;
    int height_ = k_screen_height;
    std::chrono::microseconds period_{8333};
};

}  // namespace galvony::bench
