/*
 * Sends JSON requests to the Medal API and reads loosely typed values out of the answers. A client
 * is built first, from an environment and an optional session; medal_request then adds the
 * headers, sends, waits and repeats until final_result turns a response into JSON or an error.
 * Waiting goes through the client's clock, in short slices when a cancel flag is given. The JSON
 * readers accept null, so the result of json_member can be passed straight in.
 */
#include "galvony/medal/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <variant>

#include "text.h"

namespace galvony::medal {
namespace {

using namespace std::chrono_literals;

constexpr auto k_request_timeout = 30s;
constexpr std::uint64_t k_max_response = 8'388'608;
constexpr int k_max_retries = 3;
constexpr std::uint64_t k_longest_retry_after_s = 60;
constexpr auto k_cancel_slice = 100ms;

// Request paths begin with their own slash, so a base that kept one would produce a double slash
// in the URL.
std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    return std::string(url);
}

// A failed random draw is no reason to fail a request: zero just gives the shortest wait in the
// jitter range.
std::uint8_t jitter_byte() {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) {
        byte = 0;
    }
    return byte;
}

// The wait grows 2.5 times with each retry and is spread by a factor from 0.9 to 1.4, so that
// clients do not all return at once. With a base of one second and two retries done, 6.25 seconds
// becomes something between 5.625 and 8.75.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, int retries_done) {
    const double factor = std::pow(2.5, retries_done) * (0.9 + jitter_byte() * 0.5 / 255.0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
}

// 429 and 503 are repeated even for requests not marked retryable. The other server errors listed
// here may come after the work was done, so they are repeated just for requests that can bear
// being sent twice.
bool passing_failure(std::uint16_t status, bool retryable) {
    if (status == 429 || status == 503) {
        return true;
    }
    return retryable && ((status >= 500 && status <= 508) || status == 510 || status == 511);
}

enum class RetryAfter { absent, too_long };

// The wait a "retry-after" asks for, or why there is none to honour.
std::variant<std::chrono::seconds, RetryAfter> retry_after(const HttpResponse& response) {
    const auto header = http_response_header(response, "retry-after");
    if (!header) {
        return RetryAfter::absent;
    }
    // A value that does not parse as a whole number of seconds counts as absent, and the caller
    // falls back to its own backoff.
    const auto seconds = text::parse_u64(text::trim(*header));
    if (!seconds) {
        return RetryAfter::absent;
    }
    if (*seconds > k_longest_retry_after_s) {
        return RetryAfter::too_long;
    }
    return std::chrono::seconds(*seconds);
}

bool only_blanks(std::string_view body) { return text::trim_ascii(body).empty(); }

MedalResult<JsonValue> final_result(const HttpResponse& response) {
    if (response.status >= 200 && response.status <= 299) {
        // A success with an empty body, as a DELETE may give, becomes a default JsonValue instead
        // of a parse error.
        if (only_blanks(response.body)) {
            return JsonValue();
        }
        auto parsed = json_parse(response.body);
        if (!parsed) {
            return MedalError::api(response.status, "Unreadable response");
        }
        return std::move(*parsed);
    }
    if (response.status == 401) {
        return MedalError(MedalError::NotSignedIn{});
    }
    return medal_error_from_response(response.status, response.body);
}

}  // namespace

// The session is optional: without one the client still serves requests that do not need signing
// in. A failure to open the HTTP session is returned before the client is put together.
MedalResult<MedalClient> medal_client_new(std::string_view base_url, std::optional<MedalSession> session,
                                          const NetEnvironment& env) {
    auto http = winhttp_session_open(k_user_agent, env.http);
    if (!http) {
        return std::move(http.error());
    }
    return MedalClient{
        .base_url = without_trailing_slashes(base_url),
        .web_url = without_trailing_slashes(env.endpoints.medal_web),
        .client_id = medal_device_id(env.machine_id_paths),
        .session = std::move(session),
        .parameters = env.medal,
        .shell = env.shell,
        .clock = env.clock,
        .http = std::move(*http),
    };
}

MedalResult<MedalClient> medal_client_new(const NetEnvironment& env, std::optional<MedalSession> session) {
    return medal_client_new(env.endpoints.medal_api, std::move(session), env);
}

MedalResult<JsonValue> medal_request(MedalClient& client, std::string_view method, std::string_view path,
                                     const std::optional<JsonValue>& body, bool needs_session, bool retryable,
                                     const std::atomic<bool>* cancel) {
    // Checked before anything is sent; the X-Authentication header below dereferences the session
    // on the strength of this test.
    if (needs_session && !client.session) {
        return MedalError(MedalError::NotSignedIn{});
    }
    const std::string url = client.base_url + std::string(path);
    HeaderList headers = {{"Accept", "application/json"},
                          {"User-Agent", std::string(k_user_agent)},
                          {"X-Medal-Client-ID", client.client_id}};
    SecretBody secret;
    // The payload refers into secret, which has to live as long as the loop that resends it.
    RequestBody& payload = secret.body;
    if (body) {
        headers.emplace_back("Content-Type", "application/json");
        payload = json_to_text(*body);
    } else if (method != "GET" && method != "DELETE") {
        // Methods such as POST get an explicit empty body when none was given, while GET and
        // DELETE leave the payload at its default.
        payload = std::string();
    }
    if (needs_session) {
        headers.emplace_back("X-Authentication", client.session->user_id + "," + client.session->key);
    }

    // One first attempt and up to three retries, so four sends at most. Headers and payload are
    // built once and reused unchanged.
    for (int retries = 0;; ++retries) {
        auto result =
            winhttp_request(client.http, method, url, headers, payload, k_request_timeout, k_max_response, cancel);
        const bool can_retry = retries < k_max_retries;
        std::chrono::nanoseconds wait{0};
        if (!result) {
            // Of the transport failures, network errors alone are repeated, and just for retryable
            // requests, since the service may have acted before the connection broke. Anything
            // else, a cancel included, goes back at once.
            if (!can_retry || !retryable || !result.error().is<MedalError::Network>()) {
                return std::move(result.error());
            }
            wait = backoff(client.retry_base, retries);
        } else {
            if (!can_retry || !passing_failure(result->status, retryable)) {
                return final_result(*result);
            }
            const auto asked = retry_after(*result);
            if (const auto* seconds = std::get_if<std::chrono::seconds>(&asked)) {
                wait = *seconds;
            } else if (std::get<RetryAfter>(asked) == RetryAfter::too_long) {
                // The service wants more than 60 seconds: its refusal is returned now, because
                // retrying sooner would go against what it asked and waiting would stall the
                // caller.
                return final_result(*result);
            } else {
                wait = backoff(client.retry_base, retries);
            }
        }
        if (cancel) {
            // Even a wait of none: a request sent again after a Cancel might publish what the user dropped.
            if (auto waited = sleep_cancellable(*client.clock, wait, *cancel); !waited) {
                return std::move(waited.error());
            }
        } else if (wait.count() > 0) {
            client.clock->sleep_for(wait);
        }
    }
}

// Ids may arrive as text or as numbers, and both end up as text. Empty text counts as no id, and
// 42.0 gives "42".
std::optional<std::string> json_id_text(const JsonValue* value) {
    if (!value) {
        return std::nullopt;
    }
    if (const auto* text = value->as_string()) {
        return text->empty() ? std::nullopt : std::optional<std::string>(*text);
    }
    if (const auto* number = value->as_u64()) {
        return std::to_string(*number);
    }
    if (const auto* number = value->as_i64()) {
        return std::to_string(*number);
    }
    if (const auto* number = value->as_f64()) {
        // A whole number written with a fraction still names the same id.
        if (std::isfinite(*number) && std::trunc(*number) == *number && std::fabs(*number) < 9.2e18) {
            return std::to_string(static_cast<std::int64_t>(*number));
        }
        return json_format_f64(*number);
    }
    return std::nullopt;
}

std::optional<std::string> json_nonempty_text(const JsonValue* value) {
    if (!value) {
        return std::nullopt;
    }
    const auto* text = value->as_string();
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return *text;
}

// Takes a plain number, a number written as text, or an object that wraps one. In an object a
// "value" member is followed if present, and "limit" is then not looked at, even when "value"
// holds no number. A null pointer gives nothing, which also ends the recursion when both members
// are missing.
std::optional<double> json_number(const JsonValue* value) {
    if (!value) {
        return std::nullopt;
    }
    if (auto number = value->number()) {
        return number;
    }
    if (const auto* text = value->as_string()) {
        std::string_view digits = *text;
        // from_chars takes no "+", but a number written with one is still a number.
        if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-' && digits[1] != '+') {
            digits.remove_prefix(1);
        }
        double parsed = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        // "inf" and "nan" parse too, but no JSON number is ever either.
        if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || !std::isfinite(parsed)) {
            return std::nullopt;
        }
        return parsed;
    }
    if (const auto* object = value->as_object()) {
        if (const auto* inner = object->find("value")) {
            return json_number(inner);
        }
        return json_number(object->find("limit"));
    }
    return std::nullopt;
}

// Gives null both for a missing key and for a value that is not an object, so callers need not
// test the type first.
const JsonValue* json_member(const JsonValue& value, std::string_view key) {
    const auto* object = value.as_object();
    return object ? object->find(key) : nullptr;
}

// The flag is tested before the deadline, so a cancel already set is reported even for a duration
// of zero. Longer waits are cut into slices of at most 100 ms, which bounds how long a new cancel
// goes unnoticed. The deadline is fixed once, so oversleeping in one slice does not lengthen the
// whole wait.
MedalResult<void> sleep_cancellable(Clock& clock, std::chrono::nanoseconds duration, const std::atomic<bool>& cancel) {
    const auto deadline = clock.now() + duration;
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) {
            return MedalError(MedalError::Cancelled{});
        }
        const auto remaining = deadline - clock.now();
        if (remaining <= std::chrono::nanoseconds::zero()) {
            return {};
        }
        clock.sleep_for(std::min<std::chrono::nanoseconds>(remaining, k_cancel_slice));
    }
}

}  // namespace galvony::medal
