/*
 * Runs an HTTP/1.1 server on loopback, with or without TLS, that records requests and sends what a
 * handler returns, including answers that are late, slow, stalled or cut off. An acceptor thread
 * gives each connection it takes on a worker thread, which does the handshake and then loops over
 * reading, recording, calling the handler and writing. The threads share one state: its lists and
 * counters are guarded by a mutex, the stop flag is atomic, and the rest is set before the
 * acceptor starts. Stopping raises the flag, joins the acceptor, then the workers, and closes the
 * listener last.
 */
#include "galvony/testing/fake_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "galvony/testing/test_pki.h"

namespace galvony::testing {
namespace {

using Clock = std::chrono::steady_clock;
// The longest single poll or sleep, so a waiting thread notices a stop or the deadline after about
// 20 ms.
constexpr auto k_slice = std::chrono::milliseconds(20);

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Header names are compared without regard to case. The casts are needed because tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::unique_ptr<SSL_CTX, SslCtxDeleter> make_context(const PemPair& identity) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        throw std::runtime_error("fake server: SSL_CTX_new");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    BIO* cert_bio = BIO_new_mem_buf(identity.certificate.data(), static_cast<int>(identity.certificate.size()));
    BIO* key_bio = BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok =
        cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
    // The context holds its own references to the certificate and key, so the local ones are
    // released on both paths, before the throw. These free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) {
        throw std::runtime_error("fake server: loading the test certificate");
    }
    return ctx;
}

}  // namespace

// With a repeated header the first one wins; the later ones can still be found in `headers`.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

FakeReply FakeReply::ok(std::string body) {
    FakeReply reply;
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::redirect(int status, std::string location) {
    FakeReply reply;
    reply.status = status;
    reply.reason = "Redirect";
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

struct FakeHttpsServer::State {
    // Called on worker threads without the mutex, so it may run for two connections at once and
    // has to guard what it shares.
    Handler handler;
    FakeServerOptions options;
    Clock::time_point deadline;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;  // guards the fields below
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::size_t failed_handshakes = 0;
    // A worker that has finished stays listed until stop() joins it.
    std::list<std::thread> workers;

    std::thread acceptor;

    // The deadline ends a server that nobody stops, though its threads still have to be joined by
    // stop().
    bool should_stop() const { return stopping.load() || Clock::now() >= deadline; }
    void accept_loop();
    void serve(int fd);
};

namespace {

// One accepted connection, TLS or plain, on a non-blocking socket. Every wait is cut into short
// slices so that stopping the server ends it promptly.
class Connection {
public:
    // Takes over `fd` and closes it in the destructor. A null `ctx` means plain HTTP. The stop
    // flag is held by reference and must outlive the connection.
    Connection(int fd, SSL_CTX* ctx, const std::atomic<bool>& stopping, Clock::time_point deadline)
        : fd_(fd), stopping_(stopping), deadline_(deadline) {
        if (ctx) {
            ssl_.reset(SSL_new(ctx));
            SSL_set_fd(ssl_.get(), fd_);
        }
    }
    ~Connection() { close(fd_); }

    bool handshake() {
        if (!ssl_) {
            return true;
        }
        for (;;) {
            // On a non-blocking socket the handshake takes several calls, each one going on from
            // where the last had to wait.
            const int result = SSL_accept(ssl_.get());
            if (result == 1) {
                return true;
            }
            if (!wait_for(SSL_get_error(ssl_.get(), result))) {
                return false;
            }
        }
    }

    // Bytes read; 0 when the peer closed; -1 on failure or when the server stops.
    long read_some(char* buffer, std::size_t size) {
        for (;;) {
            if (ssl_) {
                const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
                if (n > 0) {
                    return n;
                }
                const int error = SSL_get_error(ssl_.get(), n);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    return 0;
                }
                if (!wait_for(error)) {
                    // A socket error with a zero result counts as the peer having closed; other
                    // errors, a stop and the deadline give -1.
                    return error == SSL_ERROR_SYSCALL && n == 0 ? 0 : -1;
                }
            } else {
                const ssize_t n = recv(fd_, buffer, size, 0);
                if (n >= 0) {
                    return n;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return -1;
                }
                if (!wait(POLLIN)) {
                    return -1;
                }
            }
        }
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                // SSL_write takes an int, hence the cap of 1 MiB a call. A retry must pass the
                // same buffer and length, which holds because `data` only moves on after a
                // successful write.
                const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
                const int n = SSL_write(ssl_.get(), data.data(), chunk);
                if (n > 0) {
                    data.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (!wait_for(SSL_get_error(ssl_.get(), n))) {
                    return false;
                }
            } else {
                // With MSG_NOSIGNAL a vanished peer shows up as an error here instead of raising
                // SIGPIPE.
                const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    data.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return false;
                }
                if (!wait(POLLOUT)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Silence until the client goes away (or the server stops).
    void hold_until_peer_leaves() {
        char buffer[4096];
        while (read_some(buffer, sizeof buffer) > 0) {
        }
    }

    // Sleeps in slices, 50 ms as 20, 20 and about 10, and returns false when a stop or the
    // deadline cuts it short.
    bool sleep(std::chrono::milliseconds duration) {
        const auto until = Clock::now() + duration;
        while (Clock::now() < until) {
            if (stopping_.load() || Clock::now() >= deadline_) {
                return false;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(k_slice, until - Clock::now()));
        }
        return true;
    }

private:
    // TLS may need to write in order to read, or the reverse, so the direction to wait for comes
    // from OpenSSL and not from the caller's own operation. Errors other than these two cannot be
    // waited out.
    bool wait_for(int ssl_error) {
        if (ssl_error == SSL_ERROR_WANT_READ) {
            return wait(POLLIN);
        }
        if (ssl_error == SSL_ERROR_WANT_WRITE) {
            return wait(POLLOUT);
        }
        return false;
    }

    bool wait(short events) {
        for (;;) {
            if (stopping_.load() || Clock::now() >= deadline_) {
                return false;
            }
            pollfd entry{fd_, events, 0};
            const int ready = poll(&entry, 1, static_cast<int>(k_slice.count()));
            // A hang-up or socket error counts as ready too; the caller's next read or write then
            // meets it.
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    int fd_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    const std::atomic<bool>& stopping_;
    Clock::time_point deadline_;
};

// Expects the head with its closing empty line. "GET /a HTTP/1.1" gives the method "GET" and the
// target "/a"; a first line with fewer than two spaces gives no request, while a header line
// without a colon is skipped.
std::optional<RecordedRequest> parse_head(const std::string& head) {
    RecordedRequest request;
    request.head = head;
    std::size_t at = head.find("\r\n");
    request.request_line = head.substr(0, at);
    const auto first_space = request.request_line.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either, so the test
    // below covers both cases.
    const auto second_space = request.request_line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) {
        return std::nullopt;
    }
    request.method = request.request_line.substr(0, first_space);
    request.target = request.request_line.substr(first_space + 1, second_space - first_space - 1);
    at += 2;
    while (at < head.size()) {
        const auto end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) {
            break;
        }
        const std::string_view line(head.data() + at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1))));
        }
        at = end + 2;
    }
    return request;
}

// A Content-Length among the reply's own headers replaces the computed one, so a handler can
// announce a length that differs from the body.
std::string serialise(const FakeReply& reply) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        text += name + ": " + value + "\r\n";
        has_length = has_length || iequals(name, "Content-Length");
    }
    if (reply.content_length && !has_length) {
        text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    text += "\r\n";
    text += reply.body;
    return text;
}

// The wire text ends with the body.
bool write_paced(Connection& connection, std::string_view wire, const FakeReply& reply) {
    if (!reply.pace) {
        return connection.write_all(wire);
    }
    // Unless the head is to be paced as well, it goes out at once: of 120 wire bytes with a body
    // of 100, the first 20 are written directly and pacing starts at byte 20.
    const std::size_t head = reply.pace->head ? 0 : wire.size() - reply.body.size();
    if (head > 0 && !connection.write_all(wire.substr(0, head))) {
        return false;
    }
    // At least one byte a step, or the loop would never advance.
    const std::size_t step = std::max<std::size_t>(reply.pace->bytes, 1);
    for (std::size_t at = head; at < wire.size(); at += step) {
        // The pause comes before each piece, the first one included.
        if (!connection.sleep(reply.pace->every) || !connection.write_all(wire.substr(at, step))) {
            return false;
        }
    }
    return true;
}

}  // namespace

void FakeHttpsServer::State::accept_loop() {
    while (!should_stop()) {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(k_slice.count())) <= 0) {
            continue;
        }
        // Connection relies on a non-blocking socket: a blocking read would not notice a stop.
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex);
        // Counted before the limit is checked, so connections that are closed unserved are
        // included.
        ++connections;
        if (requests.size() >= options.max_requests) {
            close(fd);
            continue;
        }
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

// Serves one connection until it ends. Each return closes the socket through Connection's
// destructor, and that is how a client sees a refused or cut-off request.
void FakeHttpsServer::State::serve(int fd) {
    Connection connection(fd, tls.get(), stopping, deadline);
    if (!connection.handshake()) {
        std::lock_guard lock(mutex);
        // A handshake broken off by a stop or the deadline is counted here as well.
        ++failed_handshakes;
        return;
    }
    // Bytes read but not yet used. What follows one request stays here as the start of the next,
    // so a client may send several without waiting.
    std::string pending;
    char buffer[65536];
    for (;;) {
        // The head: everything up to the first empty line.
        std::size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read, so the head may pass the limit by up to one buffer.
            if (pending.size() > options.max_request_bytes) {
                return;
            }
            const long n = connection.read_some(buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        auto request = parse_head(pending.substr(0, head_end + 4));
        pending.erase(0, head_end + 4);
        if (!request) {
            return;
        }
        std::size_t length = 0;
        // A request without this header is taken to have no body, and a value that does not start
        // with a number reads as 0.
        if (auto declared = request->header("Content-Length")) {
            length = static_cast<std::size_t>(std::strtoull(declared->c_str(), nullptr, 10));
        }
        if (length > options.max_request_bytes) {
            return;
        }
        while (pending.size() < length) {
            const long n = connection.read_some(buffer, sizeof buffer);
            if (n <= 0) {
                // Leaves the loop but not the method, so a body cut short is still recorded: with
                // 100 bytes declared and 40 received, `body` holds the 40 and `complete` is false.
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t taken = std::min(length, pending.size());
        request->body = pending.substr(0, taken);
        request->complete = taken == length;
        pending.erase(0, taken);
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so a test can see the request while its answer is
            // still delayed or stalled.
            requests.push_back(*request);
        }
        if (!request->complete) {
            return;
        }

        const FakeReply reply = handler(*request);
        if (reply.delay.count() > 0 && !connection.sleep(reply.delay)) {
            return;
        }
        const std::string wire = serialise(reply);
        // A stall goes before a close, and either one leaves pacing aside. A count beyond the wire
        // text sends all of it.
        if (reply.stall_after) {
            connection.write_all(std::string_view(wire).substr(0, std::min(*reply.stall_after, wire.size())));
            connection.hold_until_peer_leaves();
            return;
        }
        if (reply.close_after) {
            connection.write_all(std::string_view(wire).substr(0, std::min(*reply.close_after, wire.size())));
            return;
        }
        // An answer without a computed length is ended by closing the connection, as the client
        // may have no other sign that the body is over.
        if (!write_paced(connection, wire, reply) || !reply.content_length) {
            return;
        }
        std::lock_guard lock(mutex);
        // Checked after the answer: with a limit of 1 the first request is still answered in full,
        // and then the connection closes.
        if (requests.size() >= options.max_requests) {
            return;
        }
    }
}

FakeHttpsServer::FakeHttpsServer(Handler handler, FakeServerOptions options) : state_(std::make_unique<State>()) {
    // A client that hangs up mid-answer must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    auto& state = *state_;
    state.handler = std::move(handler);
    state.options = options;
    state.deadline = Clock::now() + options.lifetime;
    if (options.tls == FakeTls::trusted) {
        state.tls = make_context(TestPki::shared().server());
    } else if (options.tls == FakeTls::unrelated) {
        state.tls = make_context(TestPki::shared().other_server());
    }

    const int family = options.ipv6 ? AF_INET6 : AF_INET;
    // The listener does not block either: if a client leaves between poll and accept4, the
    // acceptor gets an error and goes on to check for a stop.
    state.listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state.listener < 0) {
        throw std::runtime_error("fake server: socket");
    }
    int bound = -1;
    if (options.ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        bound = bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        // The port stays 0, so the system picks a free one, which getsockname reads back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || listen(state.listener, 16) != 0) {
        close(state.listener);
        throw std::runtime_error("fake server: cannot listen on loopback");
    }
    sockaddr_storage actual{};
    socklen_t length = sizeof actual;
    getsockname(state.listener, reinterpret_cast<sockaddr*>(&actual), &length);
    state.port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&actual)->sin_port);
    // Started last, because the acceptor and workers read the handler, options, deadline, TLS
    // context and listener without a lock.
    state.acceptor = std::thread([&state] { state.accept_loop(); });
}

FakeHttpsServer::~FakeHttpsServer() { stop(); }

// May run twice, as when a test stops the server before destroying it: the second call finds
// nothing to join or close. A handler that blocks holds it up, and a handler must not call it,
// since a thread cannot join itself.
void FakeHttpsServer::stop() {
    auto& state = *state_;
    state.stopping = true;
    if (state.acceptor.joinable()) {
        // Joined first, so no worker can be added once the list has been taken.
        state.acceptor.join();
    }
    std::list<std::thread> workers;
    {
        std::lock_guard lock(state.mutex);
        // Taken under the lock but joined without it: a worker on its way out may need the same
        // mutex, and joining with it held would deadlock.
        workers.swap(state.workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    if (state.listener >= 0) {
        close(state.listener);
        state.listener = -1;
    }
}

std::uint16_t FakeHttpsServer::port() const { return state_->port; }

std::string FakeHttpsServer::base_url() const {
    const char* scheme = state_->options.tls == FakeTls::none ? "http://" : "https://";
    // An IPv6 address needs brackets in a URL to set its colons apart from the port's.
    const char* host = state_->options.ipv6 ? "[::1]" : "127.0.0.1";
    return std::string(scheme) + host + ":" + std::to_string(state_->port);
}

// Returns a copy, so the caller can go through it while workers add more.
std::vector<RecordedRequest> FakeHttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeHttpsServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t FakeHttpsServer::failed_handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->failed_handshakes;
}

}  // namespace galvony::testing
