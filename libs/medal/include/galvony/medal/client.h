#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "galvony/medal/errors.h"
#include "galvony/medal/http.h"
#include "galvony/medal/net_env.h"
#include "galvony/medal/session.h"
#include "galvony/platform/json.h"

namespace galvony::medal {

// One thread's handle on the Medal API: made for an action, used for its few requests, dropped.
// Nothing in it changes after creation; a sign-in hands its new session to the caller instead.
struct MedalClient {
    std::string base_url;   // without trailing "/"
    std::string web_url;    // the site that serves the passkey page, without trailing "/"
    std::string client_id;  // sent as X-Medal-Client-ID
    std::optional<MedalSession> session;
    std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(2);
    MedalParameters parameters;
    ShellOptions shell;
    Clock* clock = &system_clock();
    HttpSession http;
};

MedalResult<MedalClient> medal_client_new(std::string_view base_url, std::optional<MedalSession> session,
                                          const NetEnvironment& env = NetEnvironment{});

// The API base URL, site, parameters and clock all taken from the environment.
MedalResult<MedalClient> medal_client_new(const NetEnvironment& env, std::optional<MedalSession> session);

// One API call: the fixed headers, a compact body with sorted keys, the retries the status and
// the `retryable` flag allow, and the answer as JSON (null for an empty one) or an error. A set
// `cancel` flag ends it with Cancelled, on the wire or in a wait between retries; set before the
// call, it sends nothing.
MedalResult<JsonValue> medal_request(MedalClient& client, std::string_view method, std::string_view path,
                                     const std::optional<JsonValue>& body, bool needs_session, bool retryable,
                                     const std::atomic<bool>* cancel = nullptr);

// The service's JSON varies in shape; these readers take what they can and never fail.
// A non-empty string, or a number as its decimal text.
std::optional<std::string> json_id_text(const JsonValue* value);
// A non-empty string only.
std::optional<std::string> json_nonempty_text(const JsonValue* value);
// A number, a string that is wholly a finite number, or an object's "value" (else "limit") by the same rule.
std::optional<double> json_number(const JsonValue* value);

// The member of an object, or null when the value is no object or lacks it.
const JsonValue* json_member(const JsonValue& value, std::string_view key);

// Sleeps in slices of at most 100 ms and stops with Cancelled as soon as the flag is seen set.
MedalResult<void> sleep_cancellable(Clock& clock, std::chrono::nanoseconds duration, const std::atomic<bool>& cancel);

}  // namespace galvony::medal
