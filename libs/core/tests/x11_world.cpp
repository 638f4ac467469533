/*
 * Starts a virtual X server as a child process and draws into windows on a display, so tests have
 * a screen whose contents and timing they control. The painter connects with a null display name,
 * which means DISPLAY must name a running server before it is constructed. Requests go out over
 * one connection with one graphics context, and a closing round trip tells the caller that the
 * server has carried them out. The animation repaints from its own thread over that same
 * connection and passes its times back through a mutex-guarded list.
 */
#include "x11_world.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char** environ;

namespace galvony::core::testing {

PrivateX::PrivateX(int width, int height) {
    int pipe_fds[2];
    // Both ends close on exec, but the duplicate made at descriptor 3 does not carry the flag, so
    // the server inherits just the end it writes its display number to.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                     // Without it the server resets whenever the last client leaves,
                                     // and the next test's connection can land in the middle of that.
                                     "-noreset"};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a server that exits early ends the pipe and read returns 0,
    // instead of leaving poll to wait out its full time.
    close(pipe_fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(pipe_fds[0]);
        return;
    }
    std::string number;
    pollfd fd{pipe_fds[0], POLLIN, 0};
    // A machine busy with other work may take a while to start it.
    while (poll(&fd, 1, 60'000) > 0) {
        // The number may come in pieces: "1" and then "2\n" are joined to "12\n", and the newline
        // marks it complete. The trimmed result becomes ":12".
        char buffer[16];
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) {
            break;
        }
    }
    close(pipe_fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
        number.pop_back();
    }
    if (!number.empty()) {
        display_ = ":" + number;
    }
}

PrivateX::~PrivateX() {
    // After a failed spawn pid_ is -1, and kill with -1 would signal every process this user may
    // signal. Waiting afterwards reaps the child, so the server is gone when the destructor
    // returns.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

Painter::Painter() {
    connection_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    // A context made on the root window also fits the windows created below, because they take
    // their depth from the root.
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
}

Painter::~Painter() {
    // The animation thread draws over the connection, so it has to be joined before the windows
    // and the connection go.
    stop_animating();
    // Gone before the next test records: a window that vanishes later would change its screen.
    for (const xcb_window_t window : windows_) {
        xcb_destroy_window(connection_, window);
    }
    sync();
    xcb_disconnect(connection_);
}

// The server answers a client's requests in order, so the reply to this small query proves that
// everything sent earlier has been processed.
void Painter::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

xcb_atom_t Painter::atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

xcb_window_t Painter::create_window(int x, int y, int width, int height) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // The values must follow the order of the mask bits: background pixel first, then
    // override-redirect, which keeps a window manager from placing or framing the window.
    const std::uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    sync();
    windows_.push_back(window);
    return window;
}

void Painter::fill(xcb_window_t window, std::uint32_t rgb) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    // Large enough for any test window, small enough that the server's damage box (16-bit, in screen
    // coordinates) does not wrap around and report nothing.
    const xcb_rectangle_t everything{0, 0, 4096, 4096};
    xcb_poly_fill_rectangle(connection_, window, gc_, 1, &everything);
    sync();
}

std::optional<std::int64_t> Painter::fill_drawn_ns(xcb_window_t window, std::uint32_t rgb) {
    if (drawn_marker_ == XCB_ATOM_NONE) {
        drawn_marker_ = atom("GALVONY_DRAWN");
    }
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t everything{0, 0, 4096, 4096};
    // The append that follows adds zero elements, so the property's data stays as it is, yet the
    // server still sends a notification.
    xcb_poly_fill_rectangle(connection_, window, gc_, 1, &everything);
    // The server handles a client's requests in order: the change of a property right after the drawing
    // carries the server's time of it in its notification.
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window, drawn_marker_, XCB_ATOM_INTEGER, 32, 0, nullptr);
    // Waiting for an event does not send buffered requests, so without this flush the wait could
    // last forever.
    xcb_flush(connection_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
        std::optional<std::uint32_t> time;
        // The top bit only marks events sent by another client, so it is masked off before
        // comparing.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->window == window && notify->atom == drawn_marker_) {
                time = notify->time;
            }
        }
        std::free(event);
        if (time) {
            // The server's milliseconds are CLOCK_MONOTONIC's, cut to 32 bits.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t now_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
            // Unsigned subtraction survives the 32-bit wrap: with now_ms at 4294967300 (cut to 4)
            // and a server time of 4294967290, behind is 10 and the result is 4294967290 ms.
            const std::uint32_t behind = static_cast<std::uint32_t>(now_ms) - *time;
            return (now_ms - static_cast<std::int64_t>(behind)) * 1000000;
        }
    }
    return std::nullopt;
}

void Painter::resize(xcb_window_t window, int width, int height) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
}

void Painter::destroy(xcb_window_t window) {
    // Forgotten here so that the destructor does not destroy the same window a second time.
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    xcb_destroy_window(connection_, window);
    sync();
}

// Writes the state properties itself, before unmapping, so a client that reacts to the unmap
// already finds them in place.
void Painter::minimise(xcb_window_t window) {
    const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                        &hidden);
    const std::uint32_t iconic[] = {3, 0};
    const xcb_atom_t wm_state = atom("WM_STATE");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, wm_state, wm_state, 32, 2, iconic);
    xcb_unmap_window(connection_, window);
    sync();
}

void Painter::restore(xcb_window_t window) {
    xcb_delete_property(connection_, window, atom("_NET_WM_STATE"));
    const std::uint32_t normal[] = {1, 0};
    const xcb_atom_t wm_state = atom("WM_STATE");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, wm_state, wm_state, 32, 2, normal);
    xcb_map_window(connection_, window);
    sync();
}

xcb_window_t Painter::unused_id() { return xcb_generate_id(connection_); }

void Painter::animate(xcb_window_t window) {
    // Assigning to a thread that is still joinable would terminate the program.
    stop_animating();
    animating_ = true;
    animation_ = std::thread([this, window] {
        std::uint32_t step = 0;
        while (animating_.load()) {
            // Every colour channel moves, so every pixel of the window changes each time.
            const std::uint32_t level = (step * 7) % 200 + 20;
            const auto begun = std::chrono::steady_clock::now();
            // The level stays between 20 and 219: step 0 gives 20, step 1 gives 27, and step 29
            // wraps to 23.
            fill(window, (level << 16) | ((255 - level) << 8) | (level / 2));
            {
                std::lock_guard lock(repaints_mutex_);
                repaints_.emplace_back(begun, std::chrono::steady_clock::now());
            }
            repainted_.notify_all();
            ++step;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    });
}

// Returns the end of the first recorded repaint that began at or after since, or nothing on
// time-out. With repaints at 0 to 1 ms and 9 to 10 ms, a since of 5 ms gives 10 ms. One already
// under way at since does not count, as its drawing may have come earlier.
std::optional<std::chrono::steady_clock::time_point> Painter::repainted_after(
    std::chrono::steady_clock::time_point since, std::chrono::milliseconds wait) {
    std::unique_lock lock(repaints_mutex_);
    std::optional<std::chrono::steady_clock::time_point> done;
    repainted_.wait_for(lock, wait, [&] {
        for (const auto& [begun, drawn] : repaints_) {
            if (begun >= since) {
                done = drawn;
                return true;
            }
        }
        return false;
    });
    return done;
}

// Harmless when nothing is animating; otherwise it waits for the current repaint and its pause to
// finish.
void Painter::stop_animating() {
    animating_ = false;
    if (animation_.joinable()) {
        animation_.join();
    }
}

}  // namespace galvony::core::testing
