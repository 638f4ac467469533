/*
 * These tests run the connection loop on a real thread against a scripted Discord peer, a local
 * token endpoint, an in-memory keyring and a clock that does not really wait. Each request that
 * reaches the fake peer is recorded as one line of text, and a test polls for a given line before
 * it checks the shared log, the keyring or the recorded waits. Replies, tokens and the stop
 * condition are mostly set up before the loop starts, because several of those fields are read
 * without a lock. The last test drives the settings page's handlers instead and starts no loop.
 */
#include "discord_thread.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "discord_auth.h"
#include "discord_fake.h"
#include "discord_test_env.h"
#include "discord_ui.h"
#include "galvony/testing/fake_https_server.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDiscord;
using testing::FakeDiscordPeer;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::RecordedRequest;

// A text that does not parse fails the test but yields a default value, so the caller goes on.
// EXPECT is needed here because gtest's ASSERT macros only work in functions that return void.
JsonValue parse(std::string_view text) {
    auto value = json_parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JsonValue();
}

// Gives null both when the request has no "args" and when the key is missing from them, so callers
// must test the pointer before using it.
const JsonValue* arg(const JsonValue& request, std::string_view key) {
    const JsonValue* args = json_member(request, "args");
    return args ? json_member(*args, key) : nullptr;
}

// The Discord application as these tests need it: it answers every call the connection thread
// makes, keeps a list of them, and lets the test send events on the live connection.
class FakeClient {
public:
    // Runs once per connection and returns when read() yields no more frames. A failed handshake
    // is recorded like a call, so it shows up in comparisons of the call list, and live_ is left
    // unset.
    void script(FakeDiscordPeer& peer, const std::string& client_id) {
        if (!peer.accept_handshake(client_id)) {
            record("BAD HANDSHAKE");
            return;
        }
        {
            // The lock covers only this assignment. The loop below reaches record(), which takes
            // the same non-recursive mutex, so holding it any longer would deadlock.
            std::lock_guard lock(mutex_);
            live_ = &peer;
        }
        while (auto frame = peer.read()) {
            // The body is kept so that a test can use a ping as a marker: once its own body comes
            // back, the frames sent before it on this connection have been read too.
            if (frame->opcode == 4) {
                record("PONG " + frame->body);
                continue;
            }
            answer(peer, frame->value);
        }
        // Once this is cleared, dispatch() and send() return false instead of using a peer whose
        // script has ended.
        std::lock_guard lock(mutex_);
        live_ = nullptr;
    }

    // Holds the mutex during the write, so script() cannot clear live_ and return while the peer
    // is still in use. Returns false when no connection is live.
    bool dispatch(std::string_view evt, std::string_view data) {
        std::lock_guard lock(mutex_);
        return live_ && live_->dispatch(evt, parse(data));
    }
    // Sends a frame with any opcode and an unparsed body. The tests use it for the close frame (2)
    // and the ping (3), which dispatch() cannot produce.
    bool send(std::uint32_t opcode, std::string_view body) {
        std::lock_guard lock(mutex_);
        return live_ && live_->send_raw(testing::frame_bytes(opcode, body));
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Compares whole lines: "GET_CHANNEL" does not count a recorded "GET_CHANNEL C".
    std::size_t count(const std::string& call) {
        auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    bool connected() {
        std::lock_guard lock(mutex_);
        return live_ != nullptr;
    }

    // Set before the thread connects.
    JsonValue selected;
    // Replies to GET_CHANNEL by channel id. An id that is not listed here is answered with an
    // error.
    std::map<std::string, JsonValue> channels;
    // While set, AUTHENTICATE is refused with this message instead of being answered with the
    // user.
    std::optional<std::string> auth_error;
    JsonValue user = parse(R"({"id":"1","username":"user","global_name":"Global"})");
    // Runs before a reply is sent, on the connection's thread: the place to slip in an event.
    std::function<void(const std::string& call)> before_reply;

private:
    // Takes the mutex itself, so it must not be called with the mutex held.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    // Turns a request into one line: the command, then its event, channel id and access token, as
    // far as they are present. A SUBSCRIBE to SPEAKING_START with channel_id A becomes "SUBSCRIBE
    // SPEAKING_START A", and an AUTHENTICATE with token A1 becomes "AUTHENTICATE A1".
    void answer(FakeDiscordPeer& peer, const JsonValue& request) {
        const std::string cmd = testing::frame_cmd(request);
        std::string call = cmd;
        if (!testing::frame_evt(request).empty()) call += " " + testing::frame_evt(request);
        for (const char* key : {"channel_id", "access_token"}) {
            if (const JsonValue* value = arg(request, key); value && value->as_string())
                call += " " + *value->as_string();
        }
        // Recorded before the reply goes out, so seeing a line proves that the request arrived,
        // not that the loop has handled its answer. Tests therefore wait for a later call when
        // they need the effect of an earlier reply. The mutex is free again when before_reply
        // runs, which lets that hook call dispatch().
        record(call);
        if (before_reply) before_reply(call);
        if (cmd == "AUTHENTICATE") {
            if (auth_error) {
                peer.reply_error(request, *auth_error);
            } else {
                JsonObject data;
                data.insert("user", user);
                peer.reply(request, data);
            }
        } else if (cmd == "GET_SELECTED_VOICE_CHANNEL") {
            peer.reply(request, selected);
        } else if (cmd == "GET_CHANNEL") {
            const JsonValue* id = arg(request, "channel_id");
            // A missing or non-string id takes the same path as an unknown one and gets the error
            // reply.
            auto found = id && id->as_string() ? channels.find(*id->as_string()) : channels.end();
            if (found == channels.end()) {
                peer.reply_error(request, "Invalid channel id");
            } else {
                peer.reply(request, found->second);
            }
        } else {
            // Subscriptions and their removal land here and are confirmed by echoing the event
            // name.
            JsonObject data;
            data.insert("evt", testing::frame_evt(request));
            peer.reply(request, data);
        }
    }

    std::mutex mutex_;
    // Set only while script() runs for that peer, and guarded by mutex_. The peer is not owned
    // here.
    FakeDiscordPeer* live_ = nullptr;
    std::vector<std::string> calls_;
};

// Builds a voice channel reply in guild "G". Each member's nick is "n" plus the id, so m999 is
// shown as nm999, and no avatar is given. The ids are pasted into JSON text, so they must not
// contain quotes or backslashes.
JsonValue channel(const std::string& id, const std::vector<std::string>& users) {
    JsonArray states;
    for (const auto& user : users) {
        states.push_back(parse(R"({"nick":"n)" + user + R"(","user":{"id":")" + user + R"(","username":"u"}})"));
    }
    JsonObject object;
    object.insert("id", id);
    object.insert("guild_id", "G");
    object.insert("voice_states", states);
    return object;
}

FakeReply token_reply(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// One connection thread with its fake Discord, token endpoint and keyring.
class Rig {
public:
    Rig() : env(world.env()) {}
    // The order matters: stop is set before the wake, so that a loop idling without a token sees
    // it when it wakes, and the fake Discord goes before the join, so that the loop is not left
    // waiting on a live peer. Without the join, destroying a running std::thread would terminate
    // the program.
    ~Rig() {
        stop = true;
        shared.signal_wake();
        fake.reset();
        if (loop.joinable()) loop.join();
    }

    // Call before start(). Without it the endpoint stays at the test world's default address,
    // which stands for one that cannot be reached.
    void serve_tokens(std::function<FakeReply(const RecordedRequest&)> handler) {
        tokens = std::make_unique<FakeHttpsServer>(std::move(handler));
        env.endpoints.discord_api = tokens->base_url();
    }
    // The peer's handshake is checked against the client id in env. A test that leaves this call
    // out gets a world in which Discord is not running.
    void open_discord() {
        fake = std::make_unique<FakeDiscord>(world.sockets(), 7,
                                             [this](FakeDiscordPeer& peer) { client.script(peer, env.app.client_id); });
    }
    void store(const Token& token) { ASSERT_TRUE(discord_token_save(env, token)); }
    std::optional<Token> stored() { return discord_token_load(env); }
    // The expiry is counted from the fake clock, which does not move by itself, so the time left
    // is exact: soon(60) at the start gives 1'700'000'060.
    Token soon(std::uint64_t seconds_left) { return Token{"A1", "R1", world.clock.unix_seconds() + seconds_left}; }
    // Sets stop from the loop's own thread as the given timed wait begins. That wait is already
    // recorded by then, so a loop that ends this way has recorded exactly count waits. Call before
    // start(), since the hook is read without a lock.
    void stop_at_wait(std::size_t count) {
        world.clock.on_wait = [this, count](std::size_t waits) {
            if (waits >= count) stop = true;
        };
    }
    void start() {
        loop = std::thread([this] { discord_rpc_loop(shared, env, &stop); });
    }
    // Joins without asking the loop to stop, so it returns only if something else ends the loop,
    // such as stop_at_wait(). Otherwise it blocks.
    void finish() {
        if (loop.joinable()) loop.join();
    }
    // Copies under log_mutex, so it must not be called while the test holds that mutex. The same
    // goes for user_name().
    std::optional<VoiceChannel> channel() {
        std::lock_guard lock(shared.log_mutex);
        return shared.log.channel;
    }
    std::optional<std::string> user_name() {
        std::lock_guard lock(shared.log_mutex);
        return shared.log.user_name;
    }
    bool logged(const std::string& line) {
        auto lines = world.logged();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Must stay the first member: env is built from it and keeps pointers to its keyring and
    // clock, and members are destroyed in reverse order, so the world outlives its users.
    testing::DiscordTestWorld world;
    DiscordEnvironment env;
    DiscordShared shared;
    FakeClient client;
    std::unique_ptr<FakeHttpsServer> tokens;
    std::unique_ptr<FakeDiscord> fake;
    std::atomic<bool> stop{false};
    std::thread loop;
};

TEST(DiscordThread, IdleUntilASignInWakesIt) {
    Rig rig;
    rig.open_discord();
    rig.client.selected = channel("A", {"1"});
    rig.start();
    // Real time, to give the loop a chance to do something wrong. With no connection and no wait
    // on the clock, it must be idling on the wake signal alone.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.fake->connections(), 0u);
    EXPECT_TRUE(rig.world.clock.waits().empty());

    // The token is stored before the wake. The other way round, the loop could look, find nothing
    // and go back to idling.
    rig.store(rig.soon(7 * 86'400));
    rig.shared.signal_wake();
    // This subscription is the last call of the start-up sequence, so the full list can be
    // compared once it is recorded.
    ASSERT_TRUE(eventually([&] { return rig.channel() && rig.client.count("SUBSCRIBE VOICE_STATE_DELETE A") == 1; }));
    EXPECT_EQ(rig.user_name(), "Global");
    EXPECT_EQ(rig.client.calls(), (std::vector<std::string>{
                                      "AUTHENTICATE A1", "SUBSCRIBE VOICE_CHANNEL_SELECT", "GET_SELECTED_VOICE_CHANNEL",
                                      "SUBSCRIBE SPEAKING_START A", "SUBSCRIBE SPEAKING_STOP A",
                                      "SUBSCRIBE VOICE_STATE_CREATE A", "SUBSCRIBE VOICE_STATE_DELETE A"}));
    EXPECT_EQ(rig.channel(), (VoiceChannel{"A", {"1"}, "G"}));
}

TEST(DiscordThread, FollowsChannelSwitchesAndSpeaking) {
    Rig rig;
    rig.store(rig.soon(7 * 86'400));
    rig.client.selected = channel("A", {"1", "2"});
    for (const char* id : {"B", "C", "D"}) rig.client.channels[id] = channel(id, {id});
    // The user switches to B while the first query is still under way.
    rig.client.before_reply = [&](const std::string& call) {
        // The event goes out ahead of the reply, so channel A is already out of date when the loop
        // learns of it.
        if (call == "GET_SELECTED_VOICE_CHANNEL") rig.client.dispatch("VOICE_CHANNEL_SELECT", R"({"channel_id":"B"})");
        // ... and from C straight on to D while C is fetched.
        if (call == "GET_CHANNEL C") rig.client.dispatch("VOICE_CHANNEL_SELECT", R"({"channel_id":"D"})");
    };
    rig.open_discord();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.channel() && rig.channel()->id == "B"; }));
    ASSERT_TRUE(eventually([&] { return rig.client.count("SUBSCRIBE VOICE_STATE_DELETE B") == 1; }));
    EXPECT_EQ(rig.client.count("UNSUBSCRIBE SPEAKING_START A"), 1u);

    rig.client.dispatch("SPEAKING_START", R"({"user_id":"B"})");
    rig.client.dispatch("VOICE_STATE_CREATE", R"({"user":{"id":"9","global_name":"Nine","avatar":"h9"}})");
    // The pong with the same body shows that the loop has read the two events sent just before.
    rig.client.send(3, R"({"t":1})");
    ASSERT_TRUE(eventually([&] { return rig.client.count(R"(PONG {"t":1})") == 1; }));
    {
        std::lock_guard lock(rig.shared.log_mutex);
        ASSERT_EQ(rig.shared.log.events.size(), 1u);
        // No wait has taken place, so the fake clock still shows the time at which the event was
        // stamped.
        EXPECT_EQ(rig.shared.log.events[0], (SpeakingEvent{"B", rig.world.clock.unix_ms(), true}));
        EXPECT_EQ(rig.shared.log.channel->members.ids(), (std::vector<std::string>{"B", "9"}));
        EXPECT_EQ(rig.shared.log.participants.at("9"), (Person{"Nine", "h9"}));
    }

    rig.client.dispatch("VOICE_CHANNEL_SELECT", R"({"channel_id":"C"})");
    ASSERT_TRUE(eventually([&] { return rig.client.count("SUBSCRIBE VOICE_STATE_DELETE D") == 1; }));
    EXPECT_EQ(rig.channel(), (VoiceChannel{"D", {"D"}, "G"}));
    // Channel C is not skipped although D was chosen during its fetch: its four subscriptions are
    // made and then undone before D is fetched. Comparing the list from "GET_CHANNEL C" onward
    // fixes that order.
    const auto calls = rig.client.calls();
    const auto from = std::find(calls.begin(), calls.end(), "GET_CHANNEL C");
    ASSERT_NE(from, calls.end());
    EXPECT_EQ(std::vector<std::string>(from, calls.end()),
              (std::vector<std::string>{"GET_CHANNEL C", "SUBSCRIBE SPEAKING_START C", "SUBSCRIBE SPEAKING_STOP C",
                                        "SUBSCRIBE VOICE_STATE_CREATE C", "SUBSCRIBE VOICE_STATE_DELETE C",
                                        "UNSUBSCRIBE SPEAKING_START C", "UNSUBSCRIBE SPEAKING_STOP C",
                                        "UNSUBSCRIBE VOICE_STATE_CREATE C", "UNSUBSCRIBE VOICE_STATE_DELETE C",
                                        "GET_CHANNEL D", "SUBSCRIBE SPEAKING_START D", "SUBSCRIBE SPEAKING_STOP D",
                                        "SUBSCRIBE VOICE_STATE_CREATE D", "SUBSCRIBE VOICE_STATE_DELETE D"}));

    // Leaving voice: the old channel's events are dropped and no channel is left.
    rig.client.dispatch("VOICE_CHANNEL_SELECT", R"({"channel_id":null})");
    ASSERT_TRUE(eventually([&] { return !rig.channel(); }));
    EXPECT_EQ(rig.client.count("UNSUBSCRIBE VOICE_STATE_DELETE D"), 1u);
    EXPECT_TRUE(rig.world.logged().empty());
}

// Whatever Discord (or whatever listens on its socket) sends, the member list holds at most a
// thousand, the first it learned, and each join or leave costs the same however many are listed.
TEST(DiscordThread, FloodsOfMembersKeepTheListBounded) {
    Rig rig;
    rig.store(rig.soon(7 * 86'400));
    std::vector<std::string> listed;
    for (int i = 0; i < 25'000; ++i) listed.push_back("m" + std::to_string(i));
    rig.client.selected = channel("A", listed);
    rig.open_discord();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.client.count("SUBSCRIBE VOICE_STATE_DELETE A") == 1; }));
    // Of the 25'000 members in the reply, m0 to m999 stay.
    std::vector<std::string> kept(listed.begin(), listed.begin() + 1'000);
    EXPECT_EQ(rig.channel()->members.ids(), kept);
    {
        std::lock_guard lock(rig.shared.log_mutex);
        EXPECT_EQ(rig.shared.log.participants.at("m999"), (Person{"nm999", std::nullopt}));
    }

    // The list is already full, so none of these 60'000 joins may change it.
    for (int i = 0; i < 60'000; ++i) {
        ASSERT_TRUE(rig.client.dispatch("VOICE_STATE_CREATE", R"({"user":{"id":"j)" + std::to_string(i) + R"("}})"));
    }
    // A leave frees a place for the next to join; a member who is listed already takes none.
    rig.client.dispatch("VOICE_STATE_DELETE", R"({"user":{"id":"m5"}})");
    // Traced: m5 leaves and 999 remain, m7 is listed already and adds nothing, "late" makes it
    // 1'000 again, and "later" finds no room.
    rig.client.dispatch("VOICE_STATE_CREATE", R"({"user":{"id":"m7"}})");
    rig.client.dispatch("VOICE_STATE_CREATE", R"({"user":{"id":"late"}})");
    rig.client.dispatch("VOICE_STATE_CREATE", R"({"user":{"id":"later"}})");
    rig.client.send(3, R"({"t":"flood"})");
    // Generous: tens of thousands of frames on a machine that may have every core busy.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (rig.client.count(R"(PONG {"t":"flood"})") == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rig.client.count(R"(PONG {"t":"flood"})"), 1u);
    // The place that m5 freed is not filled in the middle: the others keep their order and "late"
    // goes to the end.
    kept.erase(kept.begin() + 5);
    kept.push_back("late");
    EXPECT_EQ(rig.channel()->members.ids(), kept);
}

// Checks both sides of the limit: with exactly one day (86'400 s) left the token is refreshed
// before it is used, and with one second more it is used as it is.
TEST(DiscordThread, RefreshWindow) {
    for (std::uint64_t left : {86'400u, 86'401u}) {
        Rig rig;
        rig.serve_tokens([](const RecordedRequest&) {
            return token_reply(200, R"({"access_token":"A2","refresh_token":"R2","expires_in":604800})");
        });
        rig.store(rig.soon(left));
        rig.open_discord();
        rig.start();
        // This call comes after authentication, so by now any refresh is over and the first
        // recorded call is settled.
        ASSERT_TRUE(eventually([&] { return rig.client.count("GET_SELECTED_VOICE_CHANNEL") == 1; })) << left;
        if (left == 86'400) {
            ASSERT_EQ(rig.tokens->requests().size(), 1u);
            EXPECT_EQ(rig.tokens->requests()[0].body,
                      "client_id=123456789012345678&grant_type=refresh_token&refresh_token=R1");
            EXPECT_EQ(rig.client.calls()[0], "AUTHENTICATE A2");
            // The reply's expires_in is relative; the stored expiry is the clock's time plus those
            // 604'800 s.
            EXPECT_EQ(rig.stored(), (Token{"A2", "R2", rig.world.clock.unix_seconds() + 604'800}));
        } else {
            EXPECT_TRUE(rig.tokens->requests().empty());
            EXPECT_EQ(rig.client.calls()[0], "AUTHENTICATE A1");
        }
    }
}

TEST(DiscordThread, DeletesTheTokenOnlyWhenItIsRefused) {
    struct Case {
        int status;  // 0: the endpoint cannot be reached
        std::string body;
        std::string line;
        bool deleted;
    } refreshes[] = {
        {400, R"({"error":"invalid_grant"})",
         "galvony: discord: Discord refused the token request (400): invalid_grant", true},
        {429, R"({"error":"slow down"})", "galvony: discord: Discord refused the token request (429): slow down",
         false},
        {500, "", "galvony: discord: Discord refused the token request (500): unknown error", false},
        {0, "", "", false},
    };
    for (const auto& c : refreshes) {
        Rig rig;
        // Status 0 starts no server, so the request goes to the unreachable default endpoint.
        if (c.status) rig.serve_tokens([&](const RecordedRequest&) { return token_reply(c.status, c.body); });
        // Ten seconds left is well inside the refresh window. After the first 15 s wait the token
        // has even expired, and it must still be kept and tried again.
        const Token expiring = rig.soon(10);
        rig.store(expiring);
        // The second wait ends the loop where the token is kept. Where it is deleted, that wait
        // never comes and the Rig's destructor stops the loop.
        rig.stop_at_wait(2);
        rig.open_discord();
        rig.start();
        if (c.deleted) {
            ASSERT_TRUE(eventually([&] { return !rig.stored() && rig.world.clock.waits().size() == 1; }));
            std::this_thread::sleep_for(30ms);
            // No token: the thread sleeps until the next sign-in instead of trying again.
            EXPECT_EQ(rig.world.clock.waits().size(), 1u);
            EXPECT_EQ(rig.fake->connections(), 1u);
        } else {
            rig.finish();
            // Kept, and tried again after the 15 s wait.
            EXPECT_EQ(rig.stored(), expiring);
            // The connections are counted even though the refresh failed, because the loop
            // connects to Discord before it asks for a new token.
            EXPECT_EQ(rig.fake->connections(), 2u);
            EXPECT_EQ(rig.world.clock.waits(), (std::vector<std::chrono::milliseconds>{15'000ms, 15'000ms}));
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(rig.logged(c.line)) << ::testing::PrintToString(rig.world.logged());
        }
    }

    // The messages that keep the token are near misses: neither "token" nor "oauth" alone is
    // enough to have it deleted.
    const std::pair<std::string, bool> authentications[] = {
        {"Invalid OAuth2 access token", true},
        {"token revoked", true},
        {"Token expired", false},
        {"oauth trouble", false},
        {"Unknown Error", false},
    };
    for (const auto& [message, deleted] : authentications) {
        Rig rig;
        rig.client.auth_error = message;
        rig.store(rig.soon(7 * 86'400));
        rig.stop_at_wait(1);
        rig.open_discord();
        rig.start();
        rig.finish();
        EXPECT_TRUE(rig.logged("galvony: discord: " + message));
        EXPECT_EQ(rig.stored().has_value(), !deleted) << message;
    }
}

TEST(DiscordThread, ATokenReplacedMeanwhileIsNotDeleted) {
    Rig rig;
    rig.client.auth_error = "Invalid OAuth2 access token";
    rig.store(rig.soon(7 * 86'400));
    rig.client.before_reply = [&](const std::string& call) {
        // Swaps the stored token after A1 was sent but before its refusal arrives. The refusal
        // concerns A1, so NEW has to survive. The loop stops at its first wait and does not get to
        // use NEW.
        if (call == "AUTHENTICATE A1") rig.store(Token{"NEW", "R", 1});
    };
    rig.stop_at_wait(1);
    rig.open_discord();
    rig.start();
    rig.finish();
    EXPECT_EQ(rig.stored(), (Token{"NEW", "R", 1}));
}

TEST(DiscordThread, BacksOffWhileDiscordIsNotRunning) {
    Rig rig;
    rig.store(rig.soon(7 * 86'400));
    // Three attempts give three lines and three equal waits: the delay stays at 15 s and does not
    // grow.
    rig.stop_at_wait(3);
    rig.start();
    rig.finish();
    EXPECT_EQ(rig.world.logged(), std::vector<std::string>(3, "galvony: discord: Discord is not running"));
    EXPECT_EQ(rig.world.clock.waits(), std::vector<std::chrono::milliseconds>(3, 15'000ms));
}

TEST(DiscordThread, AStoredSecretThatIsNotTextIsNoTokenAndWaitsForASignIn) {
    Rig rig;
    // Written straight to the keyring, since store() would save a well-formed token. The length of
    // 13 is 11 ASCII characters plus two bytes that cannot occur in UTF-8.
    ASSERT_TRUE(rig.world.store.write(rig.env.token_target, std::string("{\"access\":\"\xff\xfe", 13)));
    rig.client.selected = channel("A", {"1"});
    rig.open_discord();
    rig.start();
    std::this_thread::sleep_for(50ms);
    // Idle like a missing token: no retry every 15 s, no line on standard error.
    EXPECT_TRUE(rig.world.clock.waits().empty());
    EXPECT_TRUE(rig.world.logged().empty());
    EXPECT_EQ(rig.fake->connections(), 0u);
    EXPECT_FALSE(rig.stored());

    rig.store(rig.soon(7 * 86'400));
    rig.shared.signal_wake();
    ASSERT_TRUE(eventually([&] { return rig.channel().has_value(); }));
}

TEST(DiscordThread, AKeyringThatCannotBeAskedIsRetriedNotTakenForNoToken) {
    Rig rig;
    rig.open_discord();
    // Set before the start so that the first read fails. Unlike a missing or unreadable token,
    // this leads to timed retries, each with its own log line, and no connection is made without a
    // token.
    rig.world.store.fail = true;
    rig.stop_at_wait(2);
    rig.start();
    rig.finish();
    EXPECT_EQ(rig.world.logged(), std::vector<std::string>(2, "galvony: discord: Keyring: the keyring is locked"));
    EXPECT_EQ(rig.fake->connections(), 0u);
}

TEST(DiscordThread, DisconnectEndsTheConnectionAtTheNextEvent) {
    Rig rig;
    rig.store(rig.soon(7 * 86'400));
    rig.client.selected = channel("A", {"1"});
    rig.open_discord();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.client.count("SUBSCRIBE VOICE_STATE_DELETE A") == 1; }));
    {
        // Placed by hand so that the sign-out has an event to clear.
        std::lock_guard lock(rig.shared.log_mutex);
        rig.shared.log.events.push_back({"1", 5, true});
    }

    // Called on the test's thread while the connection is still open. The token, channel and
    // events are gone when it returns, and the generation has been raised, but the loop notices
    // only when its next frame arrives.
    discord_sign_out(rig.shared, rig.env);
    EXPECT_FALSE(rig.stored());
    EXPECT_FALSE(rig.channel());
    EXPECT_EQ(rig.shared.generation.load(), 1u);
    {
        std::lock_guard lock(rig.shared.log_mutex);
        EXPECT_TRUE(rig.shared.log.events.empty());
    }

    // This frame lets the loop notice the sign-out. The event itself must not reach the log, which
    // is checked at the end.
    rig.client.dispatch("SPEAKING_START", R"({"user_id":"1"})");
    ASSERT_TRUE(eventually([&] { return rig.logged("galvony: discord: disconnected"); }));
    ASSERT_TRUE(eventually([&] { return !rig.client.connected(); }));
    // Leaves time for a reconnect that must not happen, as there is no token any more.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.fake->connections(), 1u);
    // Declared after the rig, so it is released before the rig's destructor joins the loop, which
    // may need this mutex.
    std::lock_guard lock(rig.shared.log_mutex);
    EXPECT_TRUE(rig.shared.log.events.empty());
    EXPECT_FALSE(rig.shared.log.user_name);
}

TEST(DiscordThread, ARefreshThatFinishesAfterDisconnectIsNotStored) {
    Rig rig;
    // The handler runs during the token request, so the sign-out falls between the request and its
    // reply. The new token must then be neither stored nor used to authenticate.
    rig.serve_tokens([&](const RecordedRequest&) {
        discord_sign_out(rig.shared, rig.env);  // the user presses Disconnect while the request runs
        return token_reply(200, R"({"access_token":"A2","refresh_token":"R2","expires_in":604800})");
    });
    rig.store(rig.soon(60));
    rig.open_discord();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.logged("galvony: discord: disconnected"); }));
    EXPECT_FALSE(rig.stored());
    EXPECT_EQ(rig.client.count("AUTHENTICATE A2"), 0u);
}

TEST(DiscordThread, ACloseFrameEndsTheConnectionAndItComesBack) {
    Rig rig;
    rig.store(rig.soon(7 * 86'400));
    rig.open_discord();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.client.count("GET_SELECTED_VOICE_CHANNEL") == 1; }));
    // A close frame is not a sign-out: the token stays, and after one 15 s wait, which the fake
    // clock skips, the loop connects and makes its calls again.
    rig.client.send(2, R"({"code":1000,"message":"Discord is quitting"})");
    ASSERT_TRUE(eventually([&] { return rig.client.count("GET_SELECTED_VOICE_CHANNEL") == 2; }));
    EXPECT_TRUE(rig.logged("galvony: discord: Discord closed the connection: Discord is quitting"));
    EXPECT_EQ(rig.world.clock.waits(), (std::vector<std::chrono::milliseconds>{15'000ms}));
}

TEST(DiscordThread, TheUsersShownName) {
    // An empty global name still counts as a name. Only a null or missing one falls back to the
    // username, and "Discord" is shown when there is neither.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"global_name":"Global","username":"user"})", "Global"},
        {R"({"global_name":"","username":"user"})", ""},
        {R"({"global_name":null,"username":"user"})", "user"},
        {R"({"username":"user"})", "user"},
        {R"({"id":"1"})", "Discord"},
        // Shown on the settings page's one line: each line feed and tab a space.
        {R"({"global_name":"Ann\tthe\nfirst","username":"user"})", "Ann the first"},
        {R"({"username":"an\nuser"})", "an user"},
    };
    for (const auto& [user, name] : cases) {
        Rig rig;
        rig.client.user = parse(user);
        rig.store(rig.soon(7 * 86'400));
        rig.open_discord();
        rig.start();
        // The name comes with the AUTHENTICATE reply, which the loop has handled by the time it
        // sends this later call.
        ASSERT_TRUE(eventually([&] { return rig.client.count("GET_SELECTED_VOICE_CHANNEL") == 1; }));
        EXPECT_EQ(rig.user_name(), name) << user;
    }
}

// Stands in for the settings page and keeps what the handlers set. The state starts at -1 and the
// message at "old", values that the checks do not expect, so a handler that sets nothing is
// noticed.
class FakeView final : public DiscordStateView {
public:
    int state() const override { return state_; }
    void set_state(int state) override { state_ = state; }
    void set_message(const std::string& text) override { message = text; }
    void set_status_detail(const std::string& text) override { detail = text; }
    void set_add_clips(bool on) override { add_clips = on; }

    int state_ = -1;
    std::string message = "old";
    std::string detail;
    std::optional<bool> add_clips;
};

TEST(DiscordUi, HandlersShowTheConnection) {
    Rig rig;
    std::mutex posted_mutex;
    // Work that the connect handler posts from another thread is queued here under a mutex, and
    // the test runs it itself, as the page's own thread would.
    std::deque<std::function<void(DiscordStateView&)>> posted;
    int saves = 0;
    auto handlers = discord_handlers(
        [&](std::function<void(DiscordStateView&)> work) {
            std::lock_guard lock(posted_mutex);
            posted.push_back(std::move(work));
        },
        [&] { ++saves; }, rig.shared, rig.env);
    FakeView view;

    handlers.refresh_status(view);
    // In these checks state 0 means no stored token, 1 a sign-in under way and 2 a stored token.
    EXPECT_EQ(view.state_, 0);
    rig.store(rig.soon(100));
    rig.shared.log.user_name = "Nelly";
    handlers.refresh_status(view);
    EXPECT_EQ(view.state_, 2);
    EXPECT_EQ(view.detail, "Nelly");

    // Connect without a Discord to talk to: the outcome arrives through the post, after 2 s.
    handlers.connect(view);
    EXPECT_EQ(view.state_, 1);
    EXPECT_EQ(view.message, "");
    view.detail = "unchanged";
    // While a sign-in is under way, a refresh of the status leaves the detail text alone.
    handlers.refresh_status(view);
    EXPECT_EQ(view.detail, "unchanged");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(posted_mutex);
        return !posted.empty();
    }));
    EXPECT_EQ(rig.world.clock.sleeps(), (std::vector<std::chrono::milliseconds>{2'000ms}));
    posted.front()(view);
    EXPECT_EQ(view.message, "Discord is not running");
    EXPECT_EQ(view.state_, 2);  // the earlier token is still stored

    handlers.disconnect(view);
    EXPECT_EQ(view.state_, 0);
    EXPECT_FALSE(rig.stored());
    // Disconnecting resets the state but keeps the last message on view.
    EXPECT_EQ(view.message, "Discord is not running");

    handlers.save_settings(view);
    EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace galvony
