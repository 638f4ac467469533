// The handlers of the main window's editor callbacks and the export's continuations.
#include "editor_state.h"
#include "files.h"
#include "galvony/platform/shell.h"
#include "ui_thread.h"

namespace galvony {

namespace {

using editor::Duration;

// Connects the window's editor callbacks to the open session: playing, seeking, track volumes, and
// an export with its progress, end and cancelling. editor_ui_init installs the handlers, and those
// that need the session look it up again on every call, as it may have ended or been replaced in
// between. An export runs from export_begin through export_start, whose hooks post progress and
// the result back to the UI thread, where ui_export_done settles the dialog or, in a hidden
// window, gives a notice and stops the editor. The window's editor_playing property ties playing
// together: turning it off also ends the current play.
EditorSession* open_session() {
    auto& session = editor_ui_state().session;
    return session ? &*session : nullptr;
}

editor::Player* session_player() {
    EditorSession* session = open_session();
    return session ? session->player.get() : nullptr;
}

// Clears the playing property even without a player, so the window cannot stay in a playing state
// that nothing would end.
void pause_playback(ui::MainWindow& window) {
    if (editor::Player* player = session_player()) {
        editor::player_pause(*player);
    }
    window.props().set_editor_playing(false);
}

// Does nothing when no lookup hook is set or the lookup has no path for the row; the open session
// then stays as it is.
void open_in_editor(ui::MainWindow& window, int row) {
    const auto& lookup = editor_ui_state().hooks.clip_path_at;
    if (auto path = lookup ? lookup(row) : std::nullopt) {
        editor_open_clip(window, *path, row);
    }
}

void toggle_play(ui::MainWindow& window) {
    auto& props = window.props();
    if (props.export_dialog_open() || window.medal().upload_state() != 0) {
        return;
    }
    if (props.editor_playing()) {
        pause_playback(window);
        return;
    }
    const float position = props.editor_position();
    // Play resumes at the playhead only inside the range and before its last frame; elsewhere it
    // restarts at the in point. With in 2, out 10 and a frame step of 0.02, a playhead at 5 goes
    // on from 5, while 9.99 is past 9.98 and starts again at 2.
    const float start = props.editor_in() <= position && position < props.editor_out() - props.editor_frame_step()
                            ? position
                            : props.editor_in();
    // Without a player nothing would ever end the play, so the window does not claim one.
    EditorSession* session = open_session();
    if (session && session->player) {
        // plays->start() gives the number of this play. The sink looks up the number that comes
        // with a stop report, so a report of an earlier play cannot stop this one.
        editor::player_play(*session->player, secs_to_duration(start), secs_to_duration(props.editor_out()),
                            session->plays->start());
        props.set_editor_position(start);
        props.set_editor_playing(true);
    }
}

void seek(ui::MainWindow& window, float seconds) {
    // Playing is turned off before the player moves, which ends the play, so a late stop report
    // cannot put the playhead back. The frames that follow leave editor_position alone as well,
    // since they move it only while playing.
    window.props().set_editor_playing(false);
    if (editor::Player* player = session_player()) {
        editor::player_seek(*player, secs_to_duration(seconds));
    }
}

void set_track_volume(ui::MainWindow&, int track, bool muted, float volume) {
    editor::Player* player = session_player();
    // The cast covers negative tracks too: -1 becomes the largest unsigned value and fails the
    // same bound.
    if (!player || static_cast<unsigned>(track) >= editor::k_track_gain_count) {
        return;
    }
    // A muted track gets gain 0 while its row keeps the volume. The comparison is false for NaN,
    // so that becomes silence too, as does a negative volume.
    player->gains->set(static_cast<std::size_t>(track), volume > 0 && !muted ? volume : 0.0f);
}

void export_open(ui::MainWindow& window) {
    auto& props = window.props();
    if (props.editor_playing()) {
        pause_playback(window);
    }
    EditorSession* session = open_session();
    if (!session) {
        return;
    }
    // What an earlier export left behind, its message, progress and finished mark, is cleared
    // before the dialog opens, or the dialog would start out showing that result.
    props.set_export_path(QString::fromStdString(edit_copy_path(session->path).string()));
    props.set_exported(false);
    props.set_export_message(QString());
    props.set_export_progress(0.0f);
    props.set_export_dialog_open(true);
}

void ui_export_progress(ui::MainWindow& window, std::uint32_t percent) {
    window.props().set_export_progress(static_cast<float>(percent) / 100.0f);
}

// Whichever session it belongs to, no export runs any more.
void export_ended(ui::MainWindow& window) { window.props().set_exporting(false); }

void ui_export_done(ui::MainWindow& window, const editor::ExportResult& result) {
    // Comes before the session check because the flag belongs to the window: left set, it would
    // keep editor_close and editor_leave from ending any later session.
    export_ended(window);
    EditorSession* session = open_session();
    if (!session) {
        return;
    }
    auto& props = window.props();
    session->export_cancel.reset();
    const bool cancelled = !result && result.error().cancelled;
    const QString failure =
        result ? QString() : QStringLiteral("Export failed: ") + QString::fromStdString(result.error().report.text());
    // A shown window keeps the result in the dialog: a cancel closes it, a failure leaves it open
    // with the message, and a success fills the bar whatever percentage was reported last.
    if (window.is_shown()) {
        if (cancelled) {
            props.set_export_dialog_open(false);
        } else if (!result) {
            props.set_export_message(failure);
        } else {
            props.set_export_progress(1.0f);
            props.set_exported(true);
        }
        return;
    }
    const auto& notice = editor_ui_state().hooks.show_notice;
    if (notice && !cancelled) {
        if (result) {
            notice(window, QStringLiteral("Exported"), 0);
        } else {
            notice(window, failure, 2);
        }
    }
    // editor_leave keeps the session while an export runs, so for a hidden window the session ends
    // here, after a cancelled export too, which gives no notice.
    editor_stop(window);
}

void export_begin(ui::MainWindow& window, bool separate_tracks) {
    EditorSession* session = open_session();
    if (!session) {
        return;
    }
    auto& props = window.props();
    editor::ExportOptions options;
    // The gains are taken once at the start, so moving a volume or muting a track later does not
    // change the running export.
    options.track_gains = editor_track_gains(session->rows);
    options.start = secs_to_duration(props.editor_in());
    options.end = secs_to_duration(props.editor_out());
    options.separate_tracks = separate_tracks;
    // The sound the player decoded, shared: the export holds it beside the player, never a copy of it.
    options.held_sound = session->player ? session->player->sound : nullptr;
    const std::filesystem::path output = edit_copy_path(session->path);
    std::optional<OverlayPlacement> placement = overlay_placement_from_ui(window);

    props.set_export_path(QString::fromStdString(output.string()));
    props.set_export_message(QString());
    props.set_export_progress(0.0f);
    // While this is set, editor_close returns early and editor_leave keeps the session, so the
    // session outlasts the export.
    props.set_exporting(true);
    // Shared between the session and the export, so it lives as long as either holds it; atomic
    // because export_cancel sets it from the UI thread while the export runs on its own.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    session->export_cancel = cancel;
    session->export_output = output;

    const WeakWindow weak(window);
    // The export reports to its session; the session cannot end while the export runs, as closing and leaving
    // the editor wait for it, but should it, the window still learns that no export runs.
    ExportThreadHooks hooks;
    hooks.progress = [weak, session = session->errand](std::uint32_t percent) {
        invoke_on_ui_thread(weak, session, [percent](ui::MainWindow& target) { ui_export_progress(target, percent); });
    };
    hooks.done = [weak, session = session->errand](editor::ExportResult result) {
        invoke_on_ui_thread(
            weak, session, [result = std::move(result)](ui::MainWindow& target) { ui_export_done(target, result); },
            export_ended);
    };
    auto started = export_start(session->path, output, std::move(options), std::move(placement), cancel, hooks);
    // A refused start has to take back the flag and the cancel token set above, or the editor
    // could no longer be closed. The dialog stays open and shows the reason.
    if (!started) {
        props.set_exporting(false);
        session->export_cancel.reset();
        props.set_export_message(QStringLiteral("Export failed: ") + QString::fromStdString(started.error().text()));
    }
}

// Only raises the flag. The window counts as exporting until ui_export_done arrives, so a second
// press in between merely sets the flag again.
void export_cancel(ui::MainWindow&) {
    EditorSession* session = open_session();
    if (session && session->export_cancel) {
        session->export_cancel->store(true);
    }
}

void show_exported_in_folder(ui::MainWindow&) {
    EditorSession* session = open_session();
    if (session && session->export_output) {
        reveal_file_in_background(*session->export_output);
    }
}

}  // namespace

void editor_ui_init(ui::MainWindow& window, EditorUiHooks hooks) {
    editor_ui_state().hooks = std::move(hooks);
    auto& callbacks = window.props().callbacks;
    const WeakWindow weak(window);
    callbacks.format_time.install([](float seconds, bool precise) { return format_time(seconds, precise); });
    callbacks.open_in_editor.install(weak_ui_handler(weak, open_in_editor));
    callbacks.editor_close.install(weak_ui_handler(weak, editor_close));
    callbacks.editor_toggle_play.install(weak_ui_handler(weak, toggle_play));
    callbacks.editor_seek.install(weak_ui_handler(weak, seek));
    callbacks.set_track_volume.install(weak_ui_handler(weak, set_track_volume));
    callbacks.export_open.install(weak_ui_handler(weak, export_open));
    callbacks.export_start.install(weak_ui_handler(weak, export_begin));
    callbacks.export_cancel.install(weak_ui_handler(weak, export_cancel));
    callbacks.show_exported_in_folder.install(weak_ui_handler(weak, show_exported_in_folder));
    // However playing stops (a pause, a seek, the end of the range, a dialog, leaving), the play is over: a
    // report of its range that is still on its way changes nothing.
    ui::MainWindowState* props = &window.props();
    // The state object is also the connection's context, so Qt drops the connection when that
    // object is destroyed and the captured pointer is not used after it.
    QObject::connect(props, &ui::MainWindowState::editor_playing_changed, props, [props] {
        if (props->editor_playing()) return;
        // No session is normal here: editor_stop takes it out of the shared state before it turns
        // playing off, and end_session then ends the plays itself.
        if (EditorSession* session = open_session()) session->plays->end();
    });
}

}  // namespace galvony
