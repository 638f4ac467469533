#pragma once

#include <functional>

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

// Whether the window runs work that quitting would lose: an export, the upload dialog's upload, or an
// automatic upload.
bool window_work_running(ui::MainWindow& window);

// How closing the window ends the program where no tray can bring it back.
struct CloseWithoutTray {
    std::function<bool()> tray_available;
    std::function<void()> quit;
};

// Installs the close request's handler: window_close_requested, then, without a tray, the quit:
// at once when no work runs, else when the work ends while the window is still hidden (a second
// start shows the window again meanwhile, and a later close decides anew). Work that ends with an
// error notice held back shows the window with it instead of quitting.
void install_close_request(ui::MainWindow& window, CloseWithoutTray without_tray);

}  // namespace galvony
