/*
 * Drives the sign-in and sign-out calls against the scripted API and checks both the outcome and
 * the exact requests sent. A password sign-in ends in a session or a second-factor challenge, and
 * a challenge is finished by code or by a passkey confirmed in the browser. A linked account opens
 * a page, then polls its callback until it reports a session, a challenge or a failure. Most tests
 * use the fake clock, so waits of minutes pass at once and the number of polls is exact. Routes
 * must be scripted before the call that needs them, as unscripted requests get 404, which several
 * calls read as "not yet".
 */
#include "galvony/medal/signin.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "galvony/testing/eventually.h"
#include "galvony/testing/temp_dir.h"
#include "medal_fakes.h"

namespace galvony::medal {
namespace {

using namespace std::chrono_literals;
using fakes::error_reply;
using fakes::FakeWorld;
using fakes::json_reply;

// Gives assertions a readable message for success as well, where there is no error to print.
template <class T>
std::string debug(const MedalResult<T>& result) {
    return result ? "ok" : medal_error_debug(result.error());
}

// EXPECT does not stop the test, so a wrong outcome is recorded as a failure and an empty session
// is returned. Without the early return, std::get would throw on a challenge.
MedalSession signed_session(const MedalResult<SignInOutcome>& outcome) {
    EXPECT_TRUE(outcome) << debug(outcome);
    if (!outcome || !std::holds_alternative<MedalSession>(*outcome)) {
        ADD_FAILURE() << "not signed in";
        return {};
    }
    return std::get<MedalSession>(*outcome);
}

// The counterpart of signed_session() for tests that expect a second factor; it also returns an
// empty value after recording the failure.
MfaChallenge challenge_of(const MedalResult<SignInOutcome>& outcome) {
    EXPECT_TRUE(outcome) << debug(outcome);
    if (!outcome || !std::holds_alternative<MfaChallenge>(*outcome)) {
        ADD_FAILURE() << "no second factor asked";
        return {};
    }
    return std::get<MfaChallenge>(*outcome);
}

// What the fake's browser script was asked to open, once it ran.
std::string opened(FakeWorld& world) {
    const auto path = world.dir / "opened";
    std::string text;
    // The script runs on its own, so its file may not exist yet or may be half written; the
    // closing newline marks a whole line. Gives up after 500 rounds of 10 ms, about 5 seconds, and
    // returns what was read last.
    for (int i = 0; i < 500 && !text.ends_with('\n'); ++i) {
        std::this_thread::sleep_for(10ms);
        text = std::filesystem::exists(path) ? testing::read_file(path) : std::string();
    }
    return text;
}

// The factor list is deliberately mixed: the number 7 must be skipped, while "SMS" and the empty
// string must survive as other factors.
const char* k_mfa_answer =
    R"({"mfaRequired":true,"challengeToken":"ch/1","allowedFactors":["TOTP",7,"RECOVERY_CODE","PASSKEY","SMS",""]})";

TEST(MedalSignIn, PasswordSignsIn) {
    FakeWorld world;
    world.api.on("POST", "/authentication", {json_reply(200, R"({"mfaRequired":false,"userId":123,"key":"k1"})")});
    // The client starts with an old session to show that signing in does not send it: the request
    // must carry no X-Authentication header.
    auto client = world.client(MedalSession{"old", "session"});
    // Blanks around the login are trimmed, but the password keeps its space and its quote, which
    // is escaped in the JSON. The numeric userId 123 becomes the string "123".
    EXPECT_EQ(signed_session(medal_sign_in(client, "  ann.lee@example.com \t", "p w\"")), (MedalSession{"123", "k1"}));
    const auto requests = world.api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"email":"ann.lee@example.com","password":"p w\""})");
    EXPECT_FALSE(requests[0].header("X-Authentication"));
}

TEST(MedalSignIn, LoginIsAnEmailOrAUserName) {
    // Only the first login counts as an email, and it is trimmed. The others lack something: text
    // before the @, a dot after it, text between the @ and the dot, text after the last dot, or
    // the @ itself. They go out as userName.
    const std::pair<const char*, const char*> cases[] = {
        {" a@b.c ", R"({"email":"a@b.c","password":"x"})"},
        {"@b.c", R"({"password":"x","userName":"@b.c"})"},
        {"a@bc", R"({"password":"x","userName":"a@bc"})"},
        {"a@.bc", R"({"password":"x","userName":"a@.bc"})"},
        {"a@b.c.", R"({"password":"x","userName":"a@b.c."})"},
        {"gamer_42", R"({"password":"x","userName":"gamer_42"})"},
    };
    FakeWorld world;
    // One scripted reply serves all six sign-ins, because the last reply repeats.
    world.api.on("POST", "/authentication", {json_reply(200, R"({"userId":"1","key":"k"})")});
    auto client = world.client();
    for (const auto& [login, body] : cases) {
        ASSERT_TRUE(medal_sign_in(client, login, "x"));
    }
    const auto requests = world.api.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    // Requests are recorded in the order sent, so the index pairs each body with its login.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, cases[i].second) << cases[i].first;
    }
}

TEST(MedalSignIn, RefusalsAndOddAnswers) {
    struct Case {
        testing::FakeReply reply;
        std::string result;
    };
    // A 401 means wrong credentials, while a 400 keeps the server's message and id. A 200 can fail
    // too: a body that is no object, or has a userId but no key, is an invalid response, and a
    // demand for a second factor without a token has its own message. Those errors carry status
    // 200 and no id.
    const std::vector<Case> cases = {
        {error_reply(401, "Unauthorized"), "BadCredentials"},
        {error_reply(400, "Bad"), R"(Api { status: 400, message: "Bad", id: "E400" })"},
        {json_reply(200, R"([1])"), R"(Api { status: 200, message: "Invalid sign in response", id: none })"},
        {json_reply(200, R"({"userId":"1"})"), R"(Api { status: 200, message: "Invalid sign in response", id: none })"},
        {json_reply(200, R"({"mfaRequired":true})"),
         R"(Api { status: 200, message: "No challengeToken in response", id: none })"},
    };
    for (const auto& c : cases) {
        // A new world for each case, so that one case's route and requests do not reach the next.
        FakeWorld world;
        world.api.on("POST", "/authentication", {c.reply});
        auto client = world.client();
        auto outcome = medal_sign_in(client, "a@b.c", "x");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(medal_error_debug(outcome.error()), c.result);
    }
}

TEST(MedalSignIn, SecondFactorByCode) {
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "recovery code" : "authenticator");
        FakeWorld world;
        world.api.on("POST", "/authentication", {json_reply(200, k_mfa_answer)});
        const char* verify = recovery ? "/authentication/mfa/verify/recovery" : "/authentication/mfa/verify/totp";
        // The content of the verify answer must not matter; the session comes from the complete
        // request that follows.
        world.api.on("POST", verify, {json_reply(200, R"({"whatever":1})")});
        world.api.on("POST", "/authentication/complete", {json_reply(200, R"({"userId":"u7","key":"k7"})")});
        auto client = world.client();

        const MfaChallenge challenge = challenge_of(medal_sign_in(client, "gamer", "pw"));
        EXPECT_EQ(challenge.challenge_token, "ch/1");
        EXPECT_EQ(challenge.allowed_factors,
                  (std::vector<MfaFactor>{MfaFactor::totp(), MfaFactor::recovery_code(), MfaFactor::passkey(),
                                          MfaFactor::other("SMS"), MfaFactor::other("")}));
        // A password sign-in has no callback, and that is what sends the completion to
        // /authentication/complete.
        EXPECT_FALSE(challenge.callback_id);

        const MfaFactor factor = recovery ? MfaFactor::recovery_code() : MfaFactor::totp();
        // Blanks inside the code are dropped as well as those around it: " 123 456\t" is sent as
        // "123456".
        auto session = medal_verify_mfa(client, challenge, factor, " 123 456\t");
        ASSERT_TRUE(session) << debug(session);
        EXPECT_EQ(*session, (MedalSession{"u7", "k7"}));
        EXPECT_EQ(world.api.calls(), (std::vector<std::string>{"POST /authentication", std::string("POST ") + verify,
                                                               "POST /authentication/complete"}));
        const auto requests = world.api.requests();
        EXPECT_EQ(requests[1].body, R"({"challengeToken":"ch/1","code":"123456"})");
        EXPECT_EQ(requests[2].body, R"({"challengeToken":"ch/1"})");
    }
}

TEST(MedalSignIn, SecondFactorFailures) {
    struct Case {
        std::vector<testing::FakeReply> verify;
        std::vector<testing::FakeReply> complete;
        std::string result;
    };
    const auto signed_in = json_reply(200, R"({"userId":"u","key":"k"})");
    // In the first five rows the complete route would sign in, so an error there shows that a
    // refused code ends the attempt. A 404 from either step means the challenge has expired. In
    // the last row the completion asks for a second factor again, which is an invalid response and
    // not a new challenge.
    const std::vector<Case> cases = {
        {{error_reply(400, "bad")}, {signed_in}, "BadCode"},
        {{error_reply(401, "bad")}, {signed_in}, "BadCode"},
        {{error_reply(403, "bad")}, {signed_in}, "BadCode"},
        {{error_reply(404, "gone")}, {signed_in}, "ChallengeExpired"},
        {{error_reply(422, "odd")}, {signed_in}, R"(Api { status: 422, message: "odd", id: "E422" })"},
        {{json_reply(200, "")}, {error_reply(404, "gone")}, "ChallengeExpired"},
        {{json_reply(200, "")},
         {json_reply(200, k_mfa_answer)},
         R"(Api { status: 200, message: "Invalid sign in response", id: none })"},
    };
    const MfaChallenge challenge{"tok", {MfaFactor::totp()}, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        FakeWorld world;
        world.api.on("POST", "/authentication/mfa/verify/totp", c.verify);
        world.api.on("POST", "/authentication/complete", c.complete);
        auto client = world.client();
        auto session = medal_verify_mfa(client, challenge, MfaFactor::totp(), "1");
        ASSERT_FALSE(session);
        EXPECT_EQ(medal_error_debug(session.error()), c.result);
    }

    // A factor without a code path fails before anything is sent.
    FakeWorld world;
    // No routes are scripted here; the empty request list at the end shows that the factor was
    // refused locally.
    auto client = world.client();
    for (const auto& factor : {MfaFactor::passkey(), MfaFactor::other("SMS")}) {
        auto session = medal_verify_mfa(client, challenge, factor, "123456");
        ASSERT_FALSE(session);
        EXPECT_TRUE(session.error().is<MedalError::BadCode>());
    }
    EXPECT_TRUE(world.api.requests().empty());
}

TEST(MedalSignIn, PasskeyOpensThePageAndPollsUntilConfirmed) {
    FakeWorld world;
    // Both 404 and 401 mean that the passkey is not confirmed yet, so polling goes on to the third
    // reply.
    world.api.on(
        "POST", "/authentication/complete",
        {error_reply(404, "not yet"), error_reply(401, "not yet"), json_reply(200, R"({"userId":"p","key":"q"})")});
    auto client = world.client();
    std::atomic<bool> cancel{false};
    const MfaChallenge challenge{"a b&c", {MfaFactor::passkey()}, std::nullopt};
    auto session = medal_sign_in_passkey(client, challenge, 120s, cancel);
    ASSERT_TRUE(session) << debug(session);
    EXPECT_EQ(*session, (MedalSession{"p", "q"}));
    EXPECT_EQ(world.api.requests().size(), 3u);
    // Each poll waits the whole interval first, in slices of at most 100 ms.
    EXPECT_EQ(world.clock.slept(), 6s);
    for (auto slice : world.clock.sleeps()) {
        EXPECT_LE(slice, 100ms);
    }
    // The token "a b&c" must be percent-encoded, or its ampersand would start a new query
    // parameter.
    EXPECT_EQ(opened(world), "https://web.invalid/login/passkey?challengeToken=a%20b%26c&next=true\n");
}

TEST(MedalSignIn, PasskeyTimesOut) {
    FakeWorld world;
    world.api.on("POST", "/authentication/complete", {error_reply(404, "not yet")});
    auto client = world.client();
    std::atomic<bool> cancel{false};
    // Waits without opening a page. With 2 seconds before each poll, a limit of 10 seconds leaves
    // room for five, the last one at the limit itself.
    auto session = medal_wait_passkey(client, MfaChallenge{"t", {}, std::nullopt}, 10s, cancel);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().is<MedalError::TimedOut>());
    EXPECT_EQ(world.api.requests().size(), 5u);
}

TEST(MedalSignIn, ProviderPollsThroughPendingToSignedIn) {
    FakeWorld world;
    world.api.on("POST", "/connections",
                 {json_reply(200, R"({"loginUrl":"https://steam.invalid/openid","callbackId":77})")});
    // Four answers count as still pending: a 404, the status "pending", no status at all and a
    // status that is not a string. The fifth signs in, with its token as the session key and the
    // number 9 turned into text.
    world.api.on(
        "GET", "/connections/77",
        {error_reply(404, "pending"), json_reply(200, R"({"status":"pending"})"), json_reply(200, "{}"),
         json_reply(200, R"({"status":5})"), json_reply(200, R"({"status":"success","userId":9,"token":"t9"})")});
    auto client = world.client();
    std::atomic<bool> cancel{false};
    EXPECT_EQ(signed_session(medal_sign_in_with_provider(client, "steam", 300s, cancel)), (MedalSession{"9", "t9"}));
    EXPECT_EQ(world.api.calls(),
              (std::vector<std::string>{"POST /connections", "GET /connections/77", "GET /connections/77",
                                        "GET /connections/77", "GET /connections/77", "GET /connections/77"}));
    EXPECT_EQ(world.api.requests()[0].body, R"({"provider":"steam"})");
    // Five polls with 2 seconds before each.
    EXPECT_EQ(world.clock.slept(), 10s);
    EXPECT_EQ(opened(world), "https://steam.invalid/openid\n");
}

TEST(MedalSignIn, ProviderSecondFactorCompletesOnTheCallbackPath) {
    FakeWorld world;
    // The slash in the callback id is encoded as %2F, so it stays within one path segment; sent
    // raw, it would miss this route and get a 404.
    world.api.on("GET", "/connections/cb%2F1",
                 {json_reply(200, R"({"status":"mfa_required","challengeToken":"ct","allowedFactors":["TOTP"]})")});
    world.api.on("POST", "/authentication/mfa/verify/totp", {json_reply(200, "")});
    world.api.on("POST", "/connections/callback/cb%2F1/complete", {json_reply(200, R"({"userId":"u","key":"k"})")});
    auto client = world.client();
    std::atomic<bool> cancel{false};
    const MfaChallenge challenge = challenge_of(medal_poll_connection(client, "cb/1", 300s, cancel));
    // The challenge keeps the callback id unencoded. medal_verify_mfa() later uses it to choose
    // the completion path.
    EXPECT_EQ(challenge, (MfaChallenge{"ct", {MfaFactor::totp()}, "cb/1"}));
    auto session = medal_verify_mfa(client, challenge, MfaFactor::totp(), "000000");
    ASSERT_TRUE(session) << debug(session);
    // The ordinary /authentication/complete is not scripted, so finishing there would have failed
    // with a 404.
    EXPECT_EQ(world.api.calls().back(), "POST /connections/callback/cb%2F1/complete");
}

TEST(MedalSignIn, ProviderEndings) {
    struct Case {
        std::vector<testing::FakeReply> polls;
        std::string result;
        std::size_t polls_sent;
    };
    // "failure" and "error" both end the wait at the first poll, and so does a success that lacks
    // its userId or token. A lasting 500 comes back as an error after four requests. A lasting 404
    // counts as pending, so 20 seconds at one poll every 2 seconds gives 10 polls before the
    // timeout.
    const std::vector<Case> cases = {
        {{json_reply(200, R"({"status":"failure"})")},
         R"(Api { status: 200, message: "Sign-in was refused", id: none })",
         1},
        {{json_reply(200, R"({"status":"error"})")},
         R"(Api { status: 200, message: "Sign-in was refused", id: none })",
         1},
        {{json_reply(200, R"({"status":"success","token":"t"})")},
         R"(Api { status: 200, message: "No userId in response", id: none })",
         1},
        {{json_reply(200, R"({"status":"success","userId":"u"})")},
         R"(Api { status: 200, message: "No token in response", id: none })",
         1},
        {{error_reply(500, "boom")}, R"(Api { status: 500, message: "boom", id: "E500" })", 4},
        {{error_reply(404, "pending")}, "TimedOut", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        FakeWorld world;
        world.api.on("GET", "/connections/5", c.polls);
        auto client = world.client();
        std::atomic<bool> cancel{false};
        auto outcome = medal_poll_connection(client, "5", 20s, cancel);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(medal_error_debug(outcome.error()), c.result);
        EXPECT_EQ(world.api.requests().size(), c.polls_sent);
    }
}

TEST(MedalSignIn, StartConnectionNeedsPageAndCallback) {
    // The page is checked before the callback: the array answer has neither and is reported as a
    // missing page.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"callbackId":"c"})", "No sign-in page in response"},
        {R"(["https://x"])", "No sign-in page in response"},
        {R"({"loginUrl":"https://x"})", "No callback in response"},
    };
    for (const auto& [answer, message] : cases) {
        FakeWorld world;
        world.api.on("POST", "/connections", {json_reply(200, answer)});
        auto client = world.client();
        auto connection = medal_start_connection(client, "xbox");
        ASSERT_FALSE(connection);
        // The pointer is null for another kind of error, so it is asserted before it is read.
        const auto* api = connection.error().get_if<MedalError::Api>();
        ASSERT_TRUE(api);
        EXPECT_EQ(api->message, message);
        EXPECT_EQ(api->status, 200);
    }
}

TEST(MedalSignIn, CancelStopsAWaitingPollAtTheNextSlice) {
    FakeWorld world;
    world.api.on("GET", "/connections/5", {error_reply(404, "pending")});
    auto client = world.client();
    std::atomic<bool> cancel{false};
    // Set during the third poll's wait: nothing more may be sent and no slice may follow.
    world.clock.on_sleep([&](std::size_t count) {
        // A 2 second wait is 20 slices of 100 ms, so polls go out after slices 20 and 40. Slice 47
        // falls inside the third wait, which leaves exactly two requests and 47 sleeps.
        if (count == 47) {
            cancel = true;
        }
    });
    auto outcome = medal_poll_connection(client, "5", 300s, cancel);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<MedalError::Cancelled>());
    EXPECT_EQ(world.clock.sleeps().size(), 47u);
    EXPECT_EQ(world.api.requests().size(), 2u);
}

TEST(MedalSignIn, CancelEndsARealPasskeyWaitWithin100Milliseconds) {
    FakeWorld world;
    world.api.on("POST", "/authentication/complete", {error_reply(404, "not yet")});
    // The fake clock would run through the whole limit at once, so this test waits in real time.
    // The clock has to be swapped before the client is made.
    world.env.clock = &system_clock();
    auto client = world.client();
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller([&] {
        std::this_thread::sleep_for(330ms);
        // Taken before the flag is set, so the measured time covers the whole reaction. The main
        // thread reads it only after join().
        set_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    auto session = medal_wait_passkey(client, MfaChallenge{"t", {}, std::nullopt}, 120s, cancel);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    const auto latency = ended - set_at;
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().is<MedalError::Cancelled>());
    EXPECT_LT(latency, 180ms);  // one 100 ms slice and scheduling slack
    // The flag is set after about 330 ms, well before the first poll would be due at 2 seconds.
    EXPECT_TRUE(world.api.requests().empty());
}

// The service is slow to start a linked-account sign-in and the user cancels meanwhile: the start is hung
// up at once, and when the service answers after all, no page opens and nothing is polled. The next
// sign-in opens its own page and only that.
TEST(MedalSignIn, CancelWhileTheConnectionStartsOpensNoPage) {
    FakeWorld world;
    // The gate's limit of 10 seconds is far above the 1 second allowed below, so a quick end shows
    // that the cancel worked and not that the gate ran out.
    fakes::Gate held(10s);
    std::atomic<int> starts{0};
    world.api.on("POST", "/connections", [&](const testing::RecordedRequest&) {
        // Only the first start is held. The second answers at once with another page and callback,
        // so the two sign-ins can be told apart.
        if (++starts == 1) {
            held.pass();
            return json_reply(200, R"({"loginUrl":"https://steam.invalid/late","callbackId":5})");
        }
        return json_reply(200, R"({"loginUrl":"https://discord.invalid/next","callbackId":6})");
    });
    world.api.on("GET", "/connections/6", {json_reply(200, R"({"status":"success","userId":"u6","token":"k6"})")});
    auto client = world.client();
    std::atomic<bool> cancel{false};
    std::optional<MedalResult<SignInOutcome>> outcome;
    std::chrono::steady_clock::time_point ended;
    std::thread signing([&] {
        outcome = medal_sign_in_with_provider(client, "steam", 300s, cancel);
        ended = std::chrono::steady_clock::now();
    });
    // Cancelling before the request has reached the server would test a different moment, so the
    // test first waits until the start is held at the gate.
    ASSERT_TRUE(testing::eventually([&] { return held.waiting() == 1; }, 5s));
    const auto clicked = std::chrono::steady_clock::now();
    cancel = true;
    signing.join();
    // Opened only after the cancelled sign-in has returned, so the first answer is sent when
    // nobody waits for it any more.
    held.open();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().is<MedalError::Cancelled>()) << medal_error_debug(outcome->error());
    EXPECT_LT(ended - clicked, 1s);

    // A fresh flag is needed, because the first one is still set and would cancel this sign-in
    // too.
    std::atomic<bool> go_on{false};
    EXPECT_EQ(signed_session(medal_sign_in_with_provider(client, "discord", 300s, go_on)), (MedalSession{"u6", "k6"}));
    // The script appends a line for each page, so an exact match also shows that the late page is
    // not in the file.
    EXPECT_EQ(opened(world), "https://discord.invalid/next\n");
    EXPECT_EQ(world.api.calls(),
              (std::vector<std::string>{"POST /connections", "POST /connections", "GET /connections/6"}));
}

TEST(MedalSignOut, SendsNothingWithoutASession) {
    FakeWorld world;
    auto client = world.client();
    // With no session there is nothing to end, and that counts as success.
    EXPECT_TRUE(medal_sign_out(client));
    EXPECT_TRUE(world.api.requests().empty());

    // The user id is encoded in the path, where "u/1" becomes "u%2F1", but goes into the
    // X-Authentication header as it is.
    world.api.on("DELETE", "/users/u%2F1/sessions/@current", {error_reply(404, "gone already")});
    auto signed_in = world.client(MedalSession{"u/1", "k"});
    auto result = medal_sign_out(signed_in);
    ASSERT_FALSE(result);  // errors come back unchanged
    EXPECT_EQ(world.api.requests().at(0).header("X-Authentication"), "u/1,k");
}

}  // namespace
}  // namespace galvony::medal
