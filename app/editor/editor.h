#pragma once

// The clip editor on the main window: the editor session (one open clip, its player and its token),
// the preview sink that hands the player's reports to the UI thread, the audio-track rows with their
// waveforms, the who's-talking overlay placement, and the handlers of the window's editor callbacks.
// Everything here runs on the UI thread unless it says otherwise.

#include <QImage>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "galvony/editor/audio.h"
#include "galvony/editor/media.h"
#include "main_window.h"
#include "row_model.h"
#include "settings.h"
#include "talking_overlay.h"

namespace galvony {

// One row of MainWindow.editor_tracks.
struct EditorTrackRow {
    QString kind;   // "game", "mic" or "call"
    QString label;  // "Game audio", "Mic" or "Discord call"
    bool muted = false;
    float volume = 1.0f;
    QImage waveform;
    bool waveform_ready = false;
};
using EditorTrackModel = RowModel<EditorTrackRow>;

inline constexpr std::size_t k_editor_max_tracks = 8;

// One row per kind, for at most the first eight kinds.
std::vector<EditorTrackRow> editor_track_rows(std::span<const editor::TrackKind> kinds);

// What an export plays each track at: 0 for a muted row, else its volume; none without rows.
std::vector<float> editor_track_gains(const EditorTrackModel* rows);

// 1600 x 72 RGBA: the track's peaks mirrored about the middle in white, anti-aliased; silence is a line.
QImage waveform_image(const editor::PcmTrack& track, editor::Duration duration);

// Seconds from the UI; zero, negative and not-a-number give 0.
editor::Duration secs_to_duration(double seconds);

// "1:15", or "1:15.46" when precise; a negative input counts as 0.
QString format_time(float seconds, bool precise);

// The line of MainWindow.editor_details: "1920×1080 · 60 fps · 1:05".
QString editor_details_text(const editor::ClipInfo& info);

struct EditorUiHooks {
    // Raises a notice (kind 0 plain, 2 error); used when an export ends while the window is hidden.
    std::function<void(ui::MainWindow&, const QString&, int)> show_notice;
    // Rescans the clips folder after the editor closes.
    std::function<void(ui::MainWindow&)> library_refresh;
    // The clip's path and title by library row.
    std::function<std::optional<std::filesystem::path>(int)> clip_path_at;
    std::function<QString(int)> clip_title_at;
};

// Installs the handlers of the window's ten editor callbacks; once per run.
void editor_ui_init(ui::MainWindow& window, EditorUiHooks hooks);

// Limits the placement, puts it into OverlayState and installs its three handlers; once per run.
void overlay_ui_init(ui::MainWindow& window, const Placement& placement,
                     std::function<void(ui::MainWindow&)> save_settings);

void editor_open_clip(ui::MainWindow& window, const std::filesystem::path& path, int row);
// Ends the session and shows the library; the player is stopped on a worker thread.
void editor_stop(ui::MainWindow& window);
// MainWindow.editor_close: not while an export runs or the upload dialog is open.
void editor_close(ui::MainWindow& window);
// The window goes to the tray: pause, then close unless an export or an upload of the clip runs.
void editor_leave(ui::MainWindow& window);

void editor_reset_overlay_state(ui::MainWindow& window);
void render_overlay_preview_image(ui::MainWindow& window);
std::optional<OverlayPlacement> overlay_placement_from_ui(ui::MainWindow& window);
Placement overlay_placement_to_settings(ui::MainWindow& window);

// Whether an editor session is open, and its token; for the UI bridge's other handlers and tests.
std::optional<std::uint64_t> editor_session_token_open();

}  // namespace galvony
