/*
 * Connects the Discord integration to the main window. The adaptor passes DiscordStateView calls
 * on to ui::DiscordState, turning std::string text into QString. Work arrives either as a function
 * handed to the poster or from one of the four callbacks; both routes go through a WeakWindow and
 * build a fresh adaptor for the window they are given.
 */
#include "discord_window.h"

#include <QString>
#include <utility>

#include "ui_thread.h"

namespace galvony {
namespace {

DiscordUiPost window_post(const WeakWindow& weak) {
    // `view` is a local of the inner lambda, so `work` must be done with the reference by the time
    // it returns.
    return [weak](std::function<void(DiscordStateView&)> work) {
        invoke_on_ui_thread<ui::MainWindow>(weak, [work = std::move(work)](ui::MainWindow& window) {
            DiscordStateAdaptor view(window.discord());
            work(view);
        });
    };
}

void install(ui::MainWindow& window, const DiscordHandlers& handlers) {
    const WeakWindow weak(window);
    // Handlers are taken by value, so `handlers` may be a temporary, as it is in both callers.
    auto on_window = [weak](std::function<void(DiscordStateView&)> handler) {
        return weak_ui_handler(weak, [handler = std::move(handler)](ui::MainWindow& target) {
            DiscordStateAdaptor view(target.discord());
            handler(view);
        });
    };
    auto& callbacks = window.discord().callbacks;
    callbacks.save_settings.install(on_window(handlers.save_settings));
    callbacks.connect.install(on_window(handlers.connect));
    callbacks.disconnect.install(on_window(handlers.disconnect));
    callbacks.refresh_status.install(on_window(handlers.refresh_status));
}

}  // namespace

int DiscordStateAdaptor::state() const { return state_.state(); }
void DiscordStateAdaptor::set_state(int state) { state_.set_state(state); }
void DiscordStateAdaptor::set_message(const std::string& text) { state_.set_message(QString::fromStdString(text)); }
void DiscordStateAdaptor::set_status_detail(const std::string& text) {
    state_.set_status_detail(QString::fromStdString(text));
}
void DiscordStateAdaptor::set_add_clips(bool on) { state_.set_add_clips(on); }

void discord_install_handlers(ui::MainWindow& window, std::function<void()> save_settings, DiscordShared& shared,
                              const DiscordEnvironment& env) {
    install(window, discord_handlers(window_post(WeakWindow(window)), std::move(save_settings), shared, env));
}

void discord_start(ui::MainWindow& window, bool add_clips, std::function<void()> save_settings, DiscordShared& shared,
                   const DiscordEnvironment& env) {
    DiscordStateAdaptor view(window.discord());
    // The inner call is an argument, so it has returned before the first callback is installed.
    install(window,
            discord_start(view, add_clips, window_post(WeakWindow(window)), std::move(save_settings), shared, env));
}

}  // namespace galvony
