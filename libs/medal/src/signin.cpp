/*
 * Signs a user in to the Medal service by password, by an outside provider or by passkey, and
 * signs out again. A password or provider sign-in ends in a SignInOutcome: a finished
 * MedalSession, or an MfaChallenge that the caller must answer. A typed code goes through
 * medal_verify_mfa and a passkey through medal_sign_in_passkey, and both fetch the session with
 * medal_complete_sign_in. Sessions are handed back to the caller; no function here sets or clears
 * client.session itself.
 */
#include "galvony/medal/signin.h"

#include "galvony/medal/util.h"
#include "galvony/platform/secret_store.h"
#include "text.h"

namespace galvony::medal {
namespace {

// Status 200 because the request itself went through; only the content of its answer is of no use.
MedalError invalid_answer() { return MedalError::api(200, "Invalid sign in response"); }

// Loose on purpose of choosing a field name only: it wants something before the first "@", and
// after it a domain with a dot that is neither first nor last. A domain "b.c" passes, while "b",
// ".b.c" and "b.c." do not.
bool looks_like_email(std::string_view login) {
    const auto at = login.find('@');
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    const std::string_view domain = login.substr(at + 1);
    return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !login.ends_with('.');
}

MfaFactor factor_from_name(const std::string& name) {
    if (name == "TOTP") {
        return MfaFactor::totp();
    }
    if (name == "RECOVERY_CODE") {
        return MfaFactor::recovery_code();
    }
    if (name == "PASSKEY") {
        return MfaFactor::passkey();
    }
    // An unknown name is kept, so the challenge still lists it; medal_verify_mfa answers such a
    // factor with BadCode.
    return MfaFactor::other(name);
}

JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    JsonObject object;
    for (const auto& [key, value] : members) {
        object.insert(key, value);
    }
    return object;
}

bool is_api_status(const MedalError& error, std::uint16_t status) {
    const auto* api = error.get_if<MedalError::Api>();
    return api && api->status == status;
}

}  // namespace

// Reads the answer shape that the password, completion and provider routes share. A true
// mfaRequired is looked at first and wins even over a userId and key; if it is absent, false or no
// boolean, both of those must be there.
MedalResult<SignInOutcome> parse_sign_in_response(const JsonValue& answer) {
    if (!answer.as_object()) {
        return invalid_answer();
    }
    const JsonValue* mfa = json_member(answer, "mfaRequired");
    if (mfa && mfa->as_bool() && *mfa->as_bool()) {
        auto token = json_nonempty_text(json_member(answer, "challengeToken"));
        if (!token) {
            return MedalError::api(200, "No challengeToken in response");
        }
        MfaChallenge challenge;
        challenge.challenge_token = std::move(*token);
        if (const auto* factors = json_member(answer, "allowedFactors"); factors && factors->as_array()) {
            for (const auto& element : *factors->as_array()) {
                // Elements that are not strings are skipped, and a missing list leaves
                // allowed_factors empty; neither fails the sign-in.
                if (const auto* name = element.as_string()) {
                    challenge.allowed_factors.push_back(factor_from_name(*name));
                }
            }
        }
        return SignInOutcome(std::move(challenge));
    }
    auto user_id = json_id_text(json_member(answer, "userId"));
    auto key = json_nonempty_text(json_member(answer, "key"));
    if (!user_id || !key) {
        return invalid_answer();
    }
    return SignInOutcome(MedalSession{std::move(*user_id), std::move(*key)});
}

// Only the login is trimmed, since white space can be a real part of a password, which goes out
// exactly as given.
MedalResult<SignInOutcome> medal_sign_in(MedalClient& client, std::string_view login, std::string_view password) {
    const std::string trimmed = text::trim(login);
    const char* login_key = looks_like_email(trimmed) ? "email" : "userName";
    // Built in place rather than through object_of, whose list would keep a copy of the password
    // that nothing wipes.
    JsonObject fields;
    fields.insert(login_key, JsonValue(trimmed));
    fields.insert("password", JsonValue(password));
    std::optional<JsonValue> body(std::in_place, std::move(fields));
    auto answer = medal_request(client, "POST", "/authentication", body, false, false);
    // The body's copy is wiped in place as soon as the request returns and before the answer is
    // looked at, so the error returns below are covered too.
    if (JsonValue* copy = body->as_object()->find("password"); copy && copy->as_string()) {
        wipe_secret(*copy->as_string());
    }
    if (!answer) {
        // The request carries a login, not a session, so NotSignedIn here means that the login was
        // refused.
        if (answer.error().is<MedalError::NotSignedIn>()) {
            return MedalError(MedalError::BadCredentials{});
        }
        return std::move(answer.error());
    }
    return parse_sign_in_response(*answer);
}

// Checks a typed code, then gets the session from medal_complete_sign_in; of the verify answer
// only its success counts. A factor other than TOTP or a recovery code has no code to check and
// gives BadCode without a request.
MedalResult<MedalSession> medal_verify_mfa(MedalClient& client, const MfaChallenge& challenge, const MfaFactor& factor,
                                           std::string_view code) {
    std::string path;
    if (factor.kind == MfaFactor::Kind::Totp) {
        path = "/authentication/mfa/verify/totp";
    } else if (factor.kind == MfaFactor::Kind::RecoveryCode) {
        path = "/authentication/mfa/verify/recovery";
    } else {
        return MedalError(MedalError::BadCode{});
    }
    // Codes are often written in groups: "123 456" is sent as "123456".
    const JsonValue body = object_of(
        {{"challengeToken", JsonValue(challenge.challenge_token)}, {"code", JsonValue(text::remove_space(code))}});
    auto answer = medal_request(client, "POST", path, body, false, false);
    if (!answer) {
        const MedalError& error = answer.error();
        // A refused code is kept apart from a 404, which means that the challenge is gone and
        // another code would not help.
        if (error.is<MedalError::NotSignedIn>() || is_api_status(error, 400) || is_api_status(error, 403)) {
            return MedalError(MedalError::BadCode{});
        }
        if (is_api_status(error, 404)) {
            return MedalError(MedalError::ChallengeExpired{});
        }
        return std::move(answer.error());
    }
    return medal_complete_sign_in(client, challenge);
}

// Trades a challenge that has been met for its session. medal_wait_passkey calls it repeatedly, so
// a refusal may only mean "not yet".
MedalResult<MedalSession> medal_complete_sign_in(MedalClient& client, const MfaChallenge& challenge) {
    const JsonValue body = object_of({{"challengeToken", JsonValue(challenge.challenge_token)}});
    // medal_poll_connection sets callback_id for a provider sign-in: "abc" gives
    // /connections/callback/abc/complete. Without an id the plain path is used.
    const std::string path = challenge.callback_id
                                 ? "/connections/callback/" + url_encode(*challenge.callback_id) + "/complete"
                                 : std::string("/authentication/complete");
    auto answer = medal_request(client, "POST", path, body, false, false);
    if (!answer) {
        if (is_api_status(answer.error(), 404)) {
            return MedalError(MedalError::ChallengeExpired{});
        }
        return std::move(answer.error());
    }
    auto outcome = parse_sign_in_response(*answer);
    if (!outcome) {
        return std::move(outcome.error());
    }
    // A further challenge at this point counts as an invalid answer.
    if (auto* session = std::get_if<MedalSession>(&*outcome)) {
        return std::move(*session);
    }
    return invalid_answer();
}

std::string medal_passkey_url(const MedalClient& client, const MfaChallenge& challenge) {
    return client.web_url + "/login/passkey?challengeToken=" + url_encode(challenge.challenge_token) + "&next=true";
}

MedalResult<MedalSession> medal_sign_in_passkey(MedalClient& client, const MfaChallenge& challenge,
                                                std::chrono::nanoseconds limit, const std::atomic<bool>& cancel) {
    open_url(medal_passkey_url(client, challenge), client.shell);
    return medal_wait_passkey(client, challenge, limit, cancel);
}

// Polls medal_complete_sign_in until there is a session, the limit passes or the user cancels. The
// deadline is checked after each try, so the last one may come late: with a limit of 10 s, an
// interval of 3 s and quick answers, tries come at about 3, 6, 9 and 12 s.
MedalResult<MedalSession> medal_wait_passkey(MedalClient& client, const MfaChallenge& challenge,
                                             std::chrono::nanoseconds limit, const std::atomic<bool>& cancel) {
    Clock& clock = *client.clock;
    const auto deadline = clock.now() + limit;
    for (;;) {
        if (auto waited = sleep_cancellable(clock, client.poll_interval, cancel); !waited) {
            return std::move(waited.error());
        }
        auto session = medal_complete_sign_in(client, challenge);
        if (session) {
            return session;
        }
        // Until the user confirms, every refusal only means "not yet".
        if (clock.now() >= deadline) {
            // At the deadline a network error is passed on as it is, since it tells more than
            // TimedOut.
            if (session.error().is<MedalError::Network>()) {
                return std::move(session.error());
            }
            return MedalError(MedalError::TimedOut{});
        }
    }
}

MedalResult<SignInOutcome> medal_sign_in_with_provider(MedalClient& client, std::string_view provider,
                                                       std::chrono::nanoseconds limit,
                                                       const std::atomic<bool>& cancel) {
    auto connection = medal_start_connection(client, provider, &cancel);
    if (!connection) {
        return std::move(connection.error());
    }
    // The answer may have come just as the user cancelled: a page opened now would wait for nobody.
    if (cancel.load()) {
        return MedalError(MedalError::Cancelled{});
    }
    open_url(connection->login_url, client.shell);
    return medal_poll_connection(client, connection->callback_id, limit, cancel);
}

// Both parts of the answer are required: the page is where the user signs in, and the callback id
// is what medal_poll_connection asks about.
MedalResult<ProviderConnection> medal_start_connection(MedalClient& client, std::string_view provider,
                                                       const std::atomic<bool>* cancel) {
    const JsonValue body = object_of({{"provider", JsonValue(provider)}});
    // Hanging up costs nothing here: the service makes no session until the user signs in on the page.
    auto answer = medal_request(client, "POST", "/connections", body, false, false, cancel);
    if (!answer) {
        return std::move(answer.error());
    }
    auto login_url = json_nonempty_text(json_member(*answer, "loginUrl"));
    if (!answer->as_object() || !login_url) {
        return MedalError::api(200, "No sign-in page in response");
    }
    auto callback_id = json_id_text(json_member(*answer, "callbackId"));
    if (!callback_id) {
        return MedalError::api(200, "No callback in response");
    }
    return ProviderConnection{std::move(*login_url), std::move(*callback_id)};
}

// Waits for the user to finish on the provider's page. Each round sleeps, asks for the state and
// then checks the deadline, so a missing or unknown state just leads to another round.
MedalResult<SignInOutcome> medal_poll_connection(MedalClient& client, std::string_view callback_id,
                                                 std::chrono::nanoseconds limit, const std::atomic<bool>& cancel) {
    Clock& clock = *client.clock;
    const auto deadline = clock.now() + limit;
    const std::string path = "/connections/" + url_encode(callback_id);
    for (;;) {
        if (auto waited = sleep_cancellable(clock, client.poll_interval, cancel); !waited) {
            return std::move(waited.error());
        }
        auto answer = medal_request(client, "GET", path, std::nullopt, false, true);
        if (answer) {
            const JsonValue* status = json_member(*answer, "status");
            const std::string* state = status ? status->as_string() : nullptr;
            if (state && *state == "success") {
                auto user_id = json_id_text(json_member(*answer, "userId"));
                if (!user_id) {
                    return MedalError::api(200, "No userId in response");
                }
                // This answer carries the key as "token", not "key", so parse_sign_in_response
                // could not read it.
                auto key = json_nonempty_text(json_member(*answer, "token"));
                if (!key) {
                    return MedalError::api(200, "No token in response");
                }
                return SignInOutcome(MedalSession{std::move(*user_id), std::move(*key)});
            }
            if (state && *state == "mfa_required") {
                // Marking a copy with mfaRequired lets parse_sign_in_response build the challenge.
                // as_object cannot be null, as the status was just read out of this object.
                JsonValue marked = *answer;
                marked.as_object()->insert("mfaRequired", JsonValue(true));
                auto outcome = parse_sign_in_response(marked);
                if (outcome) {
                    if (auto* challenge = std::get_if<MfaChallenge>(&*outcome)) {
                        // Without this id medal_complete_sign_in would take the path of a password
                        // sign-in.
                        challenge->callback_id = std::string(callback_id);
                    }
                }
                return outcome;
            }
            if (state && (*state == "error" || *state == "failure")) {
                return MedalError::api(200, "Sign-in was refused");
            }
        } else {
            const MedalError& error = answer.error();
            // A 404 counts as "not yet" and is left to the deadline check below. A network error
            // is ridden out until the deadline and then returned itself, not as TimedOut.
            const bool pending =
                is_api_status(error, 404) || (error.is<MedalError::Network>() && clock.now() < deadline);
            if (!pending) {
                return std::move(answer.error());
            }
        }
        if (clock.now() >= deadline) {
            return MedalError(MedalError::TimedOut{});
        }
    }
}

// Ends the session at the service and leaves clearing client.session to the caller. With no
// session there is nothing to end, which is a success without a request.
MedalResult<void> medal_sign_out(MedalClient& client, const std::atomic<bool>* stop) {
    if (!client.session) {
        return {};
    }
    const std::string path = "/users/" + url_encode(client.session->user_id) + "/sessions/@current";
    auto answer = medal_request(client, "DELETE", path, std::nullopt, true, true, stop);
    if (!answer) {
        return std::move(answer.error());
    }
    return {};
}

}  // namespace galvony::medal
