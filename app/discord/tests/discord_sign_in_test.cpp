/*
 * Runs a whole PKCE sign-in against two fakes, the Discord application on a local socket and the
 * token endpoint over HTTPS, with a real keyring behind them. AUTHORIZE brings the challenge, the
 * fake user answers with a code, and the endpoint gives a token only for the verifier that
 * matches. The token is then stored, and the connection thread is woken to authenticate with it.
 * The fakes answer on threads of their own, so the challenge and the list of used tokens are
 * guarded by one mutex.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "discord_auth.h"
#include "discord_fake.h"
#include "discord_test_env.h"
#include "discord_thread.h"
#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/process.h"

namespace galvony {
namespace {

using testing::FakeDiscord;
using testing::FakeDiscordPeer;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::RecordedRequest;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper. It belongs at the top of a test, before anything touches the keyring.
#define REQUIRE_TEST_KEYRING()                                                                            \
    do {                                                                                                  \
        if (!testing::have_env("GALVONY_TEST_WORLD") || !testing::have_env("DBUS_SESSION_BUS_ADDRESS")) { \
            GTEST_SKIP() << "needs the private D-Bus session and keyring of scripts/test-env";            \
        }                                                                                                 \
    } while (false)

// Turns "%41" into "A" and "+" into a space. A "%" with fewer than two characters after it is
// copied as it stands.
std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Splits first and decodes afterwards, so an encoded separator stays inside its value:
// "a=1&b=x%26y" gives a = "1" and b = "x&y". Each pair needs its "=", and a repeated name keeps
// its last value.
std::map<std::string, std::string> form(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        const auto end = body.find('&');
        const auto pair = body.substr(0, end);
        const auto equals = pair.find('=');
        fields[url_decode(pair.substr(0, equals))] = url_decode(pair.substr(equals + 1));
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    }
    return fields;
}

// The Discord application and Discord's token endpoint, agreeing on one PKCE sign-in: the endpoint
// hands out a token only for the verifier whose SHA-256 is the challenge the application was shown.
class SignInFakes {
public:
    // Points the caller's environment at the fake endpoint, so it has to be built before the
    // sign-in uses that environment. It keeps a reference, so env must outlive it.
    explicit SignInFakes(testing::DiscordTestWorld& world, DiscordEnvironment& env) : env_(env) {
        tokens_ = std::make_unique<FakeHttpsServer>([this](const RecordedRequest& request) { return token(request); });
        env.endpoints.discord_api = tokens_->base_url();
        discord_ = std::make_unique<FakeDiscord>(world.sockets(), 7, [this](FakeDiscordPeer& peer) { serve(peer); });
    }

    // What the user does with the approval prompt: approve (a code), deny (an error), or neither.
    std::function<void(FakeDiscordPeer&, const JsonValue& request)> on_authorize = [](FakeDiscordPeer& peer,
                                                                                      const JsonValue& request) {
        peer.reply(request, parse_json(R"({"code":"CODE-1"})"));
    };
    // Filled by the fake's threads under mutex_; while they run, a test reads it through
    // authenticated_copy().
    std::vector<std::string> authenticated;  // access tokens the connection thread used
    std::string problem;                     // what the fakes found wrong

    static JsonValue parse_json(std::string_view text) { return *json_parse(text); }

private:
    // Runs once for each connection, on that connection's thread. The sign-in and the connection
    // thread can both be connected at the same time.
    void serve(FakeDiscordPeer& peer) {
        if (!peer.accept_handshake(env_.app.client_id, &problem)) return;
        while (auto frame = peer.read()) {
            const std::string cmd = testing::frame_cmd(frame->value);
            const JsonValue* args = json_member(frame->value, "args");
            if (cmd == "AUTHORIZE") {
                // The challenge is new each time, so it is taken from the request itself. The
                // comparison therefore checks everything around it, and token() checks the
                // challenge later.
                const std::string expected_args =
                    R"({"client_id":")" + env_.app.client_id + R"(","code_challenge":")" +
                    (args && json_member_string(*args, "code_challenge") ? *json_member_string(*args, "code_challenge")
                                                                         : "") +
                    R"(","code_challenge_method":"S256","scopes":["rpc","rpc.voice.read"]})";
                if (!args || json_to_text(*args) != expected_args) problem = "AUTHORIZE args: " + frame->body;
                {
                    // The challenge is stored before the user's answer goes out, because the
                    // client may ask for a token as soon as it has the code. The block releases
                    // the lock before on_authorize runs.
                    std::lock_guard lock(mutex_);
                    challenge_ = *json_member_string(*args, "code_challenge");
                }
                on_authorize(peer, frame->value);
            } else if (cmd == "AUTHENTICATE") {
                {
                    std::lock_guard lock(mutex_);
                    authenticated.push_back(*json_member_string(*args, "access_token"));
                }
                peer.reply(frame->value, parse_json(R"({"user":{"username":"nelly"}})"));
            } else {
                // Other commands succeed with null data, so the client can carry on after signing
                // in.
                peer.reply(frame->value, JsonValue());
            }
        }
    }

    FakeReply token(const RecordedRequest& request) {
        auto fields = form(request.body);
        std::string challenge;
        {
            // Copied under the lock, since AUTHORIZE arrives on a different thread from this
            // request.
            std::lock_guard lock(mutex_);
            challenge = challenge_;
        }
        // Hashes the verifier again and compares it with the challenge seen over the socket, which
        // ties the two halves of the sign-in together.
        auto hashed = pkce_challenge(fields["code_verifier"]);
        // A field that was not sent reads as empty through operator[], so it counts as a wrong
        // value and leads to the refusal.
        const bool good = fields["client_id"] == env_.app.client_id && fields["grant_type"] == "authorization_code" &&
                          fields["code"] == "CODE-1" && fields["redirect_uri"] == "http://localhost" &&
                          fields["code_verifier"].size() == 43 && hashed && *hashed == challenge;
        if (!good) {
            FakeReply refused;
            refused.status = 400;
            // The quotes inside the description check that the client decodes the JSON before it
            // shows the text.
            refused.body = R"({"error":"invalid_grant","error_description":"Invalid \"code_verifier\""})";
            return refused;
        }
        return FakeReply::ok(R"({"access_token":"ACCESS-1","refresh_token":"REFRESH-1","expires_in":604800,)"
                             R"("scope":"rpc rpc.voice.read","token_type":"Bearer"})");
    }

public:
    std::vector<std::string> authenticated_copy() {
        std::lock_guard lock(mutex_);
        return authenticated;
    }

private:
    DiscordEnvironment& env_;
    std::mutex mutex_;
    std::string challenge_;
    // Both servers are declared after the mutex and the challenge and so are destroyed before
    // them, as their threads use both.
    std::unique_ptr<FakeHttpsServer> tokens_;
    std::unique_ptr<FakeDiscord> discord_;
};

class DiscordSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = world_.env();
        env_.secrets = &keyring_;
        // A target of this run's own, so the keyring tests of other suites can run beside it.
        env_.token_target = "Galvony/Discord-test-" + std::to_string(::getpid());
    }
    // Runs after a skipped test too. The result is ignored because there may be no token to
    // delete.
    void TearDown() override { static_cast<void>(discord_token_delete(env_)); }

    testing::DiscordTestWorld world_;
    KeyringSecretStore keyring_;
    DiscordEnvironment env_;
    DiscordShared shared_;
};

TEST_F(DiscordSignInTest, PkceSignInStoresTheTokenAndWakesTheThread) {
    REQUIRE_TEST_KEYRING();
    // Held by pointer so that the test can destroy the fakes before it joins the thread.
    auto owned = std::make_unique<SignInFakes>(world_, env_);
    SignInFakes& fakes = *owned;
    std::atomic<bool> stop{false};
    // Started before any token is stored, so it can authenticate only if the sign-in wakes it or
    // it looks again.
    std::thread loop([&] { discord_rpc_loop(shared_, env_, &stop); });

    auto signed_in = discord_sign_in(shared_, env_);
    ASSERT_TRUE(signed_in) << signed_in.error().text() << " " << fakes.problem;
    EXPECT_EQ(fakes.problem, "");

    const auto stored = discord_token_read(env_);
    ASSERT_TRUE(stored) << stored.error().text();
    // The endpoint gives a lifetime of 604,800 seconds, and the stored token holds a point in
    // time: the test clock's now plus that lifetime.
    EXPECT_EQ(*stored, (Token{"ACCESS-1", "REFRESH-1", world_.clock.unix_seconds() + 604'800}));
    // Looks the token up with a separate program, which shows that it reached the keyring itself
    // under the expected target.
    const auto listed = testing::run_process({"secret-tool", "lookup", "target", env_.token_target});
    EXPECT_EQ(listed.out, discord_token_to_text(**stored));

    // The thread was asleep without a token; the sign-in woke it and it signed in with the new one.
    EXPECT_TRUE(
        testing::eventually([&] { return fakes.authenticated_copy() == std::vector<std::string>{"ACCESS-1"}; }));
    // A separate wait, because the fake records the access token before it sends the reply that
    // carries this name.
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(shared_.log_mutex);
        return shared_.log.user_name == "nelly";
    }));

    // Set before the wake-up; the other way round, the thread could wake, find no stop and go back
    // to sleep.
    stop = true;
    shared_.signal_wake();
    owned.reset();  // hangs up on the thread, which then sees the stop
    loop.join();
}

TEST_F(DiscordSignInTest, ARefusalLeavesTheStoredTokenAlone) {
    REQUIRE_TEST_KEYRING();
    ASSERT_TRUE(discord_token_save(env_, Token{"EARLIER", "R", 5}));
    // Three ways to fail, each at a later point: the user denies, the approval carries no code,
    // and the endpoint rejects the code.
    const std::pair<std::function<void(FakeDiscordPeer&, const JsonValue&)>, std::string> cases[] = {
        {[](FakeDiscordPeer& peer, const JsonValue& request) {
             peer.reply_error(request, "OAuth2 Error: access_denied");
         },
         "OAuth2 Error: access_denied"},
        {[](FakeDiscordPeer& peer, const JsonValue& request) { peer.reply(request, JsonValue()); },
         "Discord did not approve"},
        {[](FakeDiscordPeer& peer, const JsonValue& request) {
             peer.reply(request, SignInFakes::parse_json(R"({"code":"WRONG"})"));
         },
         "Discord refused the token request (400): Invalid \"code_verifier\""},
    };
    for (const auto& [answer, error] : cases) {
        SignInFakes fakes(world_, env_);
        // Replaced before the sign-in starts, since the fake's thread calls it without a lock.
        fakes.on_authorize = answer;
        auto signed_in = discord_sign_in(shared_, env_);
        ASSERT_FALSE(signed_in);
        EXPECT_EQ(signed_in.error().text(), error);
        // The earlier token has to survive every failure, so it may be replaced only once a new
        // one has been obtained.
        EXPECT_EQ(discord_token_load(env_), (Token{"EARLIER", "R", 5}));
        // With no new token there is nothing for the connection thread to pick up, so it must not
        // be woken.
        EXPECT_FALSE(shared_.wake_flag);
    }
}

}  // namespace
}  // namespace galvony
