#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "galvony/platform/error.h"
#include "hotkey.h"
#include "main_window.h"
#include "recording.h"
#include "recording_hooks.h"
#include "recording_save.h"
#include "settings.h"

namespace galvony {

// The program's one handle on recording: main keeps it, and the hotkey's press handler and the
// settings handler share it.
using SharedRecording = std::shared_ptr<RecordingControl>;

// What recording needs from the rest of the program's UI side. An empty one does nothing.
struct RecordingUiHooks {
    // The status line, the tray's tooltip and the notice when recording could not start.
    std::function<void(ui::MainWindow&, const RecordingStatus&)> show_status;
    // A notice shown at once while the window is shown, held back while it is hidden.
    std::function<void(ui::MainWindow&, const QString& text, int kind)> show_notice;
    // Scans the clips folder again.
    std::function<void(ui::MainWindow&)> refresh_library;
    // The steps of a save that later subsystems fill in.
    SaveHooks save = recording_save_hooks();
};

// Start-up: starts recording under the settings; each changed status reaches `show_status` on the
// UI thread while the window exists. An error is a start-up failure.
Result<SharedRecording> recording_ui_start(ui::MainWindow& window, const Settings& settings,
                                           const RecordingUiHooks& hooks);

// Installs the MainWindow.apply_settings handler: the window's settings are written to the settings
// file (a failure is an error notice) and handed to recording either way.
void install_apply_settings(ui::MainWindow& window, SharedRecording recording);

// Start-up: registers the configured hotkey (else F8) and installs the MainWindow.suspend_hotkey,
// apply_hotkey and hotkey_captured handlers. A press saves a clip; its result is a notice. Answers
// the warning to show when the configured hotkey could not be registered; an error when there is
// no hotkey facility at all (a start-up failure).
Result<std::optional<std::string>> hotkey_ui_init(ui::MainWindow& window, const Hotkey& configured,
                                                  SharedRecording recording, const RecordingUiHooks& hooks);

// Picking ended (the picker left, or the window closed): the configured hotkey, else F8, is
// registered again when nothing is.
void hotkey_ui_restore(ui::MainWindow& window);

// Shutdown: stops recording, then waits up to 30 s for a save that is still writing its clip, so
// the process never ends in the middle of one. No later save starts.
void recording_ui_stop(const SharedRecording& recording);

// Shutdown: the hotkey's press handler goes and its grabs are released.
void hotkey_ui_teardown();

// Every setting as the window shows it; the hotkey is the configured one, not a stand-in F8.
Settings settings_from_window(ui::MainWindow& window);

// What the window shows for a save that ended: "Clip saved" and a fresh library while the window
// is shown (nothing while it is hidden), "Could not save clip: " and the error in either case.
void ui_clip_saved(ui::MainWindow& window, const Result<std::filesystem::path>& result, const RecordingUiHooks& hooks);

}  // namespace galvony
