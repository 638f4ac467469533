/*
 * Saves the settings the window shows and drops the save's result.
 */
#include "settings_ui.h"

#include "recording_ui.h"
#include "settings.h"

namespace galvony {

void save_window_settings(ui::MainWindow& window) { static_cast<void>(save_settings(settings_from_window(window))); }

}  // namespace galvony
