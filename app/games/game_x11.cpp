/*
 * Takes a snapshot of an X server's top-level windows over xcb, with the size, process, class,
 * title and visibility of each. list_top_level_windows opens a connection for the one call,
 * interns the atoms, gets the window ids from stacking_order, sends the requests for all windows
 * and only then lets collect read the replies. A window can disappear at any point in between, so
 * a failed reply leaves its fields unfilled instead of ending the walk. wm_class_name and
 * window_title need no connection and work on plain text.
 */
#include "game_x11.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace galvony {
namespace {

// xcb allocates replies with malloc, so they have to go back through free, not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// xcb_connect returns an object even when it fails, and that one needs xcb_disconnect as well.
struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Atoms in the order of Atom below.
constexpr std::array<std::string_view, 22> k_atom_names{
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    // Window types that never carry a game's picture; from here to the end.
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
};

// Indexes into k_atom_names, so an insertion has to be made at the same place in both. Names from
// TypeNormal on must be window types, and those from FirstHelperType on helper types, because
// collect searches and compares by position. WmState is _NET_WM_STATE; the older WM_STATE is
// IcccmWmState.
enum Atom : std::size_t {
    ClientListStacking,
    ClientList,
    WmPid,
    WmName,
    Utf8String,
    WmState,
    WmStateHidden,
    IcccmWmState,
    WmWindowType,
    TypeNormal,
    TypeDialog,
    FirstHelperType,
};

using Atoms = std::array<xcb_atom_t, k_atom_names.size()>;

// Sends all requests before waiting for the first reply, which takes one round trip instead of 22.
// An atom whose reply fails becomes XCB_ATOM_NONE.
Atoms intern_atoms(xcb_connection_t* connection) {
    std::array<xcb_intern_atom_cookie_t, k_atom_names.size()> cookies{};
    for (std::size_t i = 0; i < k_atom_names.size(); ++i) {
        cookies[i] =
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(k_atom_names[i].size()), k_atom_names[i].data());
    }
    Atoms atoms{};
    for (std::size_t i = 0; i < k_atom_names.size(); ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return atoms;
}

// The length counts 32-bit words: 256 lets through 1024 bytes, and a longer value arrives cut off.
xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                       xcb_atom_t type, std::uint32_t length_words) {
    return xcb_get_property(connection, 0, window, property, type, 0, length_words);
}

// Null both when the request failed, for instance because the window is gone, and when the window
// lacks the property. A property of another type than asked for still gives a reply, with its real
// type and an empty value.
Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    std::free(error);
    if (reply && reply->type == XCB_ATOM_NONE) {
        reply.reset();
    }
    return reply;
}

// T must be as wide as the format says. The value length is in bytes, so 12 bytes of format 32
// give three values.
template <class T>
std::vector<T> property_values(const xcb_get_property_reply_t* reply, std::uint8_t format) {
    if (!reply || reply->format != format) {
        return {};
    }
    auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / sizeof(T);
    const auto* data = static_cast<const T*>(xcb_get_property_value(reply));
    return std::vector<T>(data, data + count);
}

// Takes the length from the reply, as the text need not end in a zero, and keeps zero bytes inside
// it, which wm_class_name splits at.
std::string property_text(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 8) {
        return {};
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

// Each Latin-1 byte is its own code point, so two UTF-8 bytes are enough: 0xE9 becomes 0xC3 0xA9.
// The loop variable is unsigned because a signed char would put such bytes below 0x80.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<xcb_window_t> stacking_order(xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms) {
    auto stacking = ask_property(connection, root, atoms[ClientListStacking], XCB_ATOM_WINDOW, 1u << 16);
    auto clients = ask_property(connection, root, atoms[ClientList], XCB_ATOM_WINDOW, 1u << 16);
    auto tree = xcb_query_tree(connection, root);
    auto stacking_reply = property_reply(connection, stacking);
    auto clients_reply = property_reply(connection, clients);
    Reply<xcb_query_tree_reply_t> tree_reply(xcb_query_tree_reply(connection, tree, nullptr));

    // The format is tested rather than the number of windows, so an empty list counts as an answer
    // and does not fall through to the next source.
    if (stacking_reply && stacking_reply->format == 32) {
        auto windows = property_values<xcb_window_t>(stacking_reply.get(), 32);
        std::reverse(windows.begin(), windows.end());  // the list runs bottom to top
        return windows;
    }
    if (clients_reply && clients_reply->format == 32) {
        // This list runs by age, oldest first, not by stacking, and is passed on in that order.
        return property_values<xcb_window_t>(clients_reply.get(), 32);
    }
    if (tree_reply) {
        const xcb_window_t* children = xcb_query_tree_children(tree_reply.get());
        std::vector<xcb_window_t> windows(children, children + xcb_query_tree_children_length(tree_reply.get()));
        std::reverse(windows.begin(), windows.end());
        return windows;
    }
    return {};
}

// The open requests of one window. Seven members share a type and the struct is filled by
// position, so a swapped pair would compile and mix up the properties.
struct Pending {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t pid;
    xcb_get_property_cookie_t wm_class;
    xcb_get_property_cookie_t net_name;
    xcb_get_property_cookie_t name;
    xcb_get_property_cookie_t net_state;
    xcb_get_property_cookie_t icccm_state;
    xcb_get_property_cookie_t type;
};

TopLevelWindow collect(xcb_connection_t* connection, xcb_window_t id, const Pending& pending, const Atoms& atoms) {
    TopLevelWindow window;
    window.id = id;

    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, pending.attributes, &error));
    std::free(std::exchange(error, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, pending.geometry, &error));
    std::free(std::exchange(error, nullptr));
    auto pid = property_reply(connection, pending.pid);
    auto wm_class = property_reply(connection, pending.wm_class);
    auto net_name = property_reply(connection, pending.net_name);
    auto name = property_reply(connection, pending.name);
    auto net_state = property_reply(connection, pending.net_state);
    auto icccm_state = property_reply(connection, pending.icccm_state);
    auto type = property_reply(connection, pending.type);

    if (geometry) {
        window.width = geometry->width;
        window.height = geometry->height;
    }
    if (auto values = property_values<std::uint32_t>(pid.get(), 32); !values.empty()) {
        window.pid = values.front();
    }
    window.class_name = wm_class_name(property_text(wm_class.get()));
    std::optional<std::string_view> utf8_name;
    // A named copy, because utf8_name only views it and is read by window_title below.
    const std::string net_text = property_text(net_name.get());
    if (net_name && net_name->type == atoms[Utf8String]) {
        utf8_name = net_text;
    }
    window.title = window_title(utf8_name, property_text(name.get()), name && name->type == XCB_ATOM_STRING);

    bool hidden = false;
    for (auto atom : property_values<xcb_atom_t>(net_state.get(), 32)) {
        hidden = hidden || atom == atoms[WmStateHidden];
    }
    // ICCCM: 1 is NormalState; a window manager marks iconified (3) and withdrawn (0) windows.
    if (auto values = property_values<std::uint32_t>(icccm_state.get(), 32); !values.empty() && values[0] != 1) {
        hidden = true;
    }
    // Viewable means that the window and all its ancestors are mapped. Without attributes the
    // window counts as not visible.
    window.visible = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;

    window.helper = attributes && attributes->override_redirect;
    // The list is in the client's order of preference; the first type we know decides.
    for (auto atom : property_values<xcb_atom_t>(type.get(), 32)) {
        // Starts at TypeNormal so that only window types match. For an unknown type, then DIALOG,
        // then UTILITY, the first is passed over and DIALOG decides, so helper keeps what
        // override_redirect gave it.
        auto known = std::find(atoms.begin() + TypeNormal, atoms.end(), atom);
        if (known != atoms.end()) {
            window.helper = window.helper || known >= atoms.begin() + FirstHelperType;
            break;
        }
    }
    return window;
}

}  // namespace

// WM_CLASS holds instance and class, each ended by a zero: "game\0Game\0" has its first zero at 4,
// and the text from 5 to the next zero is "Game". Without any zero the result is empty.
std::string wm_class_name(std::string_view wm_class) {
    const auto zero = wm_class.find('\0');
    if (zero == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = wm_class.substr(zero + 1);
    return std::string(rest.substr(0, rest.find('\0')));
}

std::string window_title(std::optional<std::string_view> net_wm_name, std::string_view wm_name, bool wm_name_latin1) {
    if (net_wm_name && !net_wm_name->empty()) {
        return std::string(*net_wm_name);
    }
    return wm_name_latin1 ? latin1_to_utf8(wm_name) : std::string(wm_name);
}

std::vector<TopLevelWindow> list_top_level_windows(const char* display_name) {
    int screen_number = 0;
    Connection connection(xcb_connect(display_name, &screen_number));
    if (!connection || xcb_connection_has_error(connection.get())) {
        return {};
    }
    auto* c = connection.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return {};
    }
    xcb_window_t root = screens.data->root;
    Atoms atoms = intern_atoms(c);
    std::vector<xcb_window_t> ids = stacking_order(c, root, atoms);

    // Every question for every window goes out first, so the whole walk costs one round trip.
    std::vector<Pending> pending;
    pending.reserve(ids.size());
    for (auto id : ids) {
        pending.push_back(Pending{
            xcb_get_window_attributes(c, id),
            xcb_get_geometry(c, id),
            ask_property(c, id, atoms[WmPid], XCB_ATOM_CARDINAL, 1),
            ask_property(c, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256),
            ask_property(c, id, atoms[WmName], atoms[Utf8String], 256),
            ask_property(c, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 256),
            ask_property(c, id, atoms[WmState], XCB_ATOM_ATOM, 64),
            ask_property(c, id, atoms[IcccmWmState], atoms[IcccmWmState], 2),
            ask_property(c, id, atoms[WmWindowType], XCB_ATOM_ATOM, 64),
        });
    }
    std::vector<TopLevelWindow> windows;
    windows.reserve(ids.size());
    // The index pairs each id with its own requests. A window destroyed meanwhile still gets an
    // entry, marked not visible.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        windows.push_back(collect(c, ids[i], pending[i], atoms));
    }
    return windows;
}

}  // namespace galvony
