#pragma once

#include "main_window.h"

namespace galvony {

// The save-only settings handler shared by the Discord, Medal, overlay and updater callbacks:
// every setting as the window shows it goes into the settings file. A file that cannot be written
// costs no notice, and recording is not told: none of these settings is the recorder's.
void save_window_settings(ui::MainWindow& window);

}  // namespace galvony
