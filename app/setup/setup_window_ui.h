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
};

// The setup window with its values and the Install handler, not shown yet. Call on the UI thread
// once the application object exists.
Result<std::unique_ptr<ui::SetupWindow>> setup_window_create(const SetupEnvironment& env, SetupUiHooks hooks);

// Setup mode: creates the window, shows and styles it, runs the event loop until the installation
// succeeded or the window was closed, then hides it. The window cannot be closed while the installer
// runs.
Result<void> setup_run(const SetupEnvironment& env, SetupUiHooks hooks);

// The installer's outcome on the UI thread: the reason in red and the controls usable again, or
// the window hidden and the event loop ended.
void ui_install_result(ui::SetupWindow& window, const Result<pid_t>& result, const SetupUiHooks& hooks);

}  // namespace galvony
