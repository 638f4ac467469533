#pragma once

// The Discord integration on the main window: DiscordState as the integration's view, and the
// handlers of its four callbacks.

#include <functional>

#include "discord_ui.h"
#include "main_window.h"

namespace galvony {

// The window's DiscordState as the integration writes it; used on the UI thread only.
class DiscordStateAdaptor final : public DiscordStateView {
public:
    explicit DiscordStateAdaptor(ui::DiscordState& state) : state_(state) {}
    int state() const override;
    void set_state(int state) override;
    void set_message(const std::string& text) override;
    void set_status_detail(const std::string& text) override;
    void set_add_clips(bool on) override;

private:
    ui::DiscordState& state_;
};

// Installs the handlers on DiscordState's callbacks; results of sign-ins reach the window through
// the UI thread's hand-over. `save_settings` reads every setting from the window and writes the
// settings file.
void discord_install_handlers(ui::MainWindow& window, std::function<void()> save_settings,
                              DiscordShared& shared = discord_shared(),
                              const DiscordEnvironment& env = discord_environment());

// Start-up, on the UI thread once the window exists: starts "galvony-discord", shows the setting
// and the connection, and installs the handlers.
void discord_start(ui::MainWindow& window, bool add_clips, std::function<void()> save_settings,
                   DiscordShared& shared = discord_shared(), const DiscordEnvironment& env = discord_environment());

}  // namespace galvony
