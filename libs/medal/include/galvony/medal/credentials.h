#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "galvony/medal/errors.h"
#include "galvony/medal/session.h"
#include "galvony/platform/secret_store.h"

namespace galvony::medal {

inline constexpr std::string_view k_medal_target = "Galvony/Medal";
inline constexpr std::string_view k_discord_target = "Galvony/Discord";

// A store error is a Storage error, never "nothing stored": callers must not sign the user out on it.
MedalResult<void> cred_write(std::string_view target, std::string_view secret,
                             SecretStore& store = default_secret_store());
MedalResult<void> cred_write_secret(std::string_view target, std::string_view secret,
                                    SecretStore& store = default_secret_store());
MedalResult<std::optional<std::string>> cred_read_secret(std::string_view target,
                                                         SecretStore& store = default_secret_store());
MedalResult<void> cred_delete_secret(std::string_view target, SecretStore& store = default_secret_store());

// The Medal session stored as "user id,key" under "Galvony/Medal".
MedalResult<std::optional<MedalSession>> cred_load_session(SecretStore& store = default_secret_store());
MedalResult<void> cred_save_session(const MedalSession& session, SecretStore& store = default_secret_store());
MedalResult<void> cred_delete_session(SecretStore& store = default_secret_store());

}  // namespace galvony::medal
