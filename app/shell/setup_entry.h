#pragma once

#include "galvony/platform/error.h"
#include "main_window.h"
#include "settings.h"

// Installation and self-update as the program's entry runs them, with the program's own folders,
// running-copy check, message boxes and window styling.
namespace galvony::setup_entry {

// The running file's name marks it as a setup copy.
bool is_setup_copy();

// Setup mode: the setup window until the installation succeeded or the window was closed.
Result<void> setup_main();

// Asks first; on Yes removes the installation and says so. An error, no display to ask on included,
// is for the start-up error box.
Result<void> uninstall_with_confirmation();

// The installed copy's clean-up after an installation or update.
void post_update_cleanup();

// The updater on the main window, with the loaded settings.
void update_ui_init(ui::MainWindow& window, const Settings& settings);

}  // namespace galvony::setup_entry
