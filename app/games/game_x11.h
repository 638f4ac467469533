#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace galvony {

// What game detection asks of one top-level window. The window's handle is its X window id.
struct TopLevelWindow {
    std::uint32_t id = 0;
    // Mapped and viewable, not iconified (WM_STATE) and not hidden (_NET_WM_STATE_HIDDEN).
    bool visible = false;
    // _NET_WM_PID; 0 when the client does not say.
    std::uint32_t pid = 0;
    // The class half of WM_CLASS.
    std::string class_name;
    // _NET_WM_NAME, else WM_NAME.
    std::string title;
    // Docks, menus, tooltips, splash screens and the like (_NET_WM_WINDOW_TYPE, override-redirect).
    bool helper = false;
    // The window's size, when it could be read.
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

// The class half of a WM_CLASS value: the instance name and then the class name, each ended by a
// zero byte; empty when the value holds no class.
std::string wm_class_name(std::string_view wm_class);

// A window's title from its _NET_WM_NAME (UTF-8; none when absent or of another type), else its
// WM_NAME, which is Latin-1 when `wm_name_latin1` (type STRING) and taken as it is otherwise.
std::string window_title(std::optional<std::string_view> net_wm_name, std::string_view wm_name, bool wm_name_latin1);

// The top-level windows of the display, topmost first: the window manager's stacking list reversed,
// else its client list, else the root's children from the top. Empty when the display cannot be
// opened; a failed query of one window only leaves that window's facts empty.
std::vector<TopLevelWindow> list_top_level_windows(const char* display_name = nullptr);

}  // namespace galvony
