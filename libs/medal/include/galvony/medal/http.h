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

// How a request's time-out holds it.
enum class TimeLimit {
    // The whole exchange, from connecting to the last byte of the answer: for answers of bounded size,
    // so a server that sends slowly cannot hold the caller past its time-out.
    whole_exchange,
    // A big transfer, which may rightly outlast its time-out: it ends when nothing moves for a time-out,
    // or when, while bytes flow, fewer than k_floor_bytes_per_second on average move over a time-out.
    // The answer counts in its bytes after decryption, head and body, and is judged from its first
    // byte on. Waiting for the answer once every byte is sent is bounded by the time-out alone.
    floor_rate,
};

// The slowest a big transfer may go. A server or middlebox that keeps a connection alive with a
// trickle sends a few bytes a second; the slowest link anyone sends a clip over (poor mobile data)
// still carries several KiB a second. 1 KiB/s lies well clear of both, so only a transfer that makes
// no real headway is ended, never one on a merely slow link.
inline constexpr std::uint64_t k_floor_bytes_per_second = 1024;

// One exchange, any status. Redirects come back as they are. The time-out is read as `limit` says;
// zero means none. A set `cancel` flag ends the exchange with Cancelled within about a tenth of a
// second, whatever the server does meanwhile (a silent one included); a flag set before the call
// sends nothing.
MedalResult<HttpResponse> winhttp_request(HttpSession& session, std::string_view method, std::string_view url,
                                          const HeaderList& headers, const RequestBody& body,
                                          std::chrono::nanoseconds timeout, std::uint64_t max_response,
                                          const std::atomic<bool>* cancel = nullptr,
                                          TimeLimit limit = TimeLimit::whole_exchange);

// First header of that name, ignoring ASCII case.
std::optional<std::string> http_response_header(const HttpResponse& response, std::string_view name);

// What messages show of a URL: everything before the first "?", on one line.
std::string url_without_query(std::string_view url);

// A GET that follows at most 3 redirects by hand and returns the body of a 200. Only "https://"
// URLs, and URLs starting with `allowed_prefix` + "/", are requested. A set `cancel` flag ends it with
// Cancelled as it ends winhttp_request. The time-out holds each request as `limit` says.
MedalResult<std::string> http_get_with_redirects(HttpSession& session, std::string_view url, std::string_view accept,
                                                 std::uint64_t max_response, std::chrono::nanoseconds timeout,
                                                 std::optional<std::string_view> allowed_prefix,
                                                 const std::atomic<bool>* cancel = nullptr,
                                                 TimeLimit limit = TimeLimit::whole_exchange);

// http_get_with_redirects on a session of its own, accepting anything, "https://" only.
MedalResult<std::string> http_get(std::string_view url, std::uint64_t max_response, std::chrono::nanoseconds timeout,
                                  const HttpOptions& options = {}, const std::atomic<bool>* cancel = nullptr,
                                  TimeLimit limit = TimeLimit::whole_exchange);

// A form POST to an "https://" URL; any status is returned with its body.
MedalResult<HttpResponse> http_post_form(std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::nanoseconds timeout, const HttpOptions& options = {});

}  // namespace galvony::medal
