#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The top-level windows of the display, topmost first: the window manager's stacking list reversed,
// else its client list, else the root's children from the top. Empty when the display cannot be
// opened; a failed query of one window only leaves that window's facts empty.
std::vector<TopLevelWindow> list_top_level_windows(const char* display_name = nullptr);

}  // namespace galvony
