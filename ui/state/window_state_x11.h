#pragma once

#include <optional>

class QWindow;

namespace galvony::ui {

// Whether the window's manager has it maximized (either way) or full screen, as the X server holds its
// _NET_WM_STATE now; none where that cannot be asked (another platform, a window not yet made).
std::optional<bool> x11_maximized_or_full_screen(const QWindow& window);

// Asks the window manager to make the window, which it manages, full screen on top of its other
// states, as a full-screen key does; nothing where that cannot be asked.
void x11_ask_full_screen(const QWindow& window);

}  // namespace galvony::ui
