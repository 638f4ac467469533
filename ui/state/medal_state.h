/*
 * Links the Medal part of the interface to the C++ code behind it, in both directions. QML calls
 * an invokable method, which hands its arguments unchanged to the callback of the same name. These
 * methods return nothing, so QML follows progress through the properties, whose setters signal
 * only when the value differs. Handlers are installed from C++ into the callbacks member, and a
 * call made before that has no effect. State and handlers belong to one QML engine, so the
 * components of a window share them.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QString>

#include "callback.h"
#include "ui_property.h"
#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;

namespace galvony::ui {

// The Medal account, its sign-in, the upload dialog and the list of uploaded clips.
class MedalState : public UiStateObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    // 0 signed out, 1 a second factor is needed, 2 waiting for the browser or a passkey, 3 signed in.
    GALVONY_UI_PROPERTY(int, state, 0)
    GALVONY_UI_PROPERTY(bool, auto_upload, false)
    // Automatic uploads under way: closing the window without a tray waits for them.
    GALVONY_UI_PROPERTY(int, auto_uploads_running, 0)
    GALVONY_UI_PROPERTY(bool, busy, false)
    // 0 "Authenticator", 1 "Recovery code".
    GALVONY_UI_PROPERTY(int, mfa_method, 0)
    GALVONY_UI_PROPERTY(QString, message)
    GALVONY_UI_PROPERTY(QString, upload_game_id)
    GALVONY_UI_PROPERTY(QString, game_query)
    GALVONY_UI_MODEL_PROPERTY(game_results)
    GALVONY_UI_PROPERTY(QString, upload_link)
    GALVONY_UI_PROPERTY(bool, passkey_allowed, false)
    // Form index: 0 "Unlisted", 1 "Public", 2 "Private" (not the service's numbering).
    GALVONY_UI_PROPERTY(int, upload_privacy, 0)
    GALVONY_UI_PROPERTY(float, upload_progress, 0.0f)
    GALVONY_UI_MODEL_PROPERTY(providers)
    GALVONY_UI_PROPERTY(bool, recovery_allowed, false)
    GALVONY_UI_PROPERTY(QString, upload_stage)
    GALVONY_UI_PROPERTY(QString, upload_title)
    GALVONY_UI_PROPERTY(bool, totp_allowed, false)
    // 0 closed, 1 checking, 2 form ready, 3 may not upload, 4 exporting and uploading, 5 uploaded.
    GALVONY_UI_PROPERTY(int, upload_state, 0)
    GALVONY_UI_PROPERTY(QString, upload_message)
    GALVONY_UI_MODEL_PROPERTY(uploads)
    GALVONY_UI_PROPERTY(QString, uploads_error)
    GALVONY_UI_PROPERTY(bool, uploads_loading_more, false)
    GALVONY_UI_PROPERTY(bool, uploads_has_more, false)
    // 0 loading, 1 loaded, 2 failed.
    GALVONY_UI_PROPERTY(int, uploads_status, 0)
    GALVONY_UI_PROPERTY(QString, account_name)

public:
    // Passes each member of Callbacks to watch_installs, so that bindings can react when a handler
    // arrives. A callback added to the struct must be added to that list as well.
    explicit MedalState(QObject* parent);
    // QML calls this factory to obtain the singleton. It returns the instance already parented to
    // the engine, if there is one, so C++ and QML meet on the same object whichever asks first.
    static MedalState* create(QQmlEngine* qml, QJSEngine* js);

    // Each callback holds one handler: installing another releases the previous one together with
    // its captures.
    struct Callbacks {
        Callback<void()> save_settings;
        Callback<void()> cancel_sign_in;
        Callback<void()> cancel_upload;
        // Receives the content id of an upload, not the link text; the handler has to derive the
        // link.
        Callback<void(const QString&)> copy_link;
        Callback<void(const QString&)> delete_upload;
        Callback<void()> load_more_uploads;
        Callback<void()> open_uploaded_clip;
        Callback<void()> open_medal_site;
        Callback<void()> open_upload_dialog;
        Callback<void(const QString&)> open_link;
        Callback<void()> load_uploads;
        Callback<void(const QString&)> search_games;
        Callback<void()> start_sign_in;
        // Login first, then password. Both are strings, so swapped arguments would still compile.
        Callback<void(const QString&, const QString&)> sign_in;
        Callback<void(const QString&)> sign_in_with_provider;
        Callback<void()> sign_out;
        Callback<void()> start_upload;
        Callback<void()> reset_uploads;
        Callback<void()> refresh_uploads;
        Callback<void()> sign_in_with_passkey;
        Callback<void(const QString&, int)> verify_code;
    };
    // Public so that C++ can install handlers directly; each window's instance needs its own set.
    Callbacks callbacks;

    Q_INVOKABLE void save_settings() { callbacks.save_settings(); }
    Q_INVOKABLE void cancel_sign_in() { callbacks.cancel_sign_in(); }
    Q_INVOKABLE void cancel_upload() { callbacks.cancel_upload(); }
    Q_INVOKABLE void copy_link(const QString& content_id) { callbacks.copy_link(content_id); }
    Q_INVOKABLE void delete_upload(const QString& content_id) { callbacks.delete_upload(content_id); }
    // Forwards without looking at uploads_has_more or uploads_loading_more.
    Q_INVOKABLE void load_more_uploads() { callbacks.load_more_uploads(); }
    Q_INVOKABLE void open_uploaded_clip() { callbacks.open_uploaded_clip(); }
    Q_INVOKABLE void open_medal_site() { callbacks.open_medal_site(); }
    Q_INVOKABLE void open_upload_dialog() { callbacks.open_upload_dialog(); }
    Q_INVOKABLE void open_link(const QString& content_id) { callbacks.open_link(content_id); }
    Q_INVOKABLE void load_uploads() { callbacks.load_uploads(); }
    // The query travels as an argument; this call neither reads nor writes game_query.
    Q_INVOKABLE void search_games(const QString& query) { callbacks.search_games(query); }
    Q_INVOKABLE void start_sign_in() { callbacks.start_sign_in(); }
    Q_INVOKABLE void sign_in(const QString& login, const QString& password) { callbacks.sign_in(login, password); }
    Q_INVOKABLE void sign_in_with_provider(const QString& provider) { callbacks.sign_in_with_provider(provider); }
    Q_INVOKABLE void sign_out() { callbacks.sign_out(); }
    // Takes no arguments because the form's values, such as upload_title and upload_privacy, are
    // properties of this object.
    Q_INVOKABLE void start_upload() { callbacks.start_upload(); }
    Q_INVOKABLE void reset_uploads() { callbacks.reset_uploads(); }
    Q_INVOKABLE void refresh_uploads() { callbacks.refresh_uploads(); }
    Q_INVOKABLE void sign_in_with_passkey() { callbacks.sign_in_with_passkey(); }
    // Passes on the method given by the caller; mfa_method is not consulted here.
    Q_INVOKABLE void verify_code(const QString& code, int method) { callbacks.verify_code(code, method); }
};

}  // namespace galvony::ui
