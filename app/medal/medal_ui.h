#pragma once

// The Medal account on the main window: MedalState's sign-in handlers, the UI thread's record of a
// sign-in in progress, the continuations that show the workers' results, and the automatic upload's
// start and outcome.

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errand.h"
#include "galvony/medal/content.h"
#include "galvony/medal/net_env.h"
#include "galvony/medal/signin.h"
#include "main_window.h"
#include "medal_export_upload.h"
#include "medal_threads.h"
#include "service_cleanups.h"
#include "settings.h"
#include "ui_thread.h"

namespace galvony {

// What the Medal side of the window reaches outside itself. The defaults are the program's, except
// where a hook is empty (its comment says what happens then).
struct MedalUiContext {
    medal::NetEnvironment env;
    // The clip editor's export, for the automatic upload.
    UploadMedia media;
    std::function<Result<std::filesystem::path>()> temp_path = [] { return upload_temp_path(); };
    // MedalState.save_settings: every setting from the window into the settings file, errors unshown.
    std::function<void(ui::MainWindow&)> save_settings;
    // A notice for the user. Empty: shown at once by the window's notice properties.
    std::function<void(ui::MainWindow&, const QString& text, int kind)> show_notice;
    // Empties the uploads list. Empty: MedalState.reset_uploads is raised.
    std::function<void(ui::MainWindow&)> reset_uploads;
    // An upload made here: the uploads list shows it and loads again after a while.
    std::function<void(ui::MainWindow&, const medal::MedalContent&)> uploaded;
    // Starts every worker of the Medal UI: the environment above must outlive them. Tests count them
    // or make them fail.
    MedalThreadStarter start_thread = start_medal_thread;
    // Puts away what the user left on the service: what a failed upload of the dialog made there, after
    // its outcome is shown, the sessions of sign-ins the user left, and a signed-out account's automatic
    // upload with what it half made. None: the program's own.
    ServiceCleanups* cleanups = &service_cleanups();
};

// The UI thread's Medal record; touched on the UI thread only.
struct MedalUiState {
    MedalUiContext context;
    // The second factor the last first step asked for, until the attempt ends.
    std::optional<medal::MfaChallenge> pending_challenge;
    // The sign-in under way, from its first step to its end; a Cancel or a newer sign-in ends it, and what its
    // steps bring back then changes nothing.
    CurrentErrand sign_in_attempt;
    // Shared with the running sign-in step: its browser wait and its account read stop when it is set.
    std::shared_ptr<std::atomic<bool>> sign_in_cancel;
    // Shared with the running manual upload.
    std::shared_ptr<std::atomic<bool>> upload_cancel;
    // Longest selection the upload dialog may send, in seconds; 0 while unknown.
    double upload_length_limit = 0;
    // The upload dialog's opening, from "Upload to Medal" until the dialog closes, and the game search of its
    // form; what their requests bring back acts only while they stand.
    CurrentErrand upload_opening;
    CurrentErrand game_search;
    // The provider list and the stored account have been asked for once.
    bool started = false;
    // The rows of MedalState.providers; owned by that MedalState.
    QPointer<QAbstractListModel> providers;
};

MedalUiState& medal_ui_state();

// Start-up, on the UI thread once the window exists: the automatic-upload switch from the settings,
// the signed-in state from the stored session, and the sign-in handlers of MedalState.
void medal_ui_init(ui::MainWindow& window, const Settings& settings, MedalUiContext context = {});

// The local sign-out, also for every NotSignedIn answer: the stored session goes, the uploads list
// empties and the section shows the sign-in form.
void medal_reset_session(ui::MainWindow& window);

// Whether `session` (none: no session) is the one stored now; an unreadable store holds none. The answer
// to a request sent with a session that is no longer stored says nothing of the current account: the user
// has signed out, or in as someone else, since.
bool medal_session_is_stored(const std::optional<medal::MedalSession>& session);

// The account a request went out with (none: no session): it stands while that session is the stored one.
struct MedalAccount {
    std::optional<medal::MedalSession> session;
    // Where the session is kept; none: the store medal_ui_init was given.
    SecretStore* secrets = nullptr;
    bool current() const;
};

// Shows a finished upload in the uploads list, unless the user has signed out or changed accounts since it
// went out: the list is the current account's, and the clip is not theirs.
void medal_list_upload(ui::MainWindow& window, const UploadOutcome::Uploaded& upload);

// Abandons the sign-in under way: a browser wait and an account read stop, and a result that still
// comes is dropped; a session it brings is never stored and is ended on the service at once.
void medal_cancel_sign_in(ui::MainWindow& window);

// The save flow's automatic upload for this window: starts "galvony-auto-upload" for the clip; the
// outcome comes back as a notice. Call on the UI thread; the function it gives runs on any thread.
std::function<void(const std::filesystem::path& clip, const std::optional<std::string>& title,
                   const Placement& overlay)>
auto_upload_hook(ui::MainWindow& window);

// Runs `work` on a thread with that name and hands its result to `continuation` on the UI thread
// while the window exists and what it was asked for stands; otherwise to `left`, when given, which puts
// away what the result holds. An error when no thread could be started. The thread comes from the
// context's starter.
template <class Result, AskedFor Asked, class Work, class Continuation>
galvony::Result<void> medal_thread_post(std::string_view name, const WeakWindow& weak, Asked asked, Work work,
                                        Continuation continuation,
                                        std::function<void(ui::MainWindow&, const Result&)> left = {}) {
    return medal_ui_state().context.start_thread(name, [weak, asked = std::move(asked), work = std::move(work),
                                                        continuation = std::move(continuation),
                                                        left = std::move(left)]() mutable {
        auto result = std::make_shared<const Result>(work());
        std::function<void(ui::MainWindow&)> put_away;
        if (left) put_away = [result, left = std::move(left)](ui::MainWindow& window) { left(window, *result); };
        invoke_on_ui_thread(
            weak, std::move(asked),
            [result, continuation = std::move(continuation)](ui::MainWindow& window) { continuation(window, *result); },
            std::move(put_away));
    });
}

// The upload dialog's export-then-upload on "galvony-medal", with the environment, the export and
// the temporary folder of medal_ui_init. Each progress report (whole percent; uploading or still
// exporting) and the outcome reach the window on the UI thread; the upload stops when `cancel` is set,
// by the user or by a closing program. A clip that a failed upload left on the service is deleted only
// once the outcome is on its way; a closing program waits within its grace for that.
using UploadProgressPost = std::function<void(ui::MainWindow&, std::uint32_t percent, bool uploading)>;
using UploadDonePost = std::function<void(ui::MainWindow&, const UploadOutcome&)>;
Result<void> medal_export_upload_start(ui::MainWindow& window, ExportUploadJob job,
                                       std::shared_ptr<std::atomic<bool>> cancel, UploadProgressPost on_progress,
                                       UploadDonePost on_done);

// What the window shows when an automatic upload ends: nothing for a run of an account that is no
// longer the stored one; a failure that came before any account was read, whoever is stored by now.
void ui_auto_upload_done(ui::MainWindow& window, const UploadOutcome& outcome);

}  // namespace galvony
