#pragma once

// What the Discord integration shows on the settings page and does for its buttons. The UI bridge
// gives it the window's Discord state as a DiscordStateView and installs the handlers it returns.

#include <functional>
#include <string>
#include <string_view>

#include "discord_env.h"
#include "discord_voice.h"
#include "galvony/platform/error.h"

namespace galvony {

// The window's DiscordState, used on the UI thread only.
class DiscordStateView {
public:
    virtual ~DiscordStateView() = default;
    // 0 not connected, 1 waiting for approval in Discord, 2 a token is stored.
    virtual int state() const = 0;
    virtual void set_state(int state) = 0;
    virtual void set_message(const std::string& text) = 0;
    virtual void set_status_detail(const std::string& text) = 0;
    virtual void set_add_clips(bool on) = 0;
};

// Hands a continuation to the UI thread, where it runs with the window's Discord state while the
// window exists; dropped otherwise. Callable from any thread.
using DiscordUiPost = std::function<void(std::function<void(DiscordStateView&)>)>;

// The handlers of DiscordState's four callbacks; each runs on the UI thread with the view.
struct DiscordHandlers {
    std::function<void(DiscordStateView&)> save_settings;
    std::function<void(DiscordStateView&)> connect;
    std::function<void(DiscordStateView&)> disconnect;
    std::function<void(DiscordStateView&)> refresh_status;
};

// What Connect shows at once in a build without a registered Discord application.
inline constexpr std::string_view k_discord_not_set_up = "Discord sign-in is not set up in this build";

// The process's environment: the real sockets, servers, keyring and clock.
const DiscordEnvironment& discord_environment();

// State 2 with the signed-in user's name while a token is stored, else state 0.
void discord_ui_refresh(DiscordStateView& view, DiscordShared& shared, const DiscordEnvironment& env);

// The outcome of a sign-in, on the UI thread: its error's full text into the message, then a refresh.
void ui_discord_connected(DiscordStateView& view, const Result<void>& outcome, DiscordShared& shared,
                          const DiscordEnvironment& env);

// `save_settings` reads every setting from the window and writes the settings file (errors dropped).
// `shared` and `env` must live as long as the process: the sign-in threads keep using them.
DiscordHandlers discord_handlers(DiscordUiPost post, std::function<void()> save_settings,
                                 DiscordShared& shared = discord_shared(),
                                 const DiscordEnvironment& env = discord_environment());

// Start-up: starts "galvony-discord" (never joined), shows the setting and the connection state,
// and returns the handlers for the bridge to install on DiscordState.
DiscordHandlers discord_start(DiscordStateView& view, bool add_clips, DiscordUiPost post,
                              std::function<void()> save_settings, DiscordShared& shared = discord_shared(),
                              const DiscordEnvironment& env = discord_environment());

}  // namespace galvony
