#pragma once

// The connection thread "galvony-discord": while a token is stored it keeps one connection to the
// Discord application open, authenticates, follows the user's voice channel and feeds the voice
// log; after a failure it waits 15 s or until a sign-in wakes it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "discord_env.h"
#include "discord_voice.h"
#include "galvony/platform/error.h"

namespace galvony {

// A token expiring within this window is refreshed before it is used.
inline constexpr std::uint64_t k_token_refresh_window_s = 86'400;
inline constexpr std::chrono::milliseconds k_discord_retry_wait{15'000};

// One connection from connecting to the failure that ends it (steps that never end otherwise):
// returns that failure. `generation` is the value read when the attempt began.
ErrorReport discord_rpc_session(DiscordShared& shared, const DiscordEnvironment& env, std::uint64_t generation);

// Connection attempts for ever. `stop` exists for tests only; the program never stops the thread.
void discord_rpc_loop(DiscordShared& shared, const DiscordEnvironment& env, const std::atomic<bool>* stop = nullptr);

// Deletes the stored token, abandons the current connection's work and empties the voice log.
void discord_sign_out(DiscordShared& shared, const DiscordEnvironment& env);

}  // namespace galvony
