#pragma once

// Signing in to Discord through the desktop application (OAuth with PKCE), the token request and
// refresh, and the token kept in the keyring.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discord_env.h"
#include "discord_voice.h"
#include "galvony/platform/error.h"
#include "galvony/platform/json.h"

namespace galvony {

struct Token {
    std::string access;
    std::string refresh;        // empty when the service sent none
    std::uint64_t expires = 0;  // Unix seconds
    bool operator==(const Token&) const = default;
};

template <>
struct JsonRecord<Token> {
    static constexpr std::string_view name = "Token";
    static constexpr auto fields =
        std::make_tuple(json_required("access", &Token::access), json_required("refresh", &Token::refresh),
                        json_required("expires", &Token::expires));
};

// Compact JSON, keys in field order.
std::string discord_token_to_text(const Token& token);
// None for anything but an object with the three keys.
std::optional<Token> discord_token_from_text(std::string_view text);

// The stored token; none when nothing is stored or what is stored can never be a token; or the
// keyring's error ("Keyring: …"): a keyring that cannot be asked is never "nothing stored".
Result<std::optional<Token>> discord_token_read(const DiscordEnvironment& env);
// The stored token, or none for a missing, unreadable or invalid one.
std::optional<Token> discord_token_load(const DiscordEnvironment& env);
Result<void> discord_token_save(const DiscordEnvironment& env, const Token& token);
Result<void> discord_token_delete(const DiscordEnvironment& env);

struct TokenRequestError {
    ErrorReport error;
    // The service refused the request itself (400–499 but 429): the stored token is no good.
    bool rejected = false;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// POSTs the client id and the fields to the token endpoint and reads the new token.
Expected<Token, TokenRequestError> discord_token_request(const DiscordEnvironment& env, const FormFields& fields);

// Reads the token endpoint's answer, received at `now` (Unix seconds). The body and the tokens in
// its parsed form are wiped, whatever the answer.
Expected<Token, TokenRequestError> discord_token_from_answer(std::uint16_t status, std::string& body,
                                                             const Result<std::uint64_t>& now);

// URL-safe Base64 without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

struct PkcePair {
    std::string verifier;   // 43 characters from 32 random bytes
    std::string challenge;  // base64url of the verifier's SHA-256
};

Result<PkcePair> pkce_pair();
Result<std::string> pkce_challenge(std::string_view verifier);

// Asks the user to approve us in the Discord application, exchanges the code for a token, stores
// it and wakes the connection thread.
Result<void> discord_sign_in(DiscordShared& shared, const DiscordEnvironment& env);

// The body of the thread a Connect starts: the sign-in, a pause of 2 s so the approval prompt's
// state does not flash by, then the outcome handed to `report` (which posts it to the UI thread).
void discord_sign_in_thread(DiscordShared& shared, const DiscordEnvironment& env,
                            const std::function<void(Result<void>)>& report);

}  // namespace galvony
