#pragma once

#include "main_window.h"
#include "ui_thread.h"

namespace galvony {

// Shows the main window. On the first show after it was hidden it also styles the window and
// brings the clip library and the Medal uploads up to date; then a held-back notice, if any, is
// shown with its own kind. Does nothing off the UI thread or when the window is gone.
void show_window_continuation(const WeakWindow& window);

// Asks the UI event loop to return.
void quit_continuation();

// The main window's close request: leaves whatever the window was doing and hides it; the program
// keeps running in the tray.
void window_close_requested(ui::MainWindow& window);

}  // namespace galvony
