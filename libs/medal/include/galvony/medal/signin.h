#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "galvony/medal/client.h"

namespace galvony::medal {

// A second factor the service offers, read from its exact upper-case name.
struct MfaFactor {
    enum class Kind { Totp, RecoveryCode, Passkey, Other };
    Kind kind = Kind::Other;
    std::string name;  // the service's text for Other, empty otherwise

    static MfaFactor totp() { return {Kind::Totp, {}}; }
    static MfaFactor recovery_code() { return {Kind::RecoveryCode, {}}; }
    static MfaFactor passkey() { return {Kind::Passkey, {}}; }
    static MfaFactor other(std::string name) { return {Kind::Other, std::move(name)}; }

    bool operator==(const MfaFactor&) const = default;
};

struct MfaChallenge {
    std::string challenge_token;
    std::vector<MfaFactor> allowed_factors;
    // Set when the challenge came from a linked-account sign-in: it is completed on that path.
    std::optional<std::string> callback_id;

    bool operator==(const MfaChallenge&) const = default;
};

// The result of a first sign-in step: signed in, or a second factor to pass.
using SignInOutcome = std::variant<MedalSession, MfaChallenge>;

struct ProviderConnection {
    std::string login_url;
    std::string callback_id;
};

MedalResult<SignInOutcome> medal_sign_in(MedalClient& client, std::string_view login, std::string_view password);
MedalResult<SignInOutcome> parse_sign_in_response(const JsonValue& answer);
MedalResult<MedalSession> medal_verify_mfa(MedalClient& client, const MfaChallenge& challenge, const MfaFactor& factor,
                                           std::string_view code);
MedalResult<MedalSession> medal_complete_sign_in(MedalClient& client, const MfaChallenge& challenge);
// Opens the passkey page in the browser, then waits for the service to see it confirmed.
MedalResult<MedalSession> medal_sign_in_passkey(MedalClient& client, const MfaChallenge& challenge,
                                                std::chrono::nanoseconds limit, const std::atomic<bool>& cancel);
MedalResult<MedalSession> medal_wait_passkey(MedalClient& client, const MfaChallenge& challenge,
                                             std::chrono::nanoseconds limit, const std::atomic<bool>& cancel);
// Starts the connection, opens its page in the browser and polls until the service reports the outcome.
// A Cancel hangs up the start or drops its answer: no page opens once the user has left.
MedalResult<SignInOutcome> medal_sign_in_with_provider(MedalClient& client, std::string_view provider,
                                                       std::chrono::nanoseconds limit, const std::atomic<bool>& cancel);
// A set `cancel` ends it with Cancelled, on the wire or in a wait between retries.
MedalResult<ProviderConnection> medal_start_connection(MedalClient& client, std::string_view provider,
                                                       const std::atomic<bool>* cancel = nullptr);
MedalResult<SignInOutcome> medal_poll_connection(MedalClient& client, std::string_view callback_id,
                                                 std::chrono::nanoseconds limit, const std::atomic<bool>& cancel);
// A set `stop` ends it with Cancelled, on the wire or in a wait between retries.
MedalResult<void> medal_sign_out(MedalClient& client, const std::atomic<bool>* stop = nullptr);

// The passkey page on the service's web site for a challenge.
std::string medal_passkey_url(const MedalClient& client, const MfaChallenge& challenge);

}  // namespace galvony::medal
