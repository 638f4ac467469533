#pragma once

#include <QApplication>
#include <functional>
#include <memory>

#include "galvony/platform/error.h"

namespace galvony {

// Makes the widget application, on the UI thread. Qt's xcb plug-in aborts the process when it cannot
// connect, and asking the display first cannot rule out a server that goes in between (a session
// ending at logout while the program starts at login). While the application is made, such an end
// is handed to `failed` with the reason instead, and the process ends with code 1 if `failed`
// returns. Qt's other messages of that time are held back and passed on once the application exists.
// Windows are prepared (`prepare_window_process`) from then on.
std::unique_ptr<QApplication> make_application(int& argc, char** argv, std::function<void(const ErrorReport&)> failed);

// Writes the start-up error on standard error and ends the process at once with code 1: for a start
// that fails where no message box can be shown and nothing may be unwound.
[[noreturn]] void end_failed_start(const ErrorReport& error);

}  // namespace galvony
