#pragma once

// The automatic upload of every saved clip, without a dialog: unlisted, titled with the game, the
// end of the clip kept when it is longer than the service takes, the overlay drawn in when the
// clip has one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "galvony/medal/content.h"
#include "galvony/medal/net_env.h"
#include "medal_export_upload.h"
#include "medal_threads.h"
#include "service_cleanups.h"
#include "settings.h"

namespace galvony {

// A service limit of this many seconds or more (about 31 years) lets any clip through whole.
inline constexpr double k_auto_upload_unlimited_seconds = 1e9;

// The longest clip uploaded as it is: 3 s more than the service's limit, 1199 s without one; no
// limit (the largest duration) for a huge or infinite one.
std::chrono::nanoseconds auto_upload_length_limit(const medal::MedalCapabilities& capabilities);

// The whole run for one clip, for the account stored when the clip was saved: `saved_at` is
// medal_session_changes() then (none: when the run starts). Once that account is gone (signed out, or
// another stored) the clip goes nowhere: the run ends Cancelled without a word to the service. Every
// failure is an outcome. Given `cleanups`, the run is a use of the account's session there: a sign-out of
// the account stops it (Cancelled), and the clip a failure or the stop left on the service is deleted
// there with that session before the session ends. Without, nothing stops it, and that clip is deleted
// before the return.
UploadOutcome auto_upload_run(
    const medal::NetEnvironment& env, const UploadMedia& media, const std::filesystem::path& clip,
    const std::optional<std::string>& game_name, const Placement& placement,
    const std::function<Result<std::filesystem::path>()>& temp_path = [] { return upload_temp_path(); },
    ServiceCleanups* cleanups = nullptr, std::optional<std::uint64_t> saved_at = std::nullopt);

// auto_upload_run under the process-wide lock, so automatic uploads go one at a time in the order
// they take it. A clip waiting its turn is bound to its account by `saved_at`, and a sign-out meanwhile
// drops it.
UploadOutcome auto_upload_locked(
    const medal::NetEnvironment& env, const UploadMedia& media, const std::filesystem::path& clip,
    const std::optional<std::string>& game_name, const Placement& placement,
    const std::function<Result<std::filesystem::path>()>& temp_path = [] { return upload_temp_path(); },
    ServiceCleanups* cleanups = nullptr, std::optional<std::uint64_t> saved_at = std::nullopt);

}  // namespace galvony
