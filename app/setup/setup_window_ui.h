#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "galvony/platform/error.h"
#include "setup.h"
#include "setup_window.h"

class QWindow;

namespace galvony {

struct SetupUiHooks {
    // Styles the shown window (dark title bar, icons); failures are its own business.
    std::function<void(QWindow&)> style;
    // Ends the UI event loop after a successful installation; none: the application's loop.
    std::function<void()> quit;
    // Hears the requests from outside to end setup mode (the quit signals of a logout, a shutdown, a
    // Ctrl+C) while setup_run runs the window: handed the function that ends it, it answers what
    // listens, let go before the window. None: nothing asks.
    std::function<std::shared_ptr<void>(std::function<void()> end)> end_requests;
};

// The setup window with its values and the Install handler, not shown yet. Call on the UI thread
// once the application object exists.
Result<std::unique_ptr<ui::SetupWindow>> setup_window_create(const SetupEnvironment& env, SetupUiHooks hooks);

// Setup mode: creates the window, shows and styles it, runs the event loop until the installation
// succeeded, the window was closed or an end was asked for, then hides it. The window cannot be
// closed while the installer runs; an end asked for then comes once the installer has reported,
// whatever it reports (a failure is said on standard error, the window being gone).
Result<void> setup_run(const SetupEnvironment& env, SetupUiHooks hooks);

// The installer's outcome on the UI thread: the reason in red and the controls usable again, or
// the window hidden and the event loop ended.
void ui_install_result(ui::SetupWindow& window, const Result<pid_t>& result, const SetupUiHooks& hooks);

}  // namespace galvony
