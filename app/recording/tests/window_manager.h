#pragma once

// A window manager (openbox) on the test program's own X server, for tests of what a window
// manager does with our windows: it frames them, places them and holds them to their size hints.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "private_display.h"

namespace galvony::testing {

// True once a window manager has put the window into a frame of its own, as the server has it.
inline bool framed_by_window_manager(xcb_connection_t* connection, xcb_window_t window) {
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    const bool found = tree && tree->parent != tree->root;
    std::free(tree);
    return found;
}

// openbox on the display DISPLAY names; stopped when dropped.
class WindowManager {
public:
    // Generous: a busy machine may take a while to start it.
    explicit WindowManager(std::chrono::seconds patience = std::chrono::seconds(60))
        : openbox_({"openbox", "--sm-disable"}) {
        ready_ = openbox_.running() && wait_until_it_frames_a_window(patience);
    }

    // Openbox announces itself before it has loaded its theme and fonts, and a window mapped meanwhile
    // may stay unmanaged: it is ready once it has framed a window of its own.
    bool ready() const { return ready_; }

private:
    static bool wait_until_it_frames_a_window(std::chrono::seconds patience) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        bool framed = false;
        if (xcb_connection_has_error(c) == 0) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 100, 100, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(c, probe);
            xcb_flush(c);
            const auto deadline = std::chrono::steady_clock::now() + patience;
            while (!(framed = framed_by_window_manager(c, probe)) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            xcb_destroy_window(c, probe);
            xcb_flush(c);
        }
        xcb_disconnect(c);
        return framed;
    }

    Child openbox_;
    bool ready_ = false;
};

}  // namespace galvony::testing
