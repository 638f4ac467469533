#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "galvony/medal/errors.h"

namespace galvony::medal {

// Sent by every session and every request built here; the Medal client sends the same text.
inline constexpr std::string_view k_user_agent =
    "Galvony/0.1.3 (string_id_v2; simplified_signup; no_upscale; markdown; ACHIEVEMENT_QUESTS; feed_reason_v2; "
    "instrumentation_2025_08_20) win32 (x86_64) Environment/production";

// Sent in list order, exactly as given; nothing is added but Host, User-Agent (when the list has
// none) and Content-Length (when there is a body).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parts of the transport that tests replace. The defaults are the production ones.
struct HttpOptions {
    // PEM file of the authorities trusted instead of the system's; empty means the system's.
    std::string ca_file;
};

// A body sent in 256 KiB pieces. `read` fills the whole buffer it is given or fails; `keep_going`
// hears the count sent so far before each piece and once more after the last, and stops the
// request by answering false.
struct StreamBody {
    std::uint64_t total = 0;
    std::function<Expected<void, IoError>(std::span<char> buffer)> read;
    std::function<bool(std::uint64_t sent)> keep_going;
};

// No body, a block of bytes, or a stream.
using RequestBody = std::variant<std::monostate, std::string, StreamBody>;

// A request's body that is wiped when it goes out of scope: an encoded form or JSON body may carry
// a password, a code or a token.
struct SecretBody {
    RequestBody body;

    SecretBody() = default;
    SecretBody(const SecretBody&) = delete;
    SecretBody& operator=(const SecretBody&) = delete;
    ~SecretBody();
};

struct HttpResponse {
    std::uint16_t status = 0;
    HeaderList headers;  // in the order the server sent them
    std::string body;
};

// Owns the connection state that requests on it share (connections, TLS sessions, names looked up).
// Used by one thread at a time.
class HttpSession {
public:
    struct Impl;
    explicit HttpSession(std::unique_ptr<Impl> impl);
    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;
    ~HttpSession();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

MedalResult<HttpSession> winhttp_session_open(std::string_view user_agent, const HttpOptions& options = {});

// Where a request goes, as the transport reads it out of a URL.
struct UrlParts {
    bool secure = true;
    std::string host;  // without brackets
    std::uint16_t port = 443;
    std::string path;  // with its query, never empty
};

MedalResult<UrlParts> split_url(std::string_view url);

// One exchange, any status. Redirects come back as they are. The time-out bounds connecting and
// every pause in the traffic, never the whole exchange, so long uploads are not cut; zero means none.
// A set `cancel` flag ends the exchange with Cancelled within about a tenth of a second, whatever
// the server does meanwhile (a silent one included).
MedalResult<HttpResponse> winhttp_request(HttpSession& session, std::string_view method, std::string_view url,
                                          const HeaderList& headers, const RequestBody& body,
                                          std::chrono::nanoseconds timeout, std::uint64_t max_response,
                                          const std::atomic<bool>* cancel = nullptr);

// First header of that name, ignoring ASCII case.
std::optional<std::string> http_response_header(const HttpResponse& response, std::string_view name);

// What messages show of a URL: everything before the first "?".
std::string url_without_query(std::string_view url);

// A GET that follows at most 3 redirects by hand and returns the body of a 200. Only "https://"
// URLs, and URLs starting with `allowed_prefix` + "/", are requested. A set `cancel` flag ends it with
// Cancelled as it ends winhttp_request.
MedalResult<std::string> http_get_with_redirects(HttpSession& session, std::string_view url, std::string_view accept,
                                                 std::uint64_t max_response, std::chrono::nanoseconds timeout,
                                                 std::optional<std::string_view> allowed_prefix,
                                                 const std::atomic<bool>* cancel = nullptr);

// http_get_with_redirects on a session of its own, accepting anything, "https://" only.
MedalResult<std::string> http_get(std::string_view url, std::uint64_t max_response, std::chrono::nanoseconds timeout,
                                  const HttpOptions& options = {}, const std::atomic<bool>* cancel = nullptr);

// A form POST to an "https://" URL; any status is returned with its body.
MedalResult<HttpResponse> http_post_form(std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::nanoseconds timeout, const HttpOptions& options = {});

}  // namespace galvony::medal
