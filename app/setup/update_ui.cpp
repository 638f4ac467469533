/*
 * Connects the window's update state to the work of checking for, downloading and installing a new
 * version. A handler or the launch check marks the state busy on the UI thread and hands a copy of
 * the environment to a worker; the worker's result is posted back to the UI thread, which alone
 * changes the window and the shared updater. An install uses the offer that an earlier check
 * stored, so it does nothing until a check has found one. The busy flag keeps checks and installs
 * from overlapping.
 */
#include "update_ui.h"

#include <functional>
#include <memory>

#include "app_info.h"
#include "galvony/platform/thread_name.h"
#include "ui_thread.h"
#include "update_watch.h"

namespace galvony {
namespace {

// The updater's UI-thread side: its environment and the offer of the last check that found a
// newer version. Only the UI thread touches it; workers get copies.
struct UpdaterUi {
    UpdaterEnvironment env;
    UpdateUiHooks hooks;
    // Set when a check finds a newer version and not cleared by a later check that fails or finds
    // none, so the earlier offer can still be installed.
    std::optional<update::Manifest> pending_manifest;
};
using SharedUpdater = std::shared_ptr<UpdaterUi>;

QString error_text(const ErrorReport& error) { return QString::fromStdString(error.text()); }

// Runs `work` on a "galvony-update" thread, or says why there is none.
Result<void> start_worker(const UpdaterUi& updater, std::function<void()> work) {
    // A hook replaces the detached thread entirely, and its own error is passed on unchanged.
    if (updater.hooks.start_thread) return updater.hooks.start_thread(std::move(work));
    auto started = start_detached_thread("galvony-update", std::move(work));
    if (!started) return ErrorReport::from_errno(started.error().value());
    return {};
}

ErrorReport not_started(ErrorReport error) { return std::move(error).context("cannot start the update thread"); }

// Ends a check, whether a worker ran or could not be started. An automatic check drops failures
// and "up to date" silently; a check the user asked for reports both in the status line.
void ui_update_check_result(ui::MainWindow& window, UpdaterUi& updater,
                            const Result<std::optional<update::Manifest>>& result, bool automatic) {
    ui::UpdateState& state = window.update();
    state.set_busy(false);
    if (!result) {
        if (!automatic) state.set_status(error_text(result.error()));
        return;
    }
    if (!result->has_value()) {
        if (!automatic) state.set_status(QStringLiteral("Up to date"));
        return;
    }
    const update::Manifest& offer = **result;
    state.set_new_version(QString::fromStdString(offer.version));
    // The automatic check leaves the status line alone: it may say why the last update was undone.
    if (automatic) {
        state.set_update_available(true);
    } else {
        state.set_status(QString());
    }
    updater.pending_manifest = offer;
}

void ui_update_install_result(ui::MainWindow& window, UpdaterUi& updater, const Result<void>& result) {
    if (!result) {
        // The offer stays stored, so with busy cleared the same install can be tried again.
        window.update().set_busy(false);
        window.update().set_status(error_text(result.error()));
        return;
    }
    // The new copy waits for this process to end; busy stays set while it does.
    if (updater.hooks.quit) {
        updater.hooks.quit();
    } else {
        ui_quit();
    }
}

void update_check_start(ui::MainWindow& window, const SharedUpdater& updater, bool automatic) {
    ui::UpdateState& state = window.update();
    // A click during the launch check is dropped, and that check stays automatic: if it fails, the
    // user sees no message.
    if (state.busy()) return;
    state.set_busy(true);
    if (!automatic) state.set_status(QStringLiteral("Checking…"));
    const WeakWindow weak(window);
    // The environment is copied here, on the UI thread. The worker only carries the shared pointer
    // along, which keeps the updater alive until the result is handled.
    auto started = start_worker(*updater, [weak, updater, env = updater->env, automatic] {
        auto result = update_check_run(env);
        invoke_on_ui_thread(weak, [updater, result = std::move(result), automatic](ui::MainWindow& target) {
            ui_update_check_result(target, *updater, result, automatic);
        });
    });
    // Without a worker the check ends here, as a failed one would: busy no more.
    if (!started) ui_update_check_result(window, *updater, not_started(started.error()), automatic);
}

void update_install_start(ui::MainWindow& window, const SharedUpdater& updater) {
    if (!updater->pending_manifest) return;
    // Copied because the worker needs a manifest of its own: the stored one belongs to the UI
    // thread.
    update::Manifest manifest = *updater->pending_manifest;
    ui::UpdateState& state = window.update();
    if (state.busy()) return;
    state.set_busy(true);
    state.set_status(QStringLiteral("Downloading…"));
    state.set_update_available(true);
    const WeakWindow weak(window);
    auto started = start_worker(*updater, [weak, updater, env = updater->env, manifest = std::move(manifest)] {
        auto result = update_download_run(manifest, env);
        invoke_on_ui_thread(weak, [updater, result = std::move(result)](ui::MainWindow& target) {
            ui_update_install_result(target, *updater, result);
        });
    });
    if (!started) ui_update_install_result(window, *updater, not_started(started.error()));
}

void apply_start_with_windows(ui::MainWindow& window, const UpdaterUi& updater) {
    ui::UpdateState& state = window.update();
    // The state already holds the wanted value when this runs; a failure only adds a status text,
    // and the switch is then read back below.
    if (auto applied = set_autostart(state.start_with_windows(), updater.env.setup); !applied) {
        state.set_status(error_text(applied.error()));
    }
    // The switch shows what is really there, whatever was asked.
    state.set_start_with_windows(autostart_exists(updater.env.setup));
}

}  // namespace

void update_ui_init(ui::MainWindow& window, const Settings& settings, UpdaterEnvironment env, UpdateUiHooks hooks) {
    // The handlers installed below share this object, so it outlives this call. From here on the
    // environment must be read through it, since the parameters have been moved from.
    auto updater = std::make_shared<UpdaterUi>(UpdaterUi{std::move(env), std::move(hooks), std::nullopt});
    ui::UpdateState& state = window.update();
    const bool installed = is_installed_copy(updater->env.setup);
    state.set_version(QString::fromUtf8(app_version()));
    state.set_installed(installed);
    state.set_check_on_launch(settings.check_updates);
    state.set_start_with_windows(autostart_exists(updater->env.setup));
    if (auto folder = installed ? install_folder(updater->env.setup) : std::nullopt) {
        // Taking the note also deletes it, so the reason for an undone update is shown at one
        // start only.
        if (auto undone = take_update_undone_note(installed_program(*folder))) {
            state.set_status(QString::fromStdString(*undone));
        }
    }

    const WeakWindow weak(window);
    state.callbacks.check_for_updates.install(
        weak_ui_handler(weak, [updater](ui::MainWindow& target) { update_check_start(target, updater, false); }));
    state.callbacks.install_update.install(
        weak_ui_handler(weak, [updater](ui::MainWindow& target) { update_install_start(target, updater); }));
    state.callbacks.dismiss.install(
        weak_ui_handler(weak, [](ui::MainWindow& target) { target.update().set_update_available(false); }));
    state.callbacks.save_settings.install(weak_ui_handler(weak, [updater](ui::MainWindow& target) {
        if (updater->hooks.save_settings) updater->hooks.save_settings(target);
    }));
    state.callbacks.set_start_with_windows.install(
        weak_ui_handler(weak, [updater](ui::MainWindow& target) { apply_start_with_windows(target, *updater); }));

    // Started last, once the state is filled in: if no worker starts, the result is handled before
    // this call returns.
    if (installed && settings.check_updates) update_check_start(window, updater, true);
}

}  // namespace galvony
