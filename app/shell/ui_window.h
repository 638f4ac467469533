#pragma once

#include <memory>

#include "galvony/platform/error.h"
#include "main_window.h"

namespace galvony {

// Creates the main window (hidden) with its globals and attaches the hand-over to the UI thread.
// Call on the UI thread once the QApplication exists.
Result<std::unique_ptr<ui::MainWindow>> ui_create_main_window(ui::MainWindowOptions options = {});

}  // namespace galvony
