#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "galvony/platform/error.h"

namespace galvony {

// One secret per target name, kept by the desktop's secret service. An error means the store could
// not be asked: callers must never read it as "nothing stored".
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Creates the secret or replaces the one stored under the same target.
    virtual Result<void> write(std::string_view target, std::string_view secret) = 0;
    // The stored bytes, or none when nothing is stored under the target.
    virtual Result<std::optional<std::string>> read(std::string_view target) = 0;
    // Deleting a target with nothing stored succeeds.
    virtual Result<void> remove(std::string_view target) = 0;
};

// The Secret Service on the session bus (gnome-keyring, KWallet), one item per target with the
// attribute "target". There is no fallback: without a reachable service every call fails.
class KeyringSecretStore final : public SecretStore {
public:
    Result<void> write(std::string_view target, std::string_view secret) override;
    Result<std::optional<std::string>> read(std::string_view target) override;
    Result<void> remove(std::string_view target) override;
};

// The store the program uses unless it is handed another.
SecretStore& default_secret_store();

// Overwrites a copy of a secret before it is freed.
void wipe_secret(std::string& secret);

}  // namespace galvony
