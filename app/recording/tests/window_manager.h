#pragma once

// A window manager (openbox) on the test program's own X server, for tests of what a window
// manager does with our windows: it frames them, places them and holds them to their size hints.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "galvony/testing/process.h"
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

// The display of a test program's main. With the test world's display, an X server of the program's
// own managed by openbox: a window manager on the shared display would frame and move the windows of
// tests running beside this one. Without one, Qt's offscreen platform, and the tests skip.
class ManagedDisplay {
public:
    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
    explicit ManagedDisplay(const std::string& screen) {
        if (!have_env("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
        display_.emplace(screen);
        if (display_->ready()) manager_.emplace();
    }

    // False only when the test world has a display and the program's own X server did not start.
    bool started() const { return !display_ || display_->ready(); }
    bool managed() const { return manager_ && manager_->ready(); }

private:
    std::optional<PrivateDisplay> display_;
    std::optional<WindowManager> manager_;
};

// A test program's main: its tests on a ManagedDisplay of `screen`, Qt Quick drawn in software.
// `managed` tells them whether openbox runs and manages windows.
inline int run_on_managed_display(int argc, char** argv, const std::string& screen, bool& managed) {
    ::testing::InitGoogleTest(&argc, argv);
    ManagedDisplay display(screen);
    if (!display.started()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    managed = display.managed();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

// Windows as the X server has them, asked on a connection of the test's own.
class ServerWindows {
public:
    ServerWindows() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~ServerWindows() { xcb_disconnect(connection_); }
    ServerWindows(const ServerWindows&) = delete;
    ServerWindows& operator=(const ServerWindows&) = delete;

    bool framed(xcb_window_t window) { return framed_by_window_manager(connection_, window); }

    // As Alt+F4 or a taskbar's Close does: the window manager is asked to close the window.
    void ask_to_close(xcb_window_t window) {
        auto* atom =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 17, "_NET_CLOSE_WINDOW"), nullptr);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = 2;  // asked for by the user's tools
        std::free(atom);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    QSize size(xcb_window_t window) {
        auto* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        const QSize found = reply ? QSize(reply->width, reply->height) : QSize();
        std::free(reply);
        return found;
    }

    // Where the window's inside lies on the screen, at its size; none while it is not shown.
    std::optional<QRect> shown_at(xcb_window_t window) {
        auto* attributes =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable) return std::nullopt;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto* origin = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root, 0, 0), nullptr);
        const QSize inside = size(window);
        std::optional<QRect> found;
        if (origin && inside.isValid()) found = QRect(QPoint(origin->dst_x, origin->dst_y), inside);
        std::free(origin);
        return found;
    }

private:
    xcb_connection_t* connection_;
};

}  // namespace galvony::testing
