#pragma once

#include <filesystem>

#include "galvony/platform/error.h"
#include "main_window.h"
#include "settings.h"

// Steps of start-up, shutdown and the window's handlers whose services arrive with modules of
// their own. Each does nothing yet; the module that brings the service calls its own function in
// the same place and removes the seam.
namespace galvony::seam {

// Installation: the setup copy, the uninstaller, the clean-up after an update.
inline bool is_setup_copy() { return false; }
inline Result<void> setup_main() { return {}; }
inline Result<void> uninstall_with_confirmation() { return {}; }
inline void post_update_cleanup() {}

// The services the window's pages talk to, set up at start-up.
inline void library_ui_init(ui::MainWindow&, const std::filesystem::path& /*clips_folder*/) {}
inline void editor_ui_init(ui::MainWindow&) {}
inline void medal_ui_init(ui::MainWindow&, const Settings&) {}
inline void overlay_ui_init(ui::MainWindow&, const Placement&) {}
inline void update_ui_init(ui::MainWindow&, const Settings&) {}
inline void medal_uploads_ui_init(ui::MainWindow&) {}
// The MainWindow.show_in_folder and MainWindow.delete_clip handlers: both need the library's rows.
inline void install_clip_row_handlers(ui::MainWindow&) {}

// What showing and closing the window do to the library, the uploads list and the editor.
inline void library_refresh(ui::MainWindow&) {}
inline void library_clear(ui::MainWindow&) {}
inline void medal_uploads_refresh_if_visible(ui::MainWindow&) {}
inline void medal_uploads_reset(ui::MainWindow&) {}
// Pauses playback when it runs and stops the editor.
inline void editor_leave(ui::MainWindow&) {}

}  // namespace galvony::seam
