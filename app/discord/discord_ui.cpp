/*
 * Turns the Discord buttons of the settings page into work on the shared state, and shows the
 * result. Connect starts a sign-in on its own thread, whose outcome comes back through the post
 * function to the UI thread; disconnect signs out directly. What is shown is worked out afresh
 * from the token store and the voice log after each of these steps.
 */
#include "discord_ui.h"

#include <utility>

#include "discord_auth.h"
#include "discord_thread.h"
#include "galvony/platform/thread_name.h"

namespace galvony {

const DiscordEnvironment& discord_environment() {
    static const DiscordEnvironment env;
    return env;
}

// Leaves the message alone, so an error set just before stays visible. With a token stored but no
// name known yet, the detail is empty.
void discord_ui_refresh(DiscordStateView& view, DiscordShared& shared, const DiscordEnvironment& env) {
    if (!discord_token_load(env)) {
        view.set_state(0);
        return;
    }
    std::string name;
    {
        std::lock_guard lock(shared.log_mutex);
        // Copied under the lock so that the view is called without it.
        name = shared.log.user_name.value_or(std::string());
    }
    view.set_state(2);
    view.set_status_detail(name);
}

void ui_discord_connected(DiscordStateView& view, const Result<void>& outcome, DiscordShared& shared,
                          const DiscordEnvironment& env) {
    if (!outcome) {
        view.set_message(outcome.error().text());
    }
    discord_ui_refresh(view, shared, env);
}

DiscordHandlers discord_handlers(DiscordUiPost post, std::function<void()> save_settings, DiscordShared& shared,
                                 const DiscordEnvironment& env) {
    DiscordHandlers handlers;
    handlers.save_settings = [save_settings = std::move(save_settings)](DiscordStateView&) {
        // An empty std::function would throw when called.
        if (save_settings) {
            save_settings();
        }
    };
    handlers.connect = [post = std::move(post), &shared, &env](DiscordStateView& view) {
        // Discord would only refuse the handshake of an unknown application: say why at once.
        if (!env.app.registered()) {
            view.set_message(std::string(k_discord_not_set_up));
            discord_ui_refresh(view, shared, env);
            return;
        }
        view.set_message("");
        view.set_state(1);
        // Captures no view, since the window may be gone when the sign-in ends; the post function
        // supplies one if it still exists. post is copied because Connect can be pressed again.
        auto report = [post, &shared, &env](Result<void> outcome) {
            post([outcome = std::move(outcome), &shared, &env](DiscordStateView& target) {
                ui_discord_connected(target, outcome, shared, env);
            });
        };
        auto started =
            start_detached_thread({}, [report, &shared, &env] { discord_sign_in_thread(shared, env, report); });
        // Without a thread no report will ever come, so the failure is shown here; otherwise the
        // page would stay in state 1.
        if (!started) {
            ui_discord_connected(view, ErrorReport(started.error().message()).context("the sign-in could not start"),
                                 shared, env);
        }
    };
    handlers.disconnect = [&shared, &env](DiscordStateView& view) {
        discord_sign_out(shared, env);
        discord_ui_refresh(view, shared, env);
    };
    handlers.refresh_status = [&shared, &env](DiscordStateView& view) {
        // During a sign-in a refresh would replace the waiting state with 0 or 2 before the
        // outcome is known.
        if (view.state() != 1) {
            discord_ui_refresh(view, shared, env);
        }
    };
    return handlers;
}

DiscordHandlers discord_start(DiscordStateView& view, bool add_clips, DiscordUiPost post,
                              std::function<void()> save_settings, DiscordShared& shared,
                              const DiscordEnvironment& env) {
    // Without the thread the program still records; Discord stays unfollowed.
    static_cast<void>(start_detached_thread("galvony-discord", [&shared, &env] { discord_rpc_loop(shared, env); }));
    view.set_add_clips(add_clips);
    discord_ui_refresh(view, shared, env);
    return discord_handlers(std::move(post), std::move(save_settings), shared, env);
}

}  // namespace galvony
