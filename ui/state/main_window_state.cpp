/*
 * Builds the record and passes all its callbacks to watch_installs, so a callback added to the
 * struct belongs in this list too. create uses the same per_engine lookup as MainWindow::create.
 */
#include "main_window_state.h"

#include "per_engine.h"

namespace galvony::ui {

MainWindowState::MainWindowState(QObject* parent) : UiStateObject(parent) {
    auto& c = callbacks;
    watch_installs(c.open_clips_folder, c.apply_settings, c.delete_clip, c.show_in_folder, c.load_thumbnails,
                   c.hotkey_captured, c.suspend_hotkey, c.apply_hotkey, c.open_in_editor, c.editor_close,
                   c.editor_toggle_play, c.editor_seek, c.set_track_volume, c.format_time, c.export_open,
                   c.export_start, c.export_cancel, c.show_exported_in_folder);
}

MainWindowState* MainWindowState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<MainWindowState>(qml); }

}  // namespace galvony::ui
