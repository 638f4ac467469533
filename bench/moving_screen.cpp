/*
 * Keeps an X11 window in constant motion: start() checks the display, paints a double-width pixmap
 * once and launches a thread that copies a shifting, window-sized part of it to the screen. From
 * then on that thread alone issues X requests, until the destructor stops and joins it before
 * disconnecting. It shares the list of draw times with stood_still() under the mutex.
 */
#include "moving_screen.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace galvony::bench {

bool MovingScreen::start(int width, int height, int moves_per_second) {
    width_ = width;
    height_ = height;
    // Whole microseconds, rounded down: 120 moves a second give 8333. The rate must not be zero.
    period_ = std::chrono::microseconds(1'000'000 / moves_per_second);
    connection_ = xcb_connect(nullptr, nullptr);
    // xcb_connect() never returns null; a failed connection still has to be released, which the
    // destructor does.
    if (xcb_connection_has_error(connection_)) {
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    if (screen->width_in_pixels != width_ || screen->height_in_pixels != height_ || screen->root_depth != 24) {
        std::fprintf(stderr, "bench: the display must be %dx%dx24\n", width_, height_);
        return false;
    }
    window_ = xcb_generate_id(connection_);
    // Values must follow the order of their mask bits, so the background pixel precedes
    // override-redirect, which keeps window managers from moving or framing the window.
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(connection_, window_);
    texture_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, 24, texture_, screen->root, static_cast<std::uint16_t>(2 * width_),
                      static_cast<std::uint16_t>(height_));
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, texture_, 0, nullptr);
    paint_texture();
    // Set before the thread exists, or animate() could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { animate(); });
    return true;
}

MovingScreen::~MovingScreen() {
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

void MovingScreen::paint_texture() {
    constexpr int k_rows = 32;
    const int texture_width = 2 * width_;
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(texture_width) * k_rows * 4);
    std::uint32_t noise = 12345;
    // Strips keep the buffer small. At height 1080 the last one starts at row 1056, and its 8 rows
    // beyond the pixmap are clipped.
    for (int top = 0; top < height_; top += k_rows) {
        for (int row = 0; row < k_rows; ++row) {
            for (int x = 0; x < texture_width; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const int y = top + row;
                // Gradients, a checker of 16-pixel cells, and some grain.
                const int cell = ((x / 16) + (y / 16)) % 2 ? 40 : 0;
                const int grain = static_cast<int>(noise >> 28);
                std::uint8_t* pixel = &strip[(static_cast<std::size_t>(row) * texture_width + x) * 4];
                pixel[0] = static_cast<std::uint8_t>((x / 8 + cell + grain) & 0xff);
                pixel[1] = static_cast<std::uint8_t>((y / 4 + cell + grain) & 0xff);
                pixel[2] = static_cast<std::uint8_t>(((x + y) / 16 + grain) & 0xff);
                pixel[3] = 0;
            }
        }
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, texture_, gc_, texture_width, k_rows, 0,
                      static_cast<std::int16_t>(top), 0, 24, static_cast<std::uint32_t>(strip.size()), strip.data());
    }
    // Waiting for any reply proves the server has handled every earlier request, so the texture is
    // complete before the first copy.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::vector<std::chrono::steady_clock::time_point> MovingScreen::stood_still(std::chrono::microseconds span) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> found;
    for (std::size_t i = 1; i < drawn_.size(); ++i) {
        if (drawn_[i] - drawn_[i - 1] > span) {
            found.push_back(drawn_[i - 1]);
        }
    }
    return found;
}

void MovingScreen::animate() {
    int offset = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_.load()) {
        // The offset stays below width_, so the copied area never leaves the texture: at width
        // 1920, 1918 wraps to 5.
        offset = (offset + 7) % width_;
        xcb_copy_area(connection_, texture_, window_, gc_, static_cast<std::int16_t>(offset), 0, 0, 0,
                      static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
        // This round trip makes the time recorded below follow the copy.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        {
            std::lock_guard lock(mutex_);
            drawn_.push_back(std::chrono::steady_clock::now());
        }
        // Advancing from the previous deadline prevents drift; after a late draw the sleep returns
        // immediately until the schedule is caught up.
        next += period_;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace galvony::bench
