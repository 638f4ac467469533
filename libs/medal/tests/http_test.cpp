#include "galvony/medal/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include "galvony/testing/eventually.h"
#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/test_pki.h"

namespace galvony::medal {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::FakeServerOptions;
using testing::FakeTls;
using testing::RecordedRequest;
using testing::TempDir;
using testing::TestPki;

const std::string k_ua(k_user_agent);

template <class Predicate>
bool eventually(Predicate predicate) {
    return testing::eventually(predicate, 5s);
}

std::string host_of(const FakeHttpsServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

class HttpTest : public ::testing::Test {
protected:
    HttpSession open_session() {
        auto session = winhttp_session_open(k_user_agent, options);
        EXPECT_TRUE(session);
        return std::move(*session);
    }

    TempDir dir;
    HttpOptions options{TestPki::shared().write_ca_file(dir.path()).string()};
};

template <typename T>
std::string error_text(const MedalResult<T>& result) {
    return result ? std::string("no error") : medal_error_debug(result.error());
}

// A network error of the timeout's code: the limit may fall in any phase (on a busy machine even the
// handshake), and curl words each its own way.
bool timed_out(const std::string& debug) {
    return debug.starts_with("Network(\"") && debug.ends_with("(0x0000001C)\")");
}

// A way of fetching that must end timed out, and the error it ended with.
struct TimeOutCase {
    const char* name;
    std::function<std::string()> fetch;
};

// Each case ends timed out, no sooner than `least` after it began and before `most`.
void expect_each_times_out(std::span<const TimeOutCase> cases, std::chrono::milliseconds least,
                           std::chrono::milliseconds most) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const std::string fetched = c.fetch();
        EXPECT_TRUE(timed_out(fetched)) << fetched;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, least);
        EXPECT_LT(took, most);
    }
}

TEST_F(HttpTest, GetSendsExactlyItsHeaders) {
    FakeHttpsServer server([](const RecordedRequest&) { return FakeReply::ok("hello"); });
    auto body = http_get(server.url("/a/b?token=x%20y"), 1024, 5s, options);
    ASSERT_TRUE(body) << error_text(body);
    EXPECT_EQ(*body, "hello");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "GET /a/b?token=x%20y HTTP/1.1\r\nHost: " + host_of(server) +
                                    "\r\nAccept: */*\r\nUser-Agent: " + k_ua + "\r\n\r\n");
}

TEST_F(HttpTest, FormPostSendsExactlyItsHeadersAndEncodedBody) {
    FakeHttpsServer server([](const RecordedRequest&) {
        FakeReply reply = FakeReply::ok(R"({"access_token":"t"})");
        reply.status = 400;
        reply.reason = "Bad Request";
        return reply;
    });
    auto response =
        http_post_form(server.url("/api/oauth2/token"), {{"grant_type", "a b/c"}, {"é", ""}, {"k", "&="}}, 5s, options);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, R"({"access_token":"t"})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = "grant_type=a%20b%2Fc&%C3%A9=&k=%26%3D";
    EXPECT_EQ(requests[0].head, "POST /api/oauth2/token HTTP/1.1\r\nHost: " + host_of(server) +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: "
                                    "application/json\r\nUser-Agent: " +
                                    k_ua + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(requests[0].body, body);
}

TEST_F(HttpTest, RequestAddsNothingOfItsOwn) {
    FakeHttpsServer server([](const RecordedRequest&) { return FakeReply::ok(""); });
    auto session = open_session();
    // A large block would make libcurl ask "Expect: 100-continue"; a body would make it add a
    // Content-Type and any request an Accept.
    const std::string block(1'500'000, 'b');
    const HeaderList headers = {{"X-Medal-Client-ID", "id"}, {"X-Dup", "1"}, {"X-Dup", "2"}, {"X-Empty", ""}};
    auto response = winhttp_request(session, "PUT", server.url("/upload"), headers, RequestBody{block}, 5s, 1024);
    ASSERT_TRUE(response);
    auto deleted = winhttp_request(session, "DELETE", server.url("/clip/1"), {}, RequestBody{}, 5s, 1024);
    ASSERT_TRUE(deleted);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].head, "PUT /upload HTTP/1.1\r\nHost: " + host_of(server) + "\r\nUser-Agent: " + k_ua +
                                    "\r\nX-Medal-Client-ID: id\r\nX-Dup: 1\r\nX-Dup: 2\r\nX-Empty:\r\nContent-Length: "
                                    "1500000\r\n\r\n");
    EXPECT_EQ(requests[0].body, block);
    EXPECT_EQ(requests[1].head,
              "DELETE /clip/1 HTTP/1.1\r\nHost: " + host_of(server) + "\r\nUser-Agent: " + k_ua + "\r\n\r\n");
}

TEST_F(HttpTest, HeaderWithLineBreakIsRefusedUnsent) {
    FakeHttpsServer server([](const RecordedRequest&) { return FakeReply::ok(""); });
    auto session = open_session();
    const HeaderList headers = {{"X-Authentication", "1,key\r\nX-Injected: yes"}};
    auto response = winhttp_request(session, "GET", server.url("/"), headers, RequestBody{}, 5s, 1024);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), MedalError::network("bad header: X-Authentication"));
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpTest, UrlSplittingOnTheWire) {
    FakeHttpsServer server([](const RecordedRequest& request) { return FakeReply::ok(request.target); });
    FakeHttpsServer server6([](const RecordedRequest& request) { return FakeReply::ok(request.target); },
                            FakeServerOptions{.ipv6 = true});
    FakeHttpsServer plain([](const RecordedRequest& request) { return FakeReply::ok(request.target); },
                          FakeServerOptions{.tls = FakeTls::none});
    auto session = open_session();
    struct Case {
        std::string url;
        std::string target;
        std::string host;
    };
    const Case cases[] = {
        {server.base_url(), "/", host_of(server)},
        {server.base_url() + "?x=1", "/?x=1", host_of(server)},
        {server.base_url() + "/p/q?a=%2F&b", "/p/q?a=%2F&b", host_of(server)},
        {"https://localhost:" + std::to_string(server.port()) + "/l", "/l",
         "localhost:" + std::to_string(server.port())},
        {server6.base_url() + "/six", "/six", "[::1]:" + std::to_string(server6.port())},
        {"https://[::1]:+" + std::to_string(server6.port()) + "/plus", "/plus",
         "[::1]:" + std::to_string(server6.port())},
        {plain.base_url() + "/plain", "/plain", host_of(plain)},
    };
    for (const auto& c : cases) {
        auto response = winhttp_request(session, "GET", c.url, {}, RequestBody{}, 5s, 1024);
        ASSERT_TRUE(response) << c.url << ": " << medal_error_debug(response.error());
        EXPECT_EQ(response->status, 200) << c.url;
        EXPECT_EQ(response->body, c.target) << c.url;
    }
    const auto hosts = [](const FakeHttpsServer& s) {
        std::vector<std::string> result;
        for (const auto& request : s.requests()) {
            result.push_back(request.header("Host").value_or("none"));
        }
        return result;
    };
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(hosts(server),
              (std::vector<std::string>{host_of(server), host_of(server), host_of(server), "localhost:" + port}));
    EXPECT_EQ(hosts(server6).size(), 2u);
    EXPECT_EQ(hosts(plain), (std::vector<std::string>{host_of(plain)}));

    // The convenience functions refuse plain HTTP before anything is sent.
    auto got = http_get(plain.url("/x?token=1"), 1024, 5s, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MedalError::network("refused URL: " + plain.url("/x")));
    auto posted = http_post_form(plain.url("/x?token=1"), {}, 5s, options);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), MedalError::network("refused URL: " + plain.url("/x")));
    EXPECT_EQ(plain.connection_count(), 1u);

    auto bad = winhttp_request(session, "GET", "https://127.0.0.1:70000/x?k=1", {}, RequestBody{}, 5s, 1024);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), MedalError::network("bad URL: https://127.0.0.1:70000/x"));
}

TEST_F(HttpTest, Redirects) {
    // /hop/N redirects to /hop/N+1 with the given status until N reaches `last`, which answers 200.
    std::atomic<int> last{0};
    std::atomic<int> status{302};
    FakeHttpsServer server([&](const RecordedRequest& request) {
        const int n = std::stoi(request.target.substr(5));
        if (n >= last) {
            return FakeReply::ok("arrived at " + std::to_string(n));
        }
        const std::string next = "/hop/" + std::to_string(n + 1) + "?sig=1";
        return FakeReply::redirect(status, "https://" + request.header("Host").value_or("") + next);
    });
    auto session = open_session();

    struct Case {
        int status;
        int last;
        std::string outcome;
        std::size_t requests;
    };
    const Case cases[] = {
        {301, 0, "arrived at 0", 1},
        {301, 3, "arrived at 3", 4},
        {302, 3, "arrived at 3", 4},
        {303, 3, "arrived at 3", 4},
        {307, 2, "arrived at 2", 3},
        {308, 3, "arrived at 3", 4},
        {302, 4, "Network(\"too many redirects\")", 4},
        {307, 100, "Network(\"too many redirects\")", 4},
        {300, 3, "Api { status: 300, message: \"\", id: none }", 1},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        status = c.status;
        last = c.last;
        auto body = http_get_with_redirects(session, server.url("/hop/0"), "*/*", 1024, 5s, std::nullopt);
        EXPECT_EQ(body ? *body : medal_error_debug(body.error()), c.outcome) << c.status << " " << c.last;
        const auto requests = server.requests();
        EXPECT_EQ(requests.size() - seen, c.requests) << c.status << " " << c.last;
        seen = requests.size();
    }
}

TEST_F(HttpTest, UnusableRedirects) {
    FakeHttpsServer plain([](const RecordedRequest&) { return FakeReply::ok("plain"); },
                          FakeServerOptions{.tls = FakeTls::none});
    FakeHttpsServer server([&](const RecordedRequest& request) {
        if (request.target == "/to-http") {
            return FakeReply::redirect(302, plain.url("/x?token=secret"));
        }
        if (request.target == "/relative") {
            return FakeReply::redirect(302, "/elsewhere");
        }
        if (request.target == "/no-content") {
            FakeReply reply;
            reply.status = 204;
            reply.reason = "No Content";
            return reply;
        }
        if (request.target == "/missing") {
            FakeReply reply = FakeReply::ok(R"({"errorMessage":"Gone","errorId":7})");
            reply.status = 404;
            return reply;
        }
        FakeReply reply;
        reply.status = 302;
        reply.reason = "Found";
        return reply;
    });
    auto session = open_session();
    const std::pair<const char*, MedalError> cases[] = {
        {"/to-http", MedalError::network("refused URL: " + plain.url("/x"))},
        {"/no-location", MedalError::network("too many redirects")},
        {"/relative", MedalError::network("too many redirects")},
        {"/no-content", MedalError::api(204, "")},
        {"/missing", MedalError::api(404, "Gone", "7")},
    };
    for (const auto& [path, error] : cases) {
        auto body = http_get_with_redirects(session, server.url(path), "*/*", 1024, 5s, std::nullopt);
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error(), error) << path << ": " << medal_error_debug(body.error());
    }
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(plain.connection_count(), 0u);

    // An allowed prefix lets a caller reach its own plain-HTTP address, and nothing beside it.
    auto allowed = http_get_with_redirects(session, plain.url("/x"), "*/*", 1024, 5s, plain.base_url());
    EXPECT_EQ(allowed ? *allowed : medal_error_debug(allowed.error()), "plain");
    auto lookalike = http_get_with_redirects(session, plain.base_url() + "0/x", "*/*", 1024, 5s, plain.base_url());
    EXPECT_FALSE(lookalike);
}

TEST_F(HttpTest, SizeCapWhileReceiving) {
    const std::string body(100'000, 'z');
    for (bool declared : {true, false}) {
        FakeHttpsServer server([&](const RecordedRequest&) {
            FakeReply reply = FakeReply::ok(body);
            reply.content_length = declared;
            return reply;
        });
        auto exact = http_get(server.url("/"), body.size(), 5s, options);
        ASSERT_TRUE(exact) << declared << " " << error_text(exact);
        EXPECT_EQ(exact->size(), body.size());
        auto over = http_get(server.url("/"), body.size() - 1, 5s, options);
        ASSERT_FALSE(over) << declared;
        EXPECT_EQ(over.error(), MedalError::network("response too large")) << medal_error_debug(over.error());
    }
}

TEST_F(HttpTest, ResponseHeadersInArrivalOrder) {
    FakeHttpsServer server([](const RecordedRequest&) {
        FakeReply reply = FakeReply::ok("{}");
        reply.headers = {{"X-B", "1"}, {"X-Goog-Hash", "  crc32c=AAAAAA==  "}, {"X-A", "2"}, {"x-b", "3"}};
        return reply;
    });
    auto session = open_session();
    auto response = winhttp_request(session, "GET", server.url("/"), {}, RequestBody{}, 5s, 1024);
    ASSERT_TRUE(response);
    const HeaderList expected = {
        {"X-B", "1"}, {"X-Goog-Hash", "crc32c=AAAAAA=="}, {"X-A", "2"}, {"x-b", "3"}, {"Content-Length", "2"}};
    EXPECT_EQ(response->headers, expected);
    EXPECT_EQ(http_response_header(*response, "x-goog-hash"), "crc32c=AAAAAA==");
    EXPECT_EQ(http_response_header(*response, "X-b"), "1");
}

struct StreamRun {
    std::vector<std::uint64_t> asked;
    std::vector<std::size_t> pieces;
};

StreamBody pattern_stream(std::uint64_t total, StreamRun& run, std::optional<std::uint64_t> stop_at = std::nullopt) {
    auto offset = std::make_shared<std::uint64_t>(0);
    return StreamBody{
        total,
        [&run, offset](std::span<char> buffer) -> Expected<void, IoError> {
            run.pieces.push_back(buffer.size());
            for (char& c : buffer) {
                c = static_cast<char>('a' + (*offset)++ % 26);
            }
            return {};
        },
        [&run, stop_at](std::uint64_t sent) {
            run.asked.push_back(sent);
            return !stop_at || sent < *stop_at;
        },
    };
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

TEST_F(HttpTest, StreamedBodies) {
    FakeHttpsServer server(
        [](const RecordedRequest& request) { return FakeReply::ok(std::to_string(request.body.size())); });
    auto session = open_session();

    StreamRun whole;
    auto sent =
        winhttp_request(session, "PUT", server.url("/put"), {}, RequestBody{pattern_stream(600'000, whole)}, 5s, 1024);
    ASSERT_TRUE(sent) << medal_error_debug(sent.error());
    EXPECT_EQ(whole.asked, (std::vector<std::uint64_t>{0, 262'144, 524'288, 600'000}));
    EXPECT_EQ(whole.pieces, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Content-Length"), "600000");
    EXPECT_EQ(server.requests()[0].body, pattern(600'000));

    StreamRun empty;
    auto nothing =
        winhttp_request(session, "POST", server.url("/empty"), {}, RequestBody{pattern_stream(0, empty)}, 5s, 1024);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(empty.asked, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(empty.pieces.empty());
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].header("Content-Length"), "0");

    StreamRun huge;
    auto too_large = winhttp_request(session, "PUT", server.url("/huge"), {},
                                     RequestBody{pattern_stream(4'294'967'296ULL, huge)}, 5s, 1024);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), MedalError(MedalError::TooLarge{4095}));
    EXPECT_TRUE(huge.asked.empty());
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpTest, StreamStopsWhenAskedOrWhenTheReaderFails) {
    FakeHttpsServer server([](const RecordedRequest&) { return FakeReply::ok(""); });
    auto session = open_session();

    for (std::uint64_t stop_at : {std::uint64_t{262'144}, std::uint64_t{600'000}}) {
        StreamRun run;
        auto stopped = winhttp_request(session, "PUT", server.url("/cancel"), {},
                                       RequestBody{pattern_stream(600'000, run, stop_at)}, 5s, 1024);
        ASSERT_FALSE(stopped) << stop_at;
        EXPECT_EQ(stopped.error(), MedalError(MedalError::Cancelled{})) << medal_error_debug(stopped.error());
        EXPECT_EQ(run.asked.back(), stop_at);
    }
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.complete);
        EXPECT_LT(request.body.size(), 600'000u);
    }

    StreamBody failing{600'000,
                       [](std::span<char>) -> Expected<void, IoError> {
                           return IoError{5, "Input/output error"};
                       },
                       [](std::uint64_t) { return true; }};
    auto failed = winhttp_request(session, "PUT", server.url("/io"), {}, RequestBody{failing}, 5s, 1024);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), MedalError::io(IoError{5, "Input/output error"}));
}

TEST_F(HttpTest, InactivityTimeOut) {
    FakeHttpsServer server([](const RecordedRequest& request) {
        FakeReply reply = FakeReply::ok(std::string(10'000, 'x'));
        if (request.target == "/silent") {
            reply.stall_after = 0;
        } else if (request.target == "/half") {
            reply.stall_after = 5'000;
        } else if (request.target == "/late") {
            reply.delay = 250ms;
        }
        return reply;
    });
    auto session = open_session();
    for (const TimeLimit limit : {TimeLimit::whole_exchange, TimeLimit::floor_rate}) {
        for (const char* path : {"/silent", "/half"}) {
            SCOPED_TRACE(path);
            const auto start = std::chrono::steady_clock::now();
            auto response =
                winhttp_request(session, "GET", server.url(path), {}, RequestBody{}, 300ms, 1 << 20, nullptr, limit);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_FALSE(response);
            EXPECT_TRUE(timed_out(medal_error_debug(response.error()))) << medal_error_debug(response.error());
            EXPECT_GE(took, 300ms);
            EXPECT_LT(took, 3s);
        }
    }
    // The session stays usable after a failure, and an answer that comes within the limit is taken: the
    // limit leaves room for a new connection and its handshake on a busy machine.
    auto after = winhttp_request(session, "GET", server.url("/late"), {}, RequestBody{}, 2s, 1 << 20);
    ASSERT_TRUE(after) << medal_error_debug(after.error());
    EXPECT_EQ(after->body.size(), 10'000u);
}

// A GET waiting for a server that holds its answer far longer than the flag takes to be set: the flag ends it
// as cancelled, long before the answer or the time-out, also while it follows a redirect.
TEST_F(HttpTest, GetEndsWhenCancelledWhileTheServerHoldsItsAnswer) {
    FakeHttpsServer server([&](const RecordedRequest& request) {
        if (request.target == "/moved") return FakeReply::redirect(302, server.url("/held"));
        FakeReply reply = FakeReply::ok("late");
        reply.delay = 8s;
        return reply;
    });
    struct Case {
        const char* path;
        std::size_t requests;  // that reach the server before it holds its answer
    } cases[] = {{"/held", 1}, {"/moved", 2}};
    for (const Case& c : cases) {
        std::atomic<bool> cancel{false};
        std::optional<MedalResult<std::string>> got;
        std::chrono::steady_clock::time_point ended;
        const auto before = server.requests().size();
        std::thread getting([&] {
            got = http_get(server.url(c.path), 1024, 20s, options, &cancel);
            ended = std::chrono::steady_clock::now();
        });
        const bool held = eventually([&] { return server.requests().size() >= before + c.requests; });
        const auto set = std::chrono::steady_clock::now();
        cancel.store(true);
        getting.join();
        ASSERT_TRUE(held) << c.path;
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got) << c.path;
        EXPECT_EQ(got->error(), MedalError(MedalError::Cancelled{})) << medal_error_debug(got->error());
        EXPECT_LT(ended - set, 3s) << c.path;
    }
}

TEST_F(HttpTest, ConnectTimeOut) {
    // The kernel completes the TCP connection from the backlog, but nobody ever accepts it, so the
    // TLS handshake never starts.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    const auto start = std::chrono::steady_clock::now();
    auto got = http_get(url, 1024, 300ms, options);
    const auto took = std::chrono::steady_clock::now() - start;
    close(listener);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<MedalError::Network>()) << medal_error_debug(got.error());
    // libcurl keeps its own clock, read a moment before ours; a few milliseconds either side is the same time-out.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
}

// One byte every half second never lets the line fall silent, yet the answer would take many minutes.
// An answer of bounded size is held to its time-out as a whole, however it is fetched, and also when the
// time goes on redirects that each come within it.
TEST_F(HttpTest, ASlowSenderIsHeldToTheWholeTimeOut) {
    FakeHttpsServer server([&](const RecordedRequest& request) {
        FakeReply reply = FakeReply::ok(std::string(3000, 'x'));
        if (request.target == "/hop1" || request.target == "/hop2") {
            reply = FakeReply::redirect(302, server.url(request.target == "/hop1" ? "/hop2" : "/hop3"));
        }
        if (request.target.starts_with("/hop")) {
            reply.delay = 800ms;
        } else {
            reply.pace = FakeReply::Pace{1, 500ms};
        }
        return reply;
    });
    auto session = open_session();
    const TimeOutCase cases[] = {
        {"GET", [&] { return error_text(http_get(server.url("/crawl"), 1 << 20, 2s, options)); }},
        {"form POST",
         [&] {
             return error_text(http_post_form(server.url("/crawl"), {{"a", "b"}}, 2s, options));
         }},
        {"request on a session",
         [&] { return error_text(winhttp_request(session, "GET", server.url("/crawl"), {}, {}, 2s, 1 << 20)); }},
        {"three hops of 0.8 s", [&] { return error_text(http_get(server.url("/hop1"), 1 << 20, 2s, options)); }},
    };
    expect_each_times_out(cases, 2s, 6s);
}

// A big download may outlast its time-out as long as it moves at a modest steady pace; one that crawls below
// the floor rate ends within two time-outs.
TEST_F(HttpTest, ABigTransferEndsOnlyWhenItCrawls) {
    const std::string steady(96 * 1024, 's');
    FakeHttpsServer server([&](const RecordedRequest& request) {
        if (request.target == "/steady") {
            FakeReply reply = FakeReply::ok(steady);
            reply.pace = FakeReply::Pace{8192, 250ms};
            return reply;
        }
        FakeReply reply = FakeReply::ok(std::string(3000, 'x'));
        reply.pace = FakeReply::Pace{1, 500ms};
        return reply;
    });
    auto start = std::chrono::steady_clock::now();
    auto body = http_get(server.url("/steady"), 1 << 20, 2s, options, nullptr, TimeLimit::floor_rate);
    ASSERT_TRUE(body) << medal_error_debug(body.error());
    EXPECT_EQ(*body, steady);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);

    start = std::chrono::steady_clock::now();
    auto crawl = http_get(server.url("/crawl"), 1 << 20, 2s, options, nullptr, TimeLimit::floor_rate);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(crawl);
    EXPECT_TRUE(timed_out(medal_error_debug(crawl.error()))) << medal_error_debug(crawl.error());
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 8s);
}

// A big transfer's answer that crawls from its very first byte, ten bytes a second, is judged by every byte
// as it arrives: it ends one time-out after it began, not one time-out after its first header line was whole
// (each line comes within the time-out, so the line never looks silent), and neither sooner nor later for the
// body sent before it or the pause before its first byte.
TEST_F(HttpTest, AnAnswerThatCrawlsFromItsFirstByteEndsOneTimeOutOn) {
    FakeHttpsServer server([](const RecordedRequest& request) {
        FakeReply reply = FakeReply::ok(std::string(3000, 'x'));
        reply.reason = "OK, slowly";  // a status line of 24 bytes: 2.4 s
        reply.pace = FakeReply::Pace{1, 100ms, true};
        if (request.target == "/late") {
            reply.delay = 1500ms;
        }
        return reply;
    });
    auto session = open_session();
    const auto upload = [&](std::uint64_t bytes, const char* path = "/clip") {
        const StreamBody body{bytes,
                              [](std::span<char> buffer) -> Expected<void, IoError> {
                                  std::fill(buffer.begin(), buffer.end(), 'u');
                                  return {};
                              },
                              [](std::uint64_t) { return true; }};
        return error_text(winhttp_request(session, "PUT", server.url(path), {}, RequestBody{body}, 3s, 1 << 20, nullptr,
                                          TimeLimit::floor_rate));
    };
    const TimeOutCase cases[] = {
        {"download",
         [&] {
             return error_text(http_get(server.url("/list"), 1 << 20, 3s, options, nullptr, TimeLimit::floor_rate));
         }},
        // Too little to lift the average over the floor for the time-out.
        {"upload", [&] { return upload(256); }},
        // Enough to lift it for a whole time-out, were the answer judged together with the body.
        {"upload of a small clip", [&] { return upload(64 * 1024); }},
    };
    // Counted by whole lines, the judgement would begin with the status line and end 5.4 s in.
    expect_each_times_out(cases, 3s, 4500ms);
    // The service thinks for 1.5 s before it answers: the crawl still has its whole time-out.
    const TimeOutCase late[] = {{"upload answered after a pause", [&] { return upload(256, "/late"); }}};
    expect_each_times_out(late, 4500ms, 6s);
}

// A sender that wraps each byte, or each few, in a TLS record of its own puts many times its data on the wire.
// The floor rate judges the data: each of these stays below the floor in data (above it on the wire) and
// ends one time-out in, long before its answer would be whole.
TEST_F(HttpTest, ATrickleInTinyTlsRecordsEndsOneTimeOutIn) {
    FakeHttpsServer server([](const RecordedRequest& request) {
        FakeReply reply = FakeReply::ok(std::string(20'000, 'x'));
        if (request.target == "/byte") {
            reply.pace = FakeReply::Pace{1, 10ms};  // 100 B/s of data in records of 23 bytes
        } else if (request.target == "/head") {
            reply.pace = FakeReply::Pace{1, 10ms, true};
        } else {
            reply.pace = FakeReply::Pace{8, 10ms};  // 800 B/s of data in records of 30 bytes
        }
        return reply;
    });
    const auto fetch = [&](const char* path) {
        return [&server, this, path] {
            return error_text(http_get(server.url(path), 1 << 20, 1s, options, nullptr, TimeLimit::floor_rate));
        };
    };
    const TimeOutCase cases[] = {
        {"a byte a record", fetch("/byte")},
        {"a byte a record from the status line on", fetch("/head")},
        {"eight bytes a record", fetch("/eight")},
    };
    expect_each_times_out(cases, 1s, 5s);
}

TEST_F(HttpTest, SlowButSteadyUploadIsNotCut) {
    FakeHttpsServer server(
        [](const RecordedRequest& request) { return FakeReply::ok(std::to_string(request.body.size())); });
    auto session = open_session();
    // Each piece comes after a pause shorter than the time-out; the whole takes longer than it. The pause
    // leaves a second for a busy machine's server to take each piece.
    StreamBody slow{4 * 262'144,
                    [](std::span<char> buffer) -> Expected<void, IoError> {
                        std::this_thread::sleep_for(500ms);
                        std::fill(buffer.begin(), buffer.end(), 's');
                        return {};
                    },
                    [](std::uint64_t) { return true; }};
    const auto start = std::chrono::steady_clock::now();
    auto response = winhttp_request(session, "PUT", server.url("/slow"), {}, RequestBody{slow}, 1500ms, 1024, nullptr,
                                    TimeLimit::floor_rate);
    ASSERT_TRUE(response) << medal_error_debug(response.error());
    EXPECT_EQ(response->body, std::to_string(4 * 262'144));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(HttpTest, ConnectionClosedEarly) {
    FakeHttpsServer server([](const RecordedRequest&) {
        FakeReply reply = FakeReply::ok(std::string(10'000, 'x'));
        reply.close_after = 2'000;
        return reply;
    });
    auto got = http_get(server.url("/"), 1 << 20, 5s, options);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<MedalError::Network>()) << medal_error_debug(got.error());
}

TEST_F(HttpTest, CertificatesFromAnotherAuthorityAreRefused) {
    FakeHttpsServer stranger([](const RecordedRequest&) { return FakeReply::ok("should not be read"); },
                             FakeServerOptions{.tls = FakeTls::unrelated});
    auto got = http_get(stranger.url("/secret?token=1"), 1024, 5s, options);
    ASSERT_FALSE(got);
    const auto* network = got.error().get_if<MedalError::Network>();
    ASSERT_NE(network, nullptr) << medal_error_debug(got.error());
    EXPECT_NE(network->text.find("SSL certificate problem"), std::string::npos) << network->text;
    ASSERT_TRUE(eventually([&] { return stranger.failed_handshakes() == 1; }));
    EXPECT_TRUE(stranger.requests().empty());

    // Without a CA file of its own the transport trusts the system's authorities, which know
    // nothing of the test authority either.
    FakeHttpsServer server([](const RecordedRequest&) { return FakeReply::ok("x"); });
    auto system_trust = http_get(server.url("/"), 1024, 5s);
    ASSERT_FALSE(system_trust);
    EXPECT_TRUE(system_trust.error().is<MedalError::Network>());
    ASSERT_TRUE(eventually([&] { return server.failed_handshakes() == 1; }));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, NothingListening) {
    std::string url;
    {
        FakeHttpsServer gone([](const RecordedRequest&) { return FakeReply::ok(""); });
        url = gone.url("/x?token=1");
    }
    auto got = http_get(url, 1024, 5s, options);
    ASSERT_FALSE(got);
    const auto* network = got.error().get_if<MedalError::Network>();
    ASSERT_NE(network, nullptr);
    EXPECT_NE(network->text.find("(0x00000007)"), std::string::npos) << network->text;
    EXPECT_EQ(network->text.find("token"), std::string::npos) << network->text;
}

}  // namespace
}  // namespace galvony::medal
