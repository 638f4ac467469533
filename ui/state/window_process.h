#pragma once

namespace galvony::ui {

// What every window of the process needs before its first scene: the software scene graph, the
// product font's fallback, and the guard that keeps the second click of a double-click with what the
// first was aimed at. Safe to call more than once.
void prepare_window_process();

}  // namespace galvony::ui
