#pragma once

// A window manager (openbox, or jwm where a test asks for it) on the test program's own X server, for
// tests of what a window manager does with our windows: it frames them, places them and holds them to
// their size hints.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The window manager `name` ("openbox" or "jwm") on the display DISPLAY names; stopped when dropped. Its
// configuration is the system's, with keys a user may bind: Alt+F11 toggles full screen and Alt+F10 maximized
// (jwm has that one already).
class WindowManager {
public:
    // Generous: a busy machine may take a while to start it.
    explicit WindowManager(const std::string& name, std::chrono::seconds patience = std::chrono::seconds(60))
        : config_(write_config(name)), process_(command(name, config_)) {
        ready_ = process_.running() && wait_until_it_frames_a_window(patience);
    }
    ~WindowManager() {
        std::error_code ignored;
        if (!config_.empty()) std::filesystem::remove(config_, ignored);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // A window manager announces itself before it has loaded its theme and fonts, and a window mapped
    // meanwhile may stay unmanaged: it is ready once it has framed a window of its own.
    bool ready() const { return ready_; }

private:
    // The configuration file with the keys, or none where the system's cannot be read.
    static std::filesystem::path write_config(const std::string& name) {
        std::string text;
        if (name == "jwm") {
            text =
                "<?xml version=\"1.0\"?>\n<JWM>\n<Include>/etc/jwm/system.jwmrc</Include>\n"
                "<Key mask=\"A\" key=\"F11\">fullscreen</Key>\n</JWM>\n";
        } else if (name == "openbox") {
            std::ifstream system("/etc/xdg/openbox/rc.xml");
            text.assign(std::istreambuf_iterator<char>(system), std::istreambuf_iterator<char>());
            const auto keyboard = text.find("<keyboard>");
            if (keyboard == std::string::npos) return {};
            text.insert(keyboard + std::string_view("<keyboard>").size(),
                        "\n<keybind key=\"A-F11\"><action name=\"ToggleFullscreen\"/></keybind>"
                        "\n<keybind key=\"A-F10\"><action name=\"ToggleMaximize\"/></keybind>");
        } else {
            return {};
        }
        static std::atomic<int> made{0};
        std::error_code error;
        const auto path = std::filesystem::temp_directory_path(error) /
                          (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".rc");
        std::ofstream(path) << text;
        return path;
    }
    static std::vector<std::string> command(const std::string& name, const std::filesystem::path& config) {
        std::vector<std::string> argv{name};
        if (name == "openbox") argv.push_back("--sm-disable");
        if (!config.empty()) {
            argv.push_back(name == "openbox" ? "--config-file" : "-f");
            argv.push_back(config.string());
        }
        return argv;
    }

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

    std::filesystem::path config_;
    Child process_;
    bool ready_ = false;
};

// The display of a test program's main. With the test world's display, an X server of the program's
// own managed by a window manager: one on the shared display would frame and move the windows of
// tests running beside this one. Without one, Qt's offscreen platform, and the tests skip.
class ManagedDisplay {
public:
    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
    ManagedDisplay(const std::string& screen, const std::string& manager) {
        if (!have_env("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
        display_.emplace(screen);
        if (display_->ready()) manager_.emplace(manager);
    }

    // False only when the test world has a display and the program's own X server did not start.
    bool started() const { return !display_ || display_->ready(); }
    bool managed() const { return manager_ && manager_->ready(); }

private:
    std::optional<PrivateDisplay> display_;
    std::optional<WindowManager> manager_;
};

// A test program's main: its tests on a ManagedDisplay of `screen`, Qt Quick drawn in software, in
// an `Application` (a QApplication for tests with widgets). `managed` tells them whether the window
// manager runs and manages windows: openbox, or the one an argument "--window-manager=NAME" names.
template <class Application = QGuiApplication>
int run_on_managed_display(int argc, char** argv, const std::string& screen, bool& managed) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string manager = "openbox";
    constexpr std::string_view flag = "--window-manager=";
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(flag)) manager = argv[i] + flag.size();
    }
    ManagedDisplay display(screen, manager);
    if (!display.started()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    managed = display.managed();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    Application app(argc, argv);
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

    // A grey window of this connection's own, another program's to the windows of the test, at `at`
    // on the screen; the window manager frames it and may place it elsewhere, unless it is a
    // `popup`. Not shown yet.
    xcb_window_t create_window(QRect at, bool popup) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t id = xcb_generate_id(connection_);
        const std::uint32_t values[] = {0x808080u, popup ? 1u : 0u};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(at.x()),
                          static_cast<std::int16_t>(at.y()), static_cast<std::uint16_t>(at.width()),
                          static_cast<std::uint16_t>(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_flush(connection_);
        return id;
    }

    // As Alt+F4 or a taskbar's Close does: the window manager is asked to close the window.
    void ask_to_close(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("_NET_CLOSE_WINDOW");
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = 2;  // asked for by the user's tools
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    // As a title bar's maximize button or a full-screen key does: the window manager is asked to add
    // (or remove) states such as "_NET_WM_STATE_MAXIMIZED_VERT" to the window.
    void ask_to_change_state(xcb_window_t window, bool add, const std::vector<std::string>& states) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("_NET_WM_STATE");
        event.data.data32[0] = add ? 1 : 0;
        for (std::size_t i = 0; i < states.size() && i < 2; ++i) event.data.data32[1 + i] = atom(states[i]);
        event.data.data32[3] = 2;  // asked for by the user's tools
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    // The window's states as the window manager has set them on it.
    std::vector<std::string> states(xcb_window_t window) {
        std::vector<std::string> names;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
            nullptr);
        if (reply && reply->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            const int count = xcb_get_property_value_length(reply) / 4;
            for (int i = 0; i < count; ++i) names.push_back(atom_name(atoms[i]));
        }
        std::free(reply);
        std::sort(names.begin(), names.end());
        return names;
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
    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    std::string atom_name(xcb_atom_t atom) {
        auto* reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
        std::string name =
            reply ? std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)) : std::string();
        std::free(reply);
        return name;
    }

    xcb_connection_t* connection_;
};

}  // namespace galvony::testing
