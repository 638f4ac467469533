/*
 * Joins QML and the C++ side of the main window in one object per QML engine. Values are held as
 * notifying properties, and MainWindow itself reacts to changes of some of them, such as
 * view_state and editor_position. Actions go the other way: QML calls an invokable method, which
 * raises the callback of the same name, and the handler installed from C++ runs before the call
 * returns. The methods keep no state of their own and change no property.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QString>

#include "callback.h"
#include "ui_property.h"
#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;

namespace galvony::ui {

// The main window's public properties and callbacks: everything the rest of the program shows in
// the window or learns from it. Pages and dialogs read and write these; QML knows it as `MainWindow`.
class MainWindowState : public UiStateObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MainWindow)
    QML_SINGLETON

    GALVONY_UI_PROPERTY(QImage, app_icon)
    // 0 clip library, 1 clip editor, 2 settings.
    GALVONY_UI_PROPERTY(int, view_state, 0)
    GALVONY_UI_PROPERTY(QString, status_text, QStringLiteral("Recording"))
    GALVONY_UI_PROPERTY(QString, recording_label)
    GALVONY_UI_PROPERTY(bool, recording, true)
    GALVONY_UI_PROPERTY(QString, hotkey_text, QStringLiteral("F8"))
    GALVONY_UI_PROPERTY(bool, hotkey_available, true)
    GALVONY_UI_PROPERTY(bool, hotkey_picking, false)
    GALVONY_UI_PROPERTY(int, refocus_counter, 0)
    GALVONY_UI_PROPERTY(QString, notice_text)
    // 0 success or plain, 1 information, 2 error; any other value shows as 0.
    GALVONY_UI_PROPERTY(int, notice_kind, 0)
    GALVONY_UI_PROPERTY(bool, notice_visible, false)
    GALVONY_UI_PROPERTY(bool, capture_game, false)
    GALVONY_UI_PROPERTY(bool, pause_when_not_gaming, false)
    GALVONY_UI_PROPERTY(int, resolution_index, 0)
    GALVONY_UI_PROPERTY(int, fps_index, 1)
    GALVONY_UI_PROPERTY(int, clip_length_index, 1)
    GALVONY_UI_PROPERTY(bool, clip_sound, true)
    GALVONY_UI_MODEL_PROPERTY(clips)
    GALVONY_UI_PROPERTY(QString, clips_summary)
    GALVONY_UI_PROPERTY(int, visible_first, 0)
    GALVONY_UI_PROPERTY(int, visible_end, 0)
    GALVONY_UI_PROPERTY(int, delete_index, -1)
    GALVONY_UI_PROPERTY(QString, delete_upload_id)
    // The editor's error line; the clip's own title is editor_clip_title.
    GALVONY_UI_PROPERTY(QString, editor_title)
    GALVONY_UI_PROPERTY(QString, editor_info)
    GALVONY_UI_PROPERTY(QString, editor_clip_title)
    GALVONY_UI_PROPERTY(QImage, editor_frame)
    GALVONY_UI_PROPERTY(bool, editor_loading, false)
    GALVONY_UI_PROPERTY(float, editor_duration, 1.0f)
    GALVONY_UI_PROPERTY(float, editor_frame_step, 1.0f / 60.0f)
    GALVONY_UI_PROPERTY(float, editor_position, 0.0f)
    GALVONY_UI_PROPERTY(float, editor_in, 0.0f)
    GALVONY_UI_PROPERTY(float, editor_out, 0.0f)
    GALVONY_UI_PROPERTY(bool, editor_playing, false)
    GALVONY_UI_MODEL_PROPERTY(editor_tracks)
    GALVONY_UI_PROPERTY(bool, export_dialog_open, false)
    GALVONY_UI_PROPERTY(bool, exporting, false)
    GALVONY_UI_PROPERTY(bool, exported, false)
    GALVONY_UI_PROPERTY(float, export_progress, 0.0f)
    GALVONY_UI_PROPERTY(QString, export_message)
    // The full path; the export dialog shows only the file name.
    GALVONY_UI_PROPERTY(QString, export_path)
    // 0 "Mixed", 1 "Separate tracks".
    GALVONY_UI_PROPERTY(int, export_audio_mode, 0)

public:
    // The parent has no default value on purpose: with a default constructor QML would build the
    // singleton itself and bypass create, giving it a different object from the one MainWindow
    // holds.
    explicit MainWindowState(QObject* parent);
    static MainWindowState* create(QQmlEngine* qml, QJSEngine* js);

    // QML cannot reach these members, so each has an invokable forwarder below. A new callback
    // takes three edits: the member, its forwarder and its entry in the constructor's
    // watch_installs call.
    struct Callbacks {
        Callback<void()> open_clips_folder;
        Callback<void()> apply_settings;
        Callback<void(int)> delete_clip;
        Callback<void(int)> show_in_folder;
        Callback<void()> load_thumbnails;
        // The flags are ctrl, alt, shift and win, in that order; four bools in a row compile in
        // any order, so a handler must match it. The text is a reference, to be copied if kept
        // after the call.
        Callback<void(const QString&, bool, bool, bool, bool)> hotkey_captured;
        Callback<void()> suspend_hotkey;
        Callback<void()> apply_hotkey;
        Callback<void(int)> open_in_editor;
        Callback<void()> editor_close;
        Callback<void()> editor_toggle_play;
        Callback<void(float)> editor_seek;
        // Mute and volume travel together, so a caller that changes one passes the current value
        // of the other as well.
        Callback<void(int, bool, float)> set_track_volume;
        // The one callback with a result. Before a handler is installed it yields a null QString,
        // so a binding evaluated early shows empty text until it runs again.
        Callback<QString(float, bool)> format_time;
        Callback<void()> export_open;
        Callback<void(bool)> export_start;
        Callback<void()> export_cancel;
        Callback<void()> show_exported_in_folder;
    };
    // Public so that C++ can call install on a member directly. A second install replaces the
    // first handler rather than adding to it.
    Callbacks callbacks;

    Q_INVOKABLE void open_clips_folder() { callbacks.open_clips_folder(); }
    Q_INVOKABLE void apply_settings() { callbacks.apply_settings(); }
    // The row is passed on exactly as QML gave it; delete_index, whose first value is -1, is not
    // consulted here.
    Q_INVOKABLE void delete_clip(int row) { callbacks.delete_clip(row); }
    Q_INVOKABLE void show_in_folder(int row) { callbacks.show_in_folder(row); }
    Q_INVOKABLE void load_thumbnails() { callbacks.load_thumbnails(); }
    Q_INVOKABLE void hotkey_captured(const QString& key_text, bool ctrl, bool alt, bool shift, bool win) {
        callbacks.hotkey_captured(key_text, ctrl, alt, shift, win);
    }
    Q_INVOKABLE void suspend_hotkey() { callbacks.suspend_hotkey(); }
    Q_INVOKABLE void apply_hotkey() { callbacks.apply_hotkey(); }
    Q_INVOKABLE void open_in_editor(int row) { callbacks.open_in_editor(row); }
    Q_INVOKABLE void editor_close() { callbacks.editor_close(); }
    Q_INVOKABLE void editor_toggle_play() { callbacks.editor_toggle_play(); }
    // Only raises the request: editor_position stays as it is until something sets it.
    Q_INVOKABLE void editor_seek(float seconds) { callbacks.editor_seek(seconds); }
    Q_INVOKABLE void set_track_volume(int track, bool muted, float volume) {
        callbacks.set_track_volume(track, muted, volume);
    }
    Q_INVOKABLE QString format_time(float seconds, bool precise) { return callbacks.format_time(seconds, precise); }
    Q_INVOKABLE void export_open() { callbacks.export_open(); }
    // True asks for separate tracks, which is export_audio_mode 1. The property is not read here,
    // so the caller has to pass the choice.
    Q_INVOKABLE void export_start(bool separate_tracks) { callbacks.export_start(separate_tracks); }
    Q_INVOKABLE void export_cancel() { callbacks.export_cancel(); }
    Q_INVOKABLE void show_exported_in_folder() { callbacks.show_exported_in_folder(); }
};

}  // namespace galvony::ui
