#include "medal_ui.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "galvony/medal/categories.h"
#include "galvony/medal/credentials.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/secret_store.h"
#include "medal_auto_upload.h"
#include "row_model.h"

namespace galvony {

using medal::MedalError;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QString qtext(const MedalError& error) { return qtext(medal::medal_error_display(error)); }

const medal::NetEnvironment& env() { return medal_ui_state().context.env; }

void notice(ui::MainWindow& window, const QString& text, int kind) {
    if (const auto& show = medal_ui_state().context.show_notice) {
        show(window, text, kind);
        return;
    }
    auto& props = window.props();
    props.set_notice_text(text);
    props.set_notice_kind(kind);
    props.set_notice_visible(false);
    props.set_notice_visible(true);
}

// One row of MedalState.providers.
struct ProviderRow {
    QString icon;   // SVG path data on a 24-unit grid; empty without a logo
    QString name;   // the provider's key, handed back to the service as it listed it
    QString label;  // the key as a button shows it, on one line
};

// The provider buttons: one row per key, its logo beside it. The window keeps one model and its
// rows are replaced.
void set_providers(ui::MedalState& state, const std::vector<std::string>& keys) {
    auto& kept = medal_ui_state().providers;
    // Only this function makes that model, so the cast holds.
    auto* model = static_cast<RowModel<ProviderRow>*>(kept.data());
    if (!model || model->parent() != &state) {
        model = new RowModel<ProviderRow>({{"icon", [](const ProviderRow& row) { return QVariant(row.icon); }},
                                           {"name", [](const ProviderRow& row) { return QVariant(row.name); }},
                                           {"label", [](const ProviderRow& row) { return QVariant(row.label); }}},
                                          &state);
        kept = model;
    }
    std::vector<ProviderRow> rows;
    for (const auto& key : keys) {
        const std::string_view icon = medal::sign_in_provider_icon(key);
        rows.push_back(
            {QString::fromUtf8(icon.data(), static_cast<qsizetype>(icon.size())), qtext(key), qtext(one_line(key))});
    }
    model->replace_all(std::move(rows));
    state.set_providers(model);
}

// A stored session, or none; an unreadable store counts as none for the callers that say so.
std::optional<medal::MedalSession> stored_session_or_none(SecretStore& secrets = *env().secrets) {
    auto session = medal::cred_load_session(secrets);
    if (!session) return std::nullopt;
    return *session;
}

void release_sign_in_cancel() { medal_ui_state().sign_in_cancel.reset(); }

ServiceCleanups& cleanups() {
    auto* own = medal_ui_state().context.cleanups;
    return own ? *own : service_cleanups();
}

// What a sign-in step's worker carries: the flag that tells it the user has left the step, and the hold
// that a closing program waits for while the step may yet bring a session.
struct StepGuard {
    std::shared_ptr<const ServiceCleanups::Hold> hold;

    // A step the user has left (Cancel, a newer step, a closing program) keeps nothing: a session it got
    // is ended on the service at once, from the worker, and the step ends Cancelled.
    SignInFinished unless_left(SignInFinished finished, const medal::NetEnvironment& net) const {
        if (!finished || !hold->cancel().load()) return finished;
        hold->end_session(net, finished->session);
        return MedalError(MedalError::Cancelled{});
    }
    SignInResult unless_left(SignInResult result, const medal::NetEnvironment& net) const {
        if (auto* finished = std::get_if<SignInFinished>(&result)) return unless_left(std::move(*finished), net);
        return result;
    }
    const std::atomic<bool>& cancel() const { return hold->cancel(); }
};

// The flag of a new step, which Cancel sets from now on. A step that a new one overtakes is stopped
// (`stop_previous`): left running it could still bring a session nobody keeps. A code check only
// follows the step that asked for the code, which has ended.
StepGuard new_sign_in_step(bool stop_previous = true) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto previous = std::exchange(medal_ui_state().sign_in_cancel, flag);
    if (previous && stop_previous) previous->store(true);
    return StepGuard{cleanups().hold(std::move(flag))};
}

// --- continuations --------------------------------------------------------------------------

void second_factor_needed(ui::MainWindow& window, const medal::MfaChallenge& challenge) {
    auto& state = window.medal();
    state.set_busy(false);
    auto allows = [&](medal::MfaFactor::Kind kind) {
        for (const auto& factor : challenge.allowed_factors) {
            if (factor.kind == kind) return true;
        }
        return false;
    };
    const bool totp = allows(medal::MfaFactor::Kind::Totp);
    state.set_totp_allowed(totp);
    state.set_recovery_allowed(allows(medal::MfaFactor::Kind::RecoveryCode));
    state.set_passkey_allowed(allows(medal::MfaFactor::Kind::Passkey));
    state.set_mfa_method(totp ? 0 : 1);
    state.set_state(1);
    medal_ui_state().pending_challenge = challenge;
}

// Success only: failures are each continuation's own.
void signed_in(ui::MainWindow& window, const std::string& account_name) {
    auto& state = window.medal();
    state.set_busy(false);
    medal_ui_state().pending_challenge.reset();
    release_sign_in_cancel();
    state.set_account_name(qtext(account_name));
    state.set_state(3);
    state.set_message(QString());
}

// Ends a session on the service, off the UI thread; its answer changes nothing.
void end_session_on_service(const medal::MedalSession& session) { cleanups().end_session(env(), session); }

// What a result of an attempt the user has left (Cancel, a newer sign-in) does in place of its continuation:
// the session it brings is of no use to anyone and is ended on the service.
void end_session_brought(ui::MainWindow&, const SignInFinished& finished) {
    if (finished) end_session_on_service(finished->session);
}
void end_session_brought_first(ui::MainWindow& window, const SignInResult& result) {
    if (const auto* finished = std::get_if<SignInFinished>(&result)) end_session_brought(window, *finished);
}

// Applies a finished step of the attempt under way. Its session is stored here, on the UI thread, where the
// attempt is known to stand, so no Cancel can come between that and the store. Gives the error that the
// continuation shows, or none when nothing is left to show.
std::optional<MedalError> apply_finished(ui::MainWindow& window, const SignInFinished& finished) {
    if (!finished && finished.error().is<MedalError::Cancelled>()) {
        // Overtaken by a step of the same attempt, which shows its own outcome.
        window.medal().set_busy(false);
        return std::nullopt;
    }
    if (!finished) return finished.error();
    if (auto saved = medal_store_session(finished->session, *env().secrets); !saved) return saved.error();
    signed_in(window, finished->account_name);
    return std::nullopt;
}

// A first step: a challenge leads to the second factor, the rest as apply_finished.
std::optional<MedalError> apply_first_step(ui::MainWindow& window, const SignInResult& result) {
    if (const auto* challenge = std::get_if<medal::MfaChallenge>(&result)) {
        second_factor_needed(window, *challenge);
        return std::nullopt;
    }
    return apply_finished(window, std::get<SignInFinished>(result));
}

void ui_sign_in_done(ui::MainWindow& window, const SignInResult& result) {
    const auto error = apply_first_step(window, result);
    if (!error) return;
    window.medal().set_busy(false);
    window.medal().set_message(qtext(*error));
}

void ui_provider_sign_in_done(ui::MainWindow& window, const SignInResult& result) {
    const auto error = apply_first_step(window, result);
    if (!error || error->is<MedalError::Cancelled>()) return;
    window.medal().set_state(0);
    window.medal().set_message(qtext(*error));
}

void ui_passkey_sign_in_done(ui::MainWindow& window, const SignInFinished& finished) {
    const auto error = apply_finished(window, finished);
    if (!error || error->is<MedalError::Cancelled>()) return;
    window.medal().set_state(1);
    window.medal().set_message(qtext(*error));
}

void ui_verify_done(ui::MainWindow& window, const SignInFinished& finished) {
    const auto error = apply_finished(window, finished);
    if (!error) return;
    if (error->is<MedalError::ChallengeExpired>()) {
        medal_cancel_sign_in(window);
        window.medal().set_message(QStringLiteral("Sign-in expired, try again"));
        return;
    }
    window.medal().set_busy(false);
    window.medal().set_message(qtext(*error));
}

// The account read for the stored session at start-up; it comes only while that session is still the stored
// one. The user may have signed out, or in as someone else, while it was under way, and an answer for a
// session gone says nothing about the current one, a refusal included.
void ui_account_loaded(ui::MainWindow& window, const medal::MedalResult<medal::MedalUser>& user) {
    if (user) {
        window.medal().set_account_name(qtext(medal_account_name(*user)));
    } else if (user.error().is<MedalError::NotSignedIn>()) {
        medal_reset_session(window);
    }
}

void ui_providers_loaded(ui::MainWindow& window, const medal::MedalResult<std::vector<std::string>>& keys) {
    if (keys && !keys->empty()) {
        set_providers(window.medal(), *keys);
    } else if (!window.medal().providers() || window.medal().providers()->rowCount() == 0) {
        // The service could not say: the providers we know of keep the sign-in by another account
        // open. Nothing was shown before them, so nothing moves to another provider.
        set_providers(window.medal(), medal::default_sign_in_providers());
    }
}

// --- handlers -------------------------------------------------------------------------------

void start_sign_in(ui::MainWindow& window) {
    auto& record = medal_ui_state();
    if (record.started) return;
    record.started = true;
    const WeakWindow weak(window);
    auto& state = window.medal();
    auto session = medal::cred_load_session(*env().secrets);
    if (!session) {
        state.set_state(0);
        state.set_message(qtext(session.error()));
    } else if (!*session) {
        state.set_state(0);
    } else {
        state.set_state(3);
        (void)medal_thread_post<medal::MedalResult<medal::MedalUser>>(
            k_medal_thread, weak, MedalAccount{**session},
            [env = env(), session = **session] { return medal_profile_run(env, session); }, ui_account_loaded);
    }
    // No buttons until the service's list comes: any shown before would move under the pointer as
    // it came, in the service's order.
    set_providers(state, {});
    // The service's list, the same for every account and every showing.
    (void)medal_thread_post<medal::MedalResult<std::vector<std::string>>>(
        k_medal_thread, weak, Always{}, [env = env()] { return medal_auth_providers_run(env); }, ui_providers_loaded);
}

// A step whose thread never started ends here, as a failed one would: busy no more, and why.
void sign_in_not_started(ui::MainWindow& window, ErrorReport error) {
    window.medal().set_busy(false);
    window.medal().set_message(qtext(std::move(error).context("cannot start the sign-in thread").text()));
}

void sign_in(ui::MainWindow& window, const QString& login, const QString& password) {
    auto& state = window.medal();
    state.set_busy(true);
    state.set_message(QString());
    auto started = medal_thread_post<SignInResult>(
        k_medal_thread, WeakWindow(window), medal_ui_state().sign_in_attempt.start(),
        [env = env(), login = login.toStdString(), password = password.toStdString(),
         step = new_sign_in_step()]() mutable {
            auto result = medal_sign_in_run(env, login, password, step.cancel());
            wipe_secret(password);
            return step.unless_left(std::move(result), env);
        },
        ui_sign_in_done, end_session_brought_first);
    if (!started) sign_in_not_started(window, started.error());
}

void sign_in_with_provider(ui::MainWindow& window, const QString& provider) {
    auto step = new_sign_in_step();
    auto& state = window.medal();
    state.set_message(QString());
    state.set_state(2);
    (void)medal_thread_post<SignInResult>(
        k_medal_thread, WeakWindow(window), medal_ui_state().sign_in_attempt.start(),
        [env = env(), provider = provider.toStdString(), step = std::move(step)] {
            return step.unless_left(medal_provider_sign_in_run(env, provider, step.cancel()), env);
        },
        ui_provider_sign_in_done, end_session_brought_first);
}

void sign_in_with_passkey(ui::MainWindow& window) {
    const auto& pending = medal_ui_state().pending_challenge;
    if (!pending) return;
    auto challenge = *pending;
    auto step = new_sign_in_step();
    auto& state = window.medal();
    state.set_message(QString());
    state.set_state(2);
    // A step of the attempt that asked for the second factor.
    (void)medal_thread_post<SignInFinished>(
        k_medal_thread, WeakWindow(window), medal_ui_state().sign_in_attempt.get(),
        [env = env(), challenge = std::move(challenge), step = std::move(step)] {
            return step.unless_left(medal_passkey_run(env, challenge, step.cancel()), env);
        },
        ui_passkey_sign_in_done, end_session_brought);
}

void verify_code(ui::MainWindow& window, const QString& code, int method) {
    const auto& pending = medal_ui_state().pending_challenge;
    if (!pending) return;
    auto challenge = *pending;
    auto& state = window.medal();
    state.set_busy(true);
    state.set_message(QString());
    const auto factor = method == 1 ? medal::MfaFactor::recovery_code() : medal::MfaFactor::totp();
    auto started = medal_thread_post<SignInFinished>(
        k_medal_thread, WeakWindow(window), medal_ui_state().sign_in_attempt.get(),
        [env = env(), challenge = std::move(challenge), factor, code = code.toStdString(),
         step = new_sign_in_step(false)] {
            return step.unless_left(medal_verify_code_run(env, challenge, factor, code, step.cancel()), env);
        },
        ui_verify_done, end_session_brought);
    if (!started) sign_in_not_started(window, started.error());
}

void sign_out(ui::MainWindow& window) {
    const auto session = stored_session_or_none();
    medal_reset_session(window);
    window.medal().set_message(QString());
    // The user is signed out here already. An automatic upload of the account is stopped, and the session
    // ends once the clip it half made is deleted with it.
    if (session) end_session_on_service(*session);
}

void save_settings(ui::MainWindow& window) {
    if (const auto& save = medal_ui_state().context.save_settings) save(window);
}

void count_auto_upload(ui::MainWindow& window, int change) {
    auto& state = window.medal();
    state.set_auto_uploads_running(std::max(0, state.auto_uploads_running() + change));
}

// Runs on any thread: everything it needs was copied on the UI thread.
void start_auto_upload(const WeakWindow& weak, const medal::NetEnvironment& env, const UploadMedia& media,
                       const std::function<Result<std::filesystem::path>()>& temp_path, ServiceCleanups* cleanups,
                       const std::filesystem::path& clip, const std::optional<std::string>& title,
                       const Placement& placement) {
    // Counted on the UI thread before its end can be, as continuations run in posting order. Its notice tells
    // of the user's own save, which nothing leaves; the account it went out with is checked where it matters.
    invoke_on_ui_thread(weak, [](ui::MainWindow& window) { count_auto_upload(window, +1); });
    // The clip is the account's that is signed in now, as it is saved: it waits its turn bound to it.
    const std::uint64_t saved_at = medal_session_changes();
    auto started = start_medal_thread(k_auto_upload_thread, [=] {
        UploadOutcome outcome = auto_upload_locked(env, media, clip, title, placement, temp_path, cleanups, saved_at);
        invoke_on_ui_thread(weak, [outcome = std::move(outcome)](ui::MainWindow& window) {
            count_auto_upload(window, -1);
            ui_auto_upload_done(window, outcome);
        });
    });
    if (!started) {
        invoke_on_ui_thread(weak, [](ui::MainWindow& window) { count_auto_upload(window, -1); });
        std::fprintf(stderr, "galvony: automatic upload not started: %s\n", started.error().text().c_str());
    }
}

}  // namespace

MedalUiState& medal_ui_state() {
    static MedalUiState state;
    return state;
}

void medal_ui_init(ui::MainWindow& window, const Settings& settings, MedalUiContext context) {
    medal_ui_state().context = std::move(context);
    auto& state = window.medal();
    state.set_auto_upload(settings.medal_auto_upload);
    if (auto session = medal::cred_load_session(*env().secrets); session && *session) state.set_state(3);

    const WeakWindow weak(window);
    auto& callbacks = state.callbacks;
    // The upload dialog's handlers (open_upload_dialog, start_upload, cancel_upload,
    // open_uploaded_clip, open_medal_site, search_games) belong to the dialog's bridge.
    callbacks.start_sign_in.install(weak_ui_closure(weak, start_sign_in));
    callbacks.sign_in_with_passkey.install(weak_ui_closure(weak, sign_in_with_passkey));
    callbacks.sign_in_with_provider.install(weak_ui_text_closure(weak, sign_in_with_provider));
    callbacks.cancel_sign_in.install(weak_ui_closure(weak, medal_cancel_sign_in));
    callbacks.sign_out.install(weak_ui_closure(weak, sign_out));
    callbacks.save_settings.install(weak_ui_closure(weak, save_settings));
    callbacks.sign_in.install(weak_ui_handler(weak, sign_in));
    callbacks.verify_code.install(weak_ui_handler(weak, verify_code));
}

void medal_reset_session(ui::MainWindow& window) {
    auto& record = medal_ui_state();
    (void)medal_forget_session(*env().secrets);
    if (record.context.reset_uploads) {
        record.context.reset_uploads(window);
    } else {
        window.medal().callbacks.reset_uploads();
    }
    auto& state = window.medal();
    state.set_state(0);
    state.set_account_name(QString());
    state.set_busy(false);
    // "Delete from Medal?" asked for the account that is gone.
    window.props().set_delete_upload_id(QString());
    record.pending_challenge.reset();
    record.started = true;
}

bool medal_session_is_stored(const std::optional<medal::MedalSession>& session) {
    return MedalAccount{session}.current();
}

bool MedalAccount::current() const { return stored_session_or_none(secrets ? *secrets : *env().secrets) == session; }

void medal_list_upload(ui::MainWindow& window, const UploadOutcome::Uploaded& upload) {
    const auto& uploaded = medal_ui_state().context.uploaded;
    if (uploaded && medal_session_is_stored(upload.sent_with)) uploaded(window, upload.content);
}

void medal_cancel_sign_in(ui::MainWindow& window) {
    auto& record = medal_ui_state();
    record.sign_in_attempt.end();
    if (auto flag = std::exchange(record.sign_in_cancel, nullptr)) flag->store(true);
    record.pending_challenge.reset();
    auto& state = window.medal();
    state.set_busy(false);
    state.set_message(QString());
    state.set_state(0);
}

std::function<void(const std::filesystem::path&, const std::optional<std::string>&, const Placement&)> auto_upload_hook(
    ui::MainWindow& window) {
    const auto& context = medal_ui_state().context;
    // A sign-out stops the run of its account there, before the account's session ends.
    return [weak = WeakWindow(window), env = context.env, media = context.media, temp_path = context.temp_path,
            service = &cleanups()](const std::filesystem::path& clip, const std::optional<std::string>& title,
                                   const Placement& placement) {
        start_auto_upload(weak, env, media, temp_path, service, clip, title, placement);
    };
}

Result<void> medal_export_upload_start(ui::MainWindow& window, ExportUploadJob job,
                                       std::shared_ptr<std::atomic<bool>> cancel, UploadProgressPost on_progress,
                                       UploadDonePost on_done) {
    const WeakWindow weak(window);
    const auto& context = medal_ui_state().context;
    // The upload is the user's own act, which only quitting leaves: a closing program stops it as a Cancel
    // would, and waits within its grace for the clip it half made on the service to be deleted.
    auto held = context.cleanups ? context.cleanups->hold(cancel) : nullptr;
    return context.start_thread(k_medal_thread, [weak, env = context.env, media = context.media,
                                                 temp_path = context.temp_path, cleanups = context.cleanups,
                                                 job = std::move(job), cancel = std::move(cancel),
                                                 held = std::move(held), on_progress = std::move(on_progress),
                                                 on_done = std::move(on_done)]() mutable {
        // What it reports cannot be left: the dialog stays uploading until the outcome comes (its scrim, its
        // footer and hiding the window leave that state alone), and quitting is heard through the hold.
        medal::UploadProgressContext progress;
        progress.post = [&weak, &on_progress](std::uint32_t percent, medal::UploadStage stage) {
            if (!on_progress) return;
            invoke_on_ui_thread(weak, [on_progress, percent, stage](ui::MainWindow& target) {
                on_progress(target, percent, stage == medal::UploadStage::uploading);
            });
        };
        std::optional<UnfinishedUpload> unfinished;
        UploadOutcome outcome =
            medal_export_upload_run(env, media, job, progress, *cancel, temp_path, cleanups ? &unfinished : nullptr);
        invoke_on_ui_thread(weak, [on_done, outcome = std::move(outcome)](ui::MainWindow& target) {
            if (on_done) on_done(target, outcome);
        });
        // Whether or not the window is still there to hear it, the half-made clip must go.
        if (unfinished) cleanups->start(std::move(*unfinished));
        held.reset();
    });
}

void ui_auto_upload_done(ui::MainWindow& window, const UploadOutcome& outcome) {
    const QString failed = QStringLiteral("Medal upload failed: ");
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, UploadOutcome::Failed>) {
                // Failed before any account was read (the store could not be): it tells of the user's save,
                // whoever is stored by now, and the store is not asked again.
                if (value.sent_with && !medal_session_is_stored(value.sent_with)) return;
            } else if constexpr (!std::is_same_v<V, UploadOutcome::Cancelled>) {
                // The account has changed since the run read it: its outcome is none of the next account's.
                if (!medal_session_is_stored(value.sent_with)) return;
            }
            if constexpr (std::is_same_v<V, UploadOutcome::Uploaded>) {
                medal_list_upload(window, value);
                notice(window, QStringLiteral("Uploaded to Medal"), 0);
            } else if constexpr (std::is_same_v<V, UploadOutcome::NotSignedIn>) {
                medal_reset_session(window);
                notice(window, failed + QStringLiteral("Not signed in"), 2);
            } else if constexpr (std::is_same_v<V, UploadOutcome::Failed>) {
                notice(window, failed + qtext(value.message), 2);
            }
        },
        outcome.value);
}

}  // namespace galvony
