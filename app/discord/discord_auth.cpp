/*
 * Obtains a Discord token by an OAuth code exchange with PKCE and keeps it as JSON text in the
 * keyring. A sign-in first gets a code over the local socket by showing only the challenge, then
 * trades the code and the verifier for a token over HTTP. The token is saved under the shared
 * token mutex before the wake signal goes out. Reading the service's answer is separate from
 * sending the request, so it works on any status, body and time.
 */
#include "discord_auth.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "galvony/medal/credentials.h"
#include "galvony/platform/one_line.h"

namespace galvony {
namespace {

// Used when the answer has no `expires_in`, or one that is not an unsigned number.
constexpr std::uint64_t k_default_expires_in = 604'800;  // seven days
constexpr auto k_token_timeout = std::chrono::seconds(20);

ErrorReport keyring_error(const medal::MedalError& error) { return ErrorReport(medal::medal_error_display(error)); }

// Goes down through arrays and objects to every string value; the keys are left alone. Members are
// looked up again by key because the loop only has const access to them.
void wipe_texts(JsonValue& value) {
    if (std::string* text = value.as_string()) {
        wipe_secret(*text);
    } else if (JsonArray* array = value.as_array()) {
        for (JsonValue& element : *array) {
            wipe_texts(element);
        }
    } else if (JsonObject* object = value.as_object()) {
        for (const JsonMember& member : object->members()) {
            wipe_texts(*object->find(member.key));
        }
    }
}

// A parsed form of text that holds a token: every text in it is wiped on the way out.
struct ParsedSecret {
    JsonValue value;
    // Runs on every return path, and also for a const ParsedSecret, since a destructor may still
    // change the members.
    ~ParsedSecret() { wipe_texts(value); }
};

}  // namespace

std::string discord_token_to_text(const Token& token) { return json_to_text(token); }

// The text is parsed twice: into a plain value, which turns away whatever is not an object, and
// then into a Token by its JsonRecord. The plain value is wiped on either return.
std::optional<Token> discord_token_from_text(std::string_view text) {
    auto value = json_parse(text);
    if (!value || !value->as_object()) {
        return std::nullopt;
    }
    const ParsedSecret parsed{std::move(*value)};
    auto token = json_from_text<Token>(text);
    if (!token) {
        return std::nullopt;
    }
    return std::move(*token);
}

Result<std::optional<Token>> discord_token_read(const DiscordEnvironment& env) {
    auto stored = medal::cred_read_secret(env.token_target, *env.secrets);
    // Stored bytes that are not text can never become a token: that is no token, not a keyring
    // to ask again.
    if (!stored && stored.error().unreadable_secret()) {
        return std::optional<Token>();
    }
    if (!stored) {
        return keyring_error(stored.error());
    }
    // The keyring answered and holds nothing, which is a success without a token.
    if (!stored->has_value()) {
        return std::optional<Token>();
    }
    // Text that does not parse as a token gives none here too, not an error. The token has strings
    // of its own, so the stored text can be wiped straight after.
    auto token = discord_token_from_text(**stored);
    wipe_secret(**stored);
    return token;
}

// Folds a keyring error into none. A caller that must tell a failing keyring from an empty one
// needs discord_token_read.
std::optional<Token> discord_token_load(const DiscordEnvironment& env) {
    auto token = discord_token_read(env);
    return token ? std::move(*token) : std::nullopt;
}

Result<void> discord_token_save(const DiscordEnvironment& env, const Token& token) {
    std::string text = discord_token_to_text(token);
    auto written = medal::cred_write(env.token_target, text, *env.secrets);
    // Wiped before the result is looked at, so that a failed write does not skip it.
    wipe_secret(text);
    if (!written) {
        return keyring_error(written.error());
    }
    return {};
}

Result<void> discord_token_delete(const DiscordEnvironment& env) {
    auto removed = medal::cred_delete_secret(env.token_target, *env.secrets);
    if (!removed) {
        return keyring_error(removed.error());
    }
    return {};
}

Expected<Token, TokenRequestError> discord_token_request(const DiscordEnvironment& env, const FormFields& fields) {
    // The fields are copied behind the client id, and only these copies are wiped below. The
    // caller still has to wipe its own, as discord_sign_in does with the verifier.
    FormFields form;
    form.reserve(fields.size() + 1);
    form.emplace_back("client_id", env.app.client_id);
    form.insert(form.end(), fields.begin(), fields.end());
    auto response =
        medal::http_post_form(env.endpoints.discord_api + "/api/oauth2/token", form, k_token_timeout, env.http);
    for (auto& field : form) {
        wipe_secret(field.second);
    }
    if (!response) {
        // `rejected` stays false: a request that got no answer says nothing about the token.
        return TokenRequestError{ErrorReport(medal::medal_error_display(response.error()))};
    }
    // The clock's result is passed on unchecked, so that the body is wiped even when the time
    // cannot be read.
    return discord_token_from_answer(response->status, response->body, unix_seconds(env.clock->now()));
}

Expected<Token, TokenRequestError> discord_token_from_answer(std::uint16_t status, std::string& body,
                                                             const Result<std::uint64_t>& now) {
    auto parsed = json_parse(body);
    // A body that is not JSON becomes an empty value, so a 200 then ends in "no access token" and
    // any other status in "unknown error".
    const ParsedSecret secret{parsed ? std::move(*parsed) : JsonValue()};
    const JsonValue& answer = secret.value;
    wipe_secret(body);

    if (status != 200) {
        const std::string* message = json_member_string(answer, "error_description");
        if (!message) {
            message = json_member_string(answer, "error");
        }
        // A 400 or 401 counts as rejected. A 429 only asks for patience and a 503 is the service's
        // own trouble, so neither condemns the token.
        return TokenRequestError{ErrorReport("Discord refused the token request (" + std::to_string(status) +
                                             "): " + (message ? one_line(*message) : std::string("unknown error"))),
                                 status >= 400 && status <= 499 && status != 429};
    }
    // Checked after the status, so a refusal is reported as such even without a clock.
    if (!now) {
        return TokenRequestError{now.error()};
    }
    const std::string* access = json_member_string(answer, "access_token");
    if (!access) {
        return TokenRequestError{ErrorReport("no access token")};
    }
    const std::string* refresh = json_member_string(answer, "refresh_token");
    const JsonValue* expires_in = json_member(answer, "expires_in");
    const std::uint64_t lifetime = expires_in && expires_in->as_u64() ? *expires_in->as_u64() : k_default_expires_in;
    // Compared by subtraction, since the sum itself could wrap round to a time long past.
    // 1,700,000,000 plus 604,800 gives 1,700,604,800; a sum too large for 64 bits becomes the
    // largest value.
    const std::uint64_t expires = lifetime > std::numeric_limits<std::uint64_t>::max() - *now
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : *now + lifetime;
    return Token{*access, refresh ? *refresh : std::string(), expires};
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // The exact length without padding: 1 byte takes 2 characters, 2 take 3, 3 take 4, and 32 take
    // (128 + 2) / 3 = 43.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += k_alphabet[(group >> shift) & 0x3F];
        }
    }
    // One byte left over gives two characters and two give three, with the missing low bits as
    // zero. The single byte 0xFF becomes 0xFF0000, whose top two groups of six bits are 63 and 48:
    // "_w".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += k_alphabet[(group >> 18) & 0x3F];
        text += k_alphabet[(group >> 12) & 0x3F];
        if (rest == 2) {
            text += k_alphabet[(group >> 6) & 0x3F];
        }
    }
    return text;
}

Result<std::string> pkce_challenge(std::string_view verifier) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The hash is taken over the verifier's text, not the random bytes behind it, because the
    // service gets that text and hashes it to compare.
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08lx", ERR_get_error() & 0xFFFFFFFFul);
        return ErrorReport(std::string("CNG error ") + code);
    }
    return base64url_encode(std::span(digest.data(), length));
}

Result<PkcePair> pkce_pair() {
    std::array<std::uint8_t, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return ErrorReport::from_code("no random bytes available", static_cast<std::uint32_t>(ERR_get_error()));
    }
    PkcePair pair;
    // 43 characters is the shortest verifier that PKCE allows, so fewer random bytes would not do.
    pair.verifier = base64url_encode(random);
    random.fill(0);
    auto challenge = pkce_challenge(pair.verifier);
    if (!challenge) {
        return std::move(challenge.error());
    }
    pair.challenge = std::move(*challenge);
    return pair;
}

Result<void> discord_sign_in(DiscordShared& shared, const DiscordEnvironment& env) {
    auto connection = ipc_connect(env.socket_folders);
    if (!connection) {
        return std::move(connection.error());
    }
    if (auto hello = ipc_handshake(*connection, env.app.client_id); !hello) {
        return hello;
    }
    auto pkce = pkce_pair();
    if (!pkce) {
        return std::move(pkce.error());
    }
    JsonObject args;
    args.insert("client_id", json_string_value(env.app.client_id));
    args.insert("scopes", JsonArray{JsonValue("rpc"), JsonValue("rpc.voice.read")});
    args.insert("code_challenge", json_string_value(pkce->challenge));
    args.insert("code_challenge_method", "S256");
    auto approved = rpc_command(*connection, "AUTHORIZE", std::move(args), [](const JsonValue&) {});
    if (!approved) {
        return std::move(approved.error());
    }
    // Points into `approved`, which has to stay alive until the token request has copied the code.
    const std::string* code = json_member_string(*approved, "code");
    if (!code) {
        return ErrorReport("Discord did not approve");
    }
    // The verifier leaves the process only here. The service matches it against the challenge sent
    // with AUTHORIZE, so both must come from the same pair.
    auto token = discord_token_request(env, {{"grant_type", "authorization_code"},
                                             {"code", *code},
                                             {"redirect_uri", env.app.redirect_uri},
                                             {"code_verifier", pkce->verifier}});
    wipe_secret(pkce->verifier);
    if (!token) {
        return std::move(token.error().error);
    }
    {
        // The mutex is held for the save alone, not during the slow approval and request before
        // it.
        std::lock_guard lock(shared.token_mutex);
        if (auto saved = discord_token_save(env, *token); !saved) {
            return saved;
        }
    }
    wipe_secret(token->access);
    wipe_secret(token->refresh);
    // Comes after the save and outside the lock, so whoever wakes finds the new token stored and
    // the mutex released by this thread.
    shared.signal_wake();
    return {};
}

// The pause follows a failure as well as a success. `shared` and `env` are references and must
// outlive the thread.
void discord_sign_in_thread(DiscordShared& shared, const DiscordEnvironment& env,
                            const std::function<void(Result<void>)>& report) {
    auto outcome = discord_sign_in(shared, env);
    env.clock->sleep_for(std::chrono::seconds(2));
    report(std::move(outcome));
}

}  // namespace galvony
