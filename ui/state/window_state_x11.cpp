#include "window_state_x11.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace galvony::ui {

namespace {

struct StateAtoms {
    xcb_atom_t state = XCB_ATOM_NONE;
    // Any of them is a state the window manager sized the window for; full screen last.
    std::array<xcb_atom_t, 3> sized{XCB_ATOM_NONE, XCB_ATOM_NONE, XCB_ATOM_NONE};
    xcb_atom_t full_screen() const { return sized[2]; }
};

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The process has one connection to the server, Qt's: its atoms are asked for once.
const StateAtoms& state_atoms(xcb_connection_t* connection) {
    static const StateAtoms atoms{
        intern(connection, "_NET_WM_STATE"),
        {intern(connection, "_NET_WM_STATE_MAXIMIZED_VERT"), intern(connection, "_NET_WM_STATE_MAXIMIZED_HORZ"),
         intern(connection, "_NET_WM_STATE_FULLSCREEN")}};
    return atoms;
}

xcb_connection_t* qt_connection() {
    auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return native ? native->connection() : nullptr;
}

}  // namespace

std::optional<bool> x11_maximized_or_full_screen(const QWindow& window) {
    xcb_connection_t* connection = qt_connection();
    // Asking for the id of a window not yet made would make it.
    if (!connection || !window.handle()) return std::nullopt;
    const StateAtoms& atoms = state_atoms(connection);
    if (atoms.state == XCB_ATOM_NONE) return std::nullopt;
    // A few states at most; 32 leaves room for all the others a manager may set besides.
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()), atoms.state,
                                                XCB_ATOM_ATOM, 0, 32),
                               nullptr),
        &std::free);
    if (!reply) return std::nullopt;
    if (reply->format != 32) return false;
    const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i) {
        for (const xcb_atom_t sized : atoms.sized) {
            if (sized != XCB_ATOM_NONE && states[i] == sized) return true;
        }
    }
    return false;
}

void x11_ask_full_screen(const QWindow& window) {
    xcb_connection_t* connection = qt_connection();
    if (!connection || !window.handle()) return;
    const StateAtoms& atoms = state_atoms(connection);
    const auto id = static_cast<xcb_window_t>(window.winId());
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr), &std::free);
    if (atoms.state == XCB_ATOM_NONE || atoms.full_screen() == XCB_ATOM_NONE || !geometry) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = atoms.state;
    event.data.data32[0] = 1;  // add
    event.data.data32[1] = atoms.full_screen();
    event.data.data32[3] = 1;  // asked for by the application
    xcb_send_event(connection, 0, geometry->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

}  // namespace galvony::ui
