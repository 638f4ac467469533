#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace galvony::testing {

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it arrived.
struct RecordedRequest {
    std::string head;          // the raw bytes from the request line to the empty line, inclusive
    std::string request_line;  // without CR LF
    std::string method;
    std::string target;
    WireHeaders headers;    // in arrival order, names as written, values without surrounding blanks
    std::string body;       // what arrived of the Content-Length bytes
    bool complete = false;  // the whole body arrived

    // First header of that name, ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server answers, and how badly.
struct FakeReply {
    int status = 200;
    std::string reason = "OK";
    WireHeaders headers;  // sent in this order; duplicates are sent as they are
    std::string body;
    bool content_length = true;  // false: no Content-Length, the body ends when the connection closes

    std::chrono::milliseconds delay{0};      // silence before the first byte of the answer
    std::optional<std::size_t> stall_after;  // send this many bytes, then silence until the client leaves
    std::optional<std::size_t> close_after;  // send this many bytes, then close the connection

    // A slow sender, steady or crawling: the head goes at once, the body `bytes` at a time, `every` apart.
    // With `head`, the answer crawls from its first byte, head included.
    struct Pace {
        std::size_t bytes = 1;
        std::chrono::milliseconds every{0};
        bool head = false;
    };
    std::optional<Pace> pace;

    static FakeReply ok(std::string body);
    static FakeReply redirect(int status, std::string location);
};

enum class FakeTls {
    trusted,    // a certificate from TestPki's first authority
    unrelated,  // a certificate from the second, unrelated authority
    none,       // plain HTTP
};

struct FakeServerOptions {
    FakeTls tls = FakeTls::trusted;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    // Bounds, so a test that goes wrong cannot keep the server busy: requests answered, the
    // server's whole life, and the size of one request.
    std::size_t max_requests = 64;
    std::chrono::seconds lifetime{60};
    std::size_t max_request_bytes = std::size_t{64} << 20;
};

// An HTTPS (or HTTP) server on a loopback address and an ephemeral port, inside the test process.
// It reads each request itself, so tests see what went on the wire: header order, duplicates and
// all. One thread per connection; connections are kept alive between requests.
class FakeHttpsServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    explicit FakeHttpsServer(Handler handler, FakeServerOptions options = {});
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>", "https://[::1]:<port>" or "http://…".
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Every request that reached the server, complete or not, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t connection_count() const;
    std::size_t failed_handshakes() const;

    // Closes every connection and stops; also done by the destructor.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace galvony::testing
