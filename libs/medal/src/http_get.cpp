/*
 * Fetches over GET with redirects followed by hand, and posts url-encoded forms, both on top of
 * winhttp_request. The transport has redirects turned off, so each hop comes back to the loop here
 * and its address is checked before a request goes out. http_get opens a session for one call,
 * while http_get_with_redirects borrows the caller's and uses it for all hops. The form path
 * follows no redirect and hands back the response whatever its status.
 */
#include <algorithm>
#include <chrono>

#include "galvony/medal/http.h"
#include "galvony/medal/util.h"
#include "galvony/platform/secret_store.h"

namespace galvony::medal {
namespace {

// The redirect that reaches this count fails, so at most three are followed and four requests
// sent.
constexpr int k_redirect_limit = 4;
// In bytes; a form answer of exactly this size still passes on_body, one byte more stops it.
constexpr std::uint64_t k_form_response_max = 8'388'608;

// Other 3xx codes, such as 304, are not followed and end as an error built from the response.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

MedalError refused(std::string_view url) { return MedalError::network("refused URL: " + url_without_query(url)); }

}  // namespace

MedalResult<std::string> http_get_with_redirects(HttpSession& session, std::string_view url, std::string_view accept,
                                                 std::uint64_t max_response, std::chrono::nanoseconds timeout,
                                                 std::optional<std::string_view> allowed_prefix,
                                                 const std::atomic<bool>* cancel, TimeLimit limit) {
    const HeaderList headers = {{"Accept", std::string(accept)}, {"User-Agent", std::string(k_user_agent)}};
    // Redirects or not, the caller asked for one answer: a bound on the whole holds for all its requests.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A timeout of zero or less means no limit to the watchdog, so it must go through unchanged
    // and not be raised to 1 ms below.
    const bool shared_deadline = limit == TimeLimit::whole_exchange && timeout.count() > 0;
    std::string current(url);
    int redirects = 0;
    for (;;) {
        const bool accepted = current.starts_with("https://") ||
                              (allowed_prefix && current.starts_with(std::string(*allowed_prefix) + "/"));
        if (!accepted) {
            return refused(current);
        }
        // What is left of the time, in whole milliseconds up, since the transport rounds down to them; and
        // never none, which would mean no bound at all: with no time left the request ends at once with the
        // transport's time-out.
        const auto left =
            shared_deadline
                ? std::max<std::chrono::nanoseconds>(
                      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                      std::chrono::milliseconds(1))
                : timeout;
        // max_response applies to each hop separately, and a redirect's own body counts against
        // it. Unless the deadline is shared, each hop also gets the full timeout.
        auto response =
            winhttp_request(session, "GET", current, headers, RequestBody{}, left, max_response, cancel, limit);
        if (!response) {
            return std::move(response.error());
        }
        if (is_redirect(response->status)) {
            auto location = http_response_header(*response, "location");
            if (!location || !(location->starts_with("https://") || location->starts_with("http://"))) {
                return MedalError::network("too many redirects");
            }
            if (++redirects >= k_redirect_limit) {
                return MedalError::network("too many redirects");
            }
            current = std::move(*location);
            continue;
        }
        // Only 200 counts as success; even a 204 becomes an error.
        if (response->status == 200) {
            return std::move(response->body);
        }
        return medal_error_from_response(response->status, response->body);
    }
}

MedalResult<std::string> http_get(std::string_view url, std::uint64_t max_response, std::chrono::nanoseconds timeout,
                                  const HttpOptions& options, const std::atomic<bool>* cancel, TimeLimit limit) {
    auto session = winhttp_session_open(k_user_agent, options);
    if (!session) {
        return std::move(session.error());
    }
    // Without an allowed prefix, the first address and each redirect target must be https.
    return http_get_with_redirects(*session, url, "*/*", max_response, timeout, std::nullopt, cancel, limit);
}

MedalResult<HttpResponse> http_post_form(std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::nanoseconds timeout, const HttpOptions& options) {
    if (!url.starts_with("https://")) {
        return refused(url);
    }
    // Owns the form text, so its destructor wipes it on each way out, including when no session
    // opens.
    SecretBody payload;
    std::string& body = payload.body.emplace<std::string>();
    for (const auto& [key, value] : fields) {
        // A field adds at least '=', so the body is empty only before the first one: a=x and b=y
        // give "a=x&b=y".
        if (!body.empty()) {
            body += '&';
        }
        body += url_encode(key);
        body += '=';
        std::string encoded = url_encode(value);
        body += encoded;
        // The encoded value is a copy of its own that payload's destructor doesn't reach.
        wipe_secret(encoded);
    }
    const HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                {"Accept", "application/json"},
                                {"User-Agent", std::string(k_user_agent)}};
    auto session = winhttp_session_open(k_user_agent, options);
    if (!session) {
        return std::move(session.error());
    }
    // libcurl reads the body in place, so payload has to outlive this call.
    return winhttp_request(*session, "POST", url, headers, payload.body, timeout, k_form_response_max);
}

// Wipes only a body held as a string; other kinds of body are left to their own destructors.
SecretBody::~SecretBody() {
    if (auto* text = std::get_if<std::string>(&body)) {
        wipe_secret(*text);
    }
}

}  // namespace galvony::medal
