#pragma once

namespace galvony::ui {

// What every window of the process needs before its first scene: the software scene graph and the
// product font's fallback. Safe to call more than once.
void prepare_window_process();

}  // namespace galvony::ui
