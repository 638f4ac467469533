/*
 * Tests the request path, the JSON helpers and the cancellable sleep. The request tests script
 * replies in a FakeWorld, call medal_request with a client made from it, and then compare the
 * result with what the fake server and the fake clock recorded. Each scenario builds its own
 * world, so request and sleep counts start from zero. The last test uses the system clock and a
 * second thread instead, to measure how soon a cancel is noticed.
 */
#include "galvony/medal/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "medal_fakes.h"

namespace galvony::medal {
namespace {

using namespace std::chrono_literals;
using fakes::error_reply;
using fakes::FakeWorld;
using fakes::json_reply;
using testing::FakeReply;

// Turns success and failure alike into one string, so a table row can state either outcome in a
// single column.
std::string debug(const MedalResult<JsonValue>& result) {
    return result ? "value " + json_to_text(*result) : medal_error_debug(result.error());
}

// Keeps the port, because the expected Host header includes it. The URL must contain "://"; the
// search result is used without a check.
std::string host_of(const std::string& base_url) {
    const auto start = base_url.find("://") + 3;
    return base_url.substr(start, base_url.find('/', start) - start);
}

// Compares whole request heads as text, so a header that is added, missing, renamed or moved fails
// the test.
TEST(MedalRequest, SendsTheFixedHeadersInOrder) {
    FakeWorld world;
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"1"})")});
    world.api.on("POST", "/things", {json_reply(200, "")});
    world.api.on("PUT", "/empty", {json_reply(204, "")});
    // The space and the comma inside the session values show that both go into the header
    // unescaped, joined by a comma: "u 1,k,2".
    auto client = world.client(MedalSession{"u 1", "k,2"});

    ASSERT_TRUE(medal_request(client, "GET", "/users/@me", std::nullopt, true, true));
    JsonObject body;
    // The keys go in out of order on purpose; the expected body has them sorted as alpha, mid,
    // zeta.
    body.insert("zeta", JsonValue(1));
    body.insert("alpha", JsonValue("é \"q\" /"));
    body.insert("mid", JsonValue(JsonArray{JsonValue(), JsonValue(true), JsonValue(2.5)}));
    ASSERT_TRUE(medal_request(client, "POST", "/things", JsonValue(body), false, false));
    ASSERT_TRUE(medal_request(client, "PUT", "/empty", std::nullopt, false, false));

    const auto requests = world.api.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string host = host_of(world.api.base_url());
    const std::string fixed = "Accept: application/json\r\nUser-Agent: " + std::string(k_user_agent) +
                              "\r\nX-Medal-Client-ID: " + client.client_id + "\r\n";
    EXPECT_EQ(requests[0].head,
              "GET /api/users/@me HTTP/1.1\r\nHost: " + host + "\r\n" + fixed + "X-Authentication: u 1,k,2\r\n\r\n");
    const std::string json = R"({"alpha":"é \"q\" /","mid":[null,true,2.5],"zeta":1})";
    // Content-Length counts bytes, as json.size() does, so the é counts as two in UTF-8.
    EXPECT_EQ(requests[1].head, "POST /api/things HTTP/1.1\r\nHost: " + host + "\r\n" + fixed +
                                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                                    "\r\n\r\n");
    EXPECT_EQ(requests[1].body, json);
    // A request that acts for nobody carries no session even when the client has one.
    EXPECT_FALSE(requests[1].header("X-Authentication"));
    // A PUT without a body still announces a length of 0 but sends no Content-Type.
    EXPECT_EQ(requests[2].head,
              "PUT /api/empty HTTP/1.1\r\nHost: " + host + "\r\n" + fixed + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(client.base_url, world.api.base_url());
    // Equality depends on the world's machine id files being usable, since medal_device_id would
    // otherwise return fresh random ids on each call.
    EXPECT_EQ(client.client_id, medal_device_id(world.env.machine_id_paths));
}

TEST(MedalRequest, NeedsASessionBeforeSendingAnything) {
    FakeWorld world;
    auto client = world.client();
    // The first true asks for a session that this client lacks. The call must fail before it
    // connects, hence the check for zero recorded requests.
    auto result = medal_request(client, "GET", "/users/@me", std::nullopt, true, true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<MedalError::NotSignedIn>());
    EXPECT_TRUE(world.api.requests().empty());
}

// Passing nullopt leaves the header out altogether, which is a different case from "0": the first
// leads to the back-off, the second to an immediate retry.
FakeReply with_retry_after(int status, std::optional<std::string> retry_after) {
    FakeReply reply = error_reply(status, "");
    if (retry_after) {
        reply.headers.emplace_back("Retry-After", *retry_after);
    }
    return reply;
}

FakeReply dropped() {
    FakeReply reply;
    // The table below expects this reply to surface as a Network error rather than as an HTTP
    // status.
    reply.close_after = 0;
    return reply;
}

struct Wait {
    double low_s;
    double high_s;
};

// The back-off: 1 s x 2.5^n x (0.9 .. 1.4).
Wait backoff(int n) {
    // Covers the three waits that four sends can have. The ranges are 0.9 to 1.4 s, then 2.25 to
    // 3.5 s, then 5.625 to 8.75 s.
    const double scale = n == 0 ? 1.0 : n == 1 ? 2.5 : 6.25;
    return {0.9 * scale, 1.4 * scale};
}

Wait exactly(double seconds) { return {seconds, seconds}; }

struct RetryCase {
    const char* name;
    std::vector<FakeReply> replies;  // the last repeats
    // Passed as the last argument of medal_request; it decides whether failures such as a 500 or a
    // dropped connection may be sent again.
    bool retryable;
    // Counts the first attempt too, so 4 means three retries.
    std::size_t sends;
    // One entry for each sleep the clock records; empty when nothing is retried or the retry
    // follows at once.
    std::vector<Wait> waits;
    // An empty string means that a Network error is expected and only its kind is checked.
    std::string result;  // debug text of the final result
};

TEST(MedalRequest, RetryTable) {
    const FakeReply ok = json_reply(200, R"({"ok":true})");
    const std::string value = R"(value {"ok":true})";
    const std::string api503 = R"(Api { status: 503, message: "", id: "E503" })";
    // The rows fix these rules: 429 and 503 are retried even when the request is not retryable;
    // 500, 502, 511 and dropped connections only when it is; 509 and 401 not even then. No row
    // sends more than four times. A Retry-After of up to 60 whole seconds replaces the back-off,
    // 61 gives up at once, and a fraction, negative, date or overlong number falls back to the
    // back-off.
    const std::vector<RetryCase> cases = {
        {"503 asks for 60 s", {with_retry_after(503, "60"), ok}, false, 2, {exactly(60)}, value},
        {"503 asks for 61 s", {with_retry_after(503, "61")}, true, 1, {}, api503},
        {"503 asks for 0 s", {with_retry_after(503, "0"), ok}, false, 2, {}, value},
        {"503 asks for +5 s with blanks", {with_retry_after(503, "  +5 "), ok}, false, 2, {exactly(5)}, value},
        {"503 with a fraction", {with_retry_after(503, "1.5"), ok}, false, 2, {backoff(0)}, value},
        {"503 with a negative", {with_retry_after(503, "-3"), ok}, false, 2, {backoff(0)}, value},
        {"503 with a date",
         {with_retry_after(503, "Wed, 21 Oct 2015 07:28:00 GMT"), ok},
         false,
         2,
         {backoff(0)},
         value},
        {"503 with too many digits",
         {with_retry_after(503, "99999999999999999999"), ok},
         false,
         2,
         {backoff(0)},
         value},
        {"503 keeps failing",
         {with_retry_after(503, "2")},
         false,
         4,
         {exactly(2), exactly(2), exactly(2)},
         R"(Api { status: 503, message: "", id: "E503" })"},
        {"429 not retryable still retried",
         {with_retry_after(429, std::nullopt)},
         false,
         4,
         {backoff(0), backoff(1), backoff(2)},
         R"(Api { status: 429, message: "", id: "E429" })"},
        {"500 not retryable",
         {with_retry_after(500, std::nullopt), ok},
         false,
         1,
         {},
         R"(Api { status: 500, message: "", id: "E500" })"},
        {"500 retryable", {with_retry_after(500, std::nullopt), ok}, true, 2, {backoff(0)}, value},
        {"511 retryable", {with_retry_after(511, std::nullopt), ok}, true, 2, {backoff(0)}, value},
        {"509 retryable",
         {with_retry_after(509, std::nullopt), ok},
         true,
         1,
         {},
         R"(Api { status: 509, message: "", id: "E509" })"},
        {"502 retryable keeps failing",
         {with_retry_after(502, std::nullopt)},
         true,
         4,
         {backoff(0), backoff(1), backoff(2)},
         R"(Api { status: 502, message: "", id: "E502" })"},
        {"401", {with_retry_after(401, "1")}, true, 1, {}, "NotSignedIn"},
        {"dropped connection retryable", {dropped(), ok}, true, 2, {backoff(0)}, value},
        {"dropped connection not retryable", {dropped(), ok}, false, 1, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.api.on("GET", "/x", c.replies);
        auto client = world.client();
        const auto result = medal_request(client, "GET", "/x", std::nullopt, false, c.retryable);
        EXPECT_EQ(world.api.requests().size(), c.sends);
        const auto sleeps = world.clock.sleeps();
        // Must be an ASSERT, because the loop below indexes waits by the sleep count. It also
        // requires each wait to reach the clock as a single sleep: 60 s split into slices would
        // fail here.
        ASSERT_EQ(sleeps.size(), c.waits.size());
        for (std::size_t i = 0; i < sleeps.size(); ++i) {
            const double seconds = std::chrono::duration<double>(sleeps[i]).count();
            // The small tolerance absorbs rounding in the conversion to seconds, which matters for
            // exactly(), where both bounds are equal.
            EXPECT_GE(seconds, c.waits[i].low_s - 1e-9) << "wait " << i;
            EXPECT_LE(seconds, c.waits[i].high_s + 1e-9) << "wait " << i;
        }
        if (c.result.empty()) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().is<MedalError::Network>()) << debug(result);
        } else {
            EXPECT_EQ(debug(result), c.result);
        }
    }
}

TEST(MedalRequest, ReadsAnswersAndErrorAnswers) {
    struct Case {
        FakeReply reply;
        std::string result;
        // The display text, compared only when the request fails; rows that succeed leave it
        // empty.
        std::string shown;
    };
    FakeReply html = json_reply(200, "<html><body>Hi</body></html>");
    FakeReply plain = json_reply(418, "I'm a teapot");
    // Empty and blank bodies count as null, while a 200 whose body is not JSON becomes an Api
    // error that keeps status 200. Strings in additionalInfo are joined with "; " and the number 3
    // is skipped; they go in brackets after errorMessage, or stand alone without one. A numeric
    // errorId turns into text. With no message at all, the display falls back to the status
    // number.
    const std::vector<Case> cases = {
        {json_reply(204, ""), "value null", ""},
        {json_reply(200, ""), "value null", ""},
        {json_reply(200, " \t\r\n"), "value null", ""},
        {html, R"(Api { status: 200, message: "Unreadable response", id: none })", "Unreadable response"},
        {json_reply(403, R"({"errorMessage":"Denied","additionalInfo":["one",3,"two"],"errorId":42})"),
         R"x(Api { status: 403, message: "Denied (one; two)", id: "42" })x", "Denied (one; two)"},
        {json_reply(400, R"({"additionalInfo":["one"]})"), R"(Api { status: 400, message: "one", id: none })", "one"},
        {plain, R"(Api { status: 418, message: "", id: none })", "Medal error 418"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        FakeWorld world;
        world.api.on("GET", "/x", {c.reply});
        auto client = world.client();
        const auto result = medal_request(client, "GET", "/x", std::nullopt, false, false);
        EXPECT_EQ(debug(result), c.result);
        if (!result) {
            EXPECT_EQ(medal_error_display(result.error()), c.shown);
        }
    }
}

TEST(MedalJsonRules, IdentifierTextAndNumber) {
    // Dereferences the parse result unchecked, so each row must hold valid JSON.
    auto parse = [](std::string_view text) { return *json_parse(text); };
    struct Case {
        const char* json;
        std::optional<std::string> id;
        std::optional<std::string> text;
        std::optional<double> number;
    };
    // The three readers differ on the same input. An id may be a non-empty string or a number, but
    // text must be a string. A number may also be a numeric string, or come from an object, where
    // "value" is taken before "limit": 600, not 5. A leading blank spoils the number but stays in
    // the id and the text.
    const std::vector<Case> cases = {
        {R"("abc")", "abc", "abc", std::nullopt},
        {R"("")", std::nullopt, std::nullopt, std::nullopt},
        {"12345", "12345", std::nullopt, 12345},
        {"-7", "-7", std::nullopt, -7},
        {R"("2.5")", "2.5", "2.5", 2.5},
        {R"("+4")", "+4", "+4", 4},
        {R"("1e3")", "1e3", "1e3", 1000},
        {R"(" 4")", " 4", " 4", std::nullopt},
        // Words that a number parser takes for infinity or not-a-number are no number here.
        {R"("inf")", "inf", "inf", std::nullopt},
        {R"("-Infinity")", "-Infinity", "-Infinity", std::nullopt},
        {R"("nan")", "nan", "nan", std::nullopt},
        {R"({"value":"+inf"})", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt, std::nullopt},
        {R"({"value":"600","limit":5})", std::nullopt, std::nullopt, 600},
        {R"({"limit":5})", std::nullopt, std::nullopt, 5},
        {R"({"enabled":true})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const JsonValue value = parse(c.json);
        EXPECT_EQ(json_id_text(&value), c.id);
        EXPECT_EQ(json_nonempty_text(&value), c.text);
        EXPECT_EQ(json_number(&value), c.number);
    }
    // A null pointer is accepted and reads as no value.
    EXPECT_EQ(json_id_text(nullptr), std::nullopt);
    EXPECT_EQ(json_number(nullptr), std::nullopt);
}

TEST(SleepCancellable, SleepsInShortSlicesAndStopsAtTheNextOne) {
    fakes::FakeClock clock;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(sleep_cancellable(clock, 250ms, cancel));
    // The last slice is just the remainder, so the total stays 250 ms and is not rounded up to
    // 300.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 50ms}));

    fakes::FakeClock second;
    second.on_sleep([&cancel](std::size_t count) {
        // Sets the flag during the third sleep. The call must then stop without a fourth, although
        // 10 s would take 100 slices.
        if (count == 3) {
            cancel = true;
        }
    });
    auto result = sleep_cancellable(second, 10s, cancel);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<MedalError::Cancelled>());
    EXPECT_EQ(second.sleeps().size(), 3u);
}

TEST(SleepCancellable, CancelIsSeenWithin100MillisecondsOfRealTime) {
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller([&] {
        // With 100 ms slices, 230 ms lands inside the third one, so the sleeper is in the middle
        // of a slice when the flag changes.
        std::this_thread::sleep_for(230ms);
        // Taken before the flag is set, so the measured delay cannot come out too short. The main
        // thread reads set_at only after join, which keeps this plain variable free of a data
        // race.
        set_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    // The 60 s request is far longer than the test should run, so an early return can only come
    // from the cancel.
    auto result = sleep_cancellable(system_clock(), 60s, cancel);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    const auto seen_after = ended - set_at;
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<MedalError::Cancelled>());
    // One slice at most, plus slack for a loaded machine; the fake clock pins the slice exactly.
    EXPECT_LT(seen_after, 180ms);
}

}  // namespace
}  // namespace galvony::medal
