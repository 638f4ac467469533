#pragma once

#include <functional>
#include <optional>

#include "galvony/platform/error.h"
#include "galvony/update/update.h"
#include "main_window.h"
#include "settings.h"
#include "update_worker.h"

namespace galvony {

struct UpdateUiHooks {
    // Reads every setting back from the window and writes the settings file; failures are dropped.
    std::function<void(ui::MainWindow&)> save_settings;
    // Ends the UI event loop after a successful update; none: the application's loop.
    std::function<void()> quit;
    // Runs a worker on a thread of its own; none: a detached "galvony-update" thread.
    std::function<Result<void>(std::function<void()>)> start_thread;
};

// Puts the updater's state into UpdateState, installs its five handlers and, for the installed copy
// with "check_updates" on, starts the automatic check. Call once on the UI thread.
void update_ui_init(ui::MainWindow& window, const Settings& settings, UpdaterEnvironment env, UpdateUiHooks hooks);

}  // namespace galvony
