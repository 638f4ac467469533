/*
 * Runs the client side of Discord's local socket against a scripted fake over real Unix sockets,
 * from finding a socket through the handshake and framing to matching replies with requests. The
 * test body drives the client while the fake's script runs on another thread, so locals that a
 * script captures by reference are shared by both. A test reads them once the reply that follows
 * the write has come, or once open_connections() has dropped to zero. Many scripts end with one
 * more read, which keeps the connection open until the client leaves.
 */
#include "discord_ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "discord_fake.h"
#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

using testing::FakeDiscord;
using testing::FakeDiscordPeer;
using testing::TempDir;

// Its 18 characters count towards the frame length that HandshakeReplies expects byte for byte.
const std::string k_client = "123456789012345678";

// bind creates the socket file and closing the descriptor does not remove it, so a later connect
// finds a file with no listener behind it. ASSERT_EQ returns from the function when it fails,
// which is why this returns void.
void leave_stale_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL, and the whole path has to fit in sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

// Text that does not parse becomes a null value instead of a failure, so a typo in a test's
// literal shows up only later, as a wrong comparison or reply.
JsonValue parse(std::string_view text) {
    auto value = json_parse(text);
    return value ? *value : JsonValue();
}

class IpcTest : public ::testing::Test {
protected:
    // Tests put the unusable sockets in "runtime" and the working fake in "tmp", so a connection
    // to the fake means that the other one did not stop the search.
    std::vector<std::filesystem::path> folders() const { return {dir_ / "runtime", dir_ / "tmp"}; }

    // bind does not create folders, so both must exist before a test puts a socket in them.
    void SetUp() override {
        std::filesystem::create_directory(dir_ / "runtime");
        std::filesystem::create_directory(dir_ / "tmp");
    }

    // A connection to a fake that runs `script` after a good handshake.
    Result<IpcConnection> connect_to(FakeDiscord::Script script) {
        // The script is copied into the lambda because the fake's thread may still run it after
        // this function has returned.
        fake_ = std::make_unique<FakeDiscord>(dir_ / "tmp", 7, [this, script](FakeDiscordPeer& peer) {
            std::string why;
            if (!peer.accept_handshake(k_client, &why)) {
                // The client gets no READY in this case and would report only its own side, so the
                // mismatch is recorded here with its reason.
                ADD_FAILURE() << why;
                return;
            }
            script(peer);
        });
        auto connection = ipc_connect(folders());
        if (connection) {
            // A failed handshake takes the place of the connection in the result, so a test checks
            // once for both steps.
            if (auto hello = ipc_handshake(*connection, k_client); !hello) {
                return std::move(hello.error());
            }
        }
        return connection;
    }

    // Declared before fake_ and so destroyed after it: the fake shuts down while its folder still
    // exists.
    TempDir dir_;
    std::unique_ptr<FakeDiscord> fake_;
};

TEST_F(IpcTest, FindsTheOneSocketThereIs) {
    auto none = ipc_connect(folders());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Discord is not running");

    // A stale socket file that nobody listens on any more is passed over.
    leave_stale_socket(dir_ / "runtime" / "discord-ipc-3");
    // Makes sure the file outlived its closed descriptor; otherwise the search below would have
    // nothing to pass over.
    ASSERT_TRUE(std::filesystem::is_socket(dir_ / "runtime" / "discord-ipc-3"));
    FakeDiscord fake(dir_ / "tmp", 7, [](FakeDiscordPeer& peer) { peer.read(); });
    auto connection = ipc_connect(folders());
    ASSERT_TRUE(connection) << connection.error().text();
    // The client's connect can finish before the fake's own thread has accepted and counted it,
    // hence the polling.
    EXPECT_TRUE(testing::eventually([&] { return fake.connections() == 1; }));
}

// A listener on `path` that never accepts, its backlog filled by connections of ours: the next
// blocking connect would wait until somebody accepts.
struct FullListener {
    int fd = -1;
    std::vector<int> queued;

    explicit FullListener(const std::filesystem::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Linux still queues a connection with a backlog of 0, so the loop below has to use up the
        // room before a connect is turned away.
        EXPECT_EQ(::listen(fd, 0), 0);
        while (queued.size() < 64) {
            // Non-blocking, so that the connect that finds the queue full fails with EAGAIN
            // instead of waiting for an accept. That failure is the way out the loop aims for; the
            // limit of 64 only keeps it finite.
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                EXPECT_EQ(errno, EAGAIN);
                ::close(client);
                return;
            }
            queued.push_back(client);
        }
        ADD_FAILURE() << "the backlog never filled";
    }
    ~FullListener() { close_all(); }
    // Closing the listener also wakes a connect that waits on it.
    void close_all() {
        // May be called twice, as when a test calls it and the destructor follows: the list is
        // emptied and fd becomes -1, so no descriptor is closed a second time.
        for (int client : queued) ::close(client);
        queued.clear();
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

TEST_F(IpcTest, AListenerThatNeverAcceptsIsPassedOver) {
    using namespace std::chrono_literals;
    FullListener planted(dir_ / "runtime" / "discord-ipc-0");
    FakeDiscord fake(dir_ / "tmp", 7, [](FakeDiscordPeer& peer) { peer.read(); });
    // Connecting runs on a thread of its own so that this one stays free to release it if it
    // blocks.
    auto connecting = std::async(std::launch::async, [this] { return ipc_connect(folders()); });
    // Far beyond what connecting takes; it only keeps a connect that waits for good from hanging
    // the test.
    if (connecting.wait_for(60s) != std::future_status::ready) {
        // The listener has to be closed before the wait. A connect that is still stuck would block
        // wait(), and the destructor of a future from std::async as well.
        planted.close_all();
        connecting.wait();
        FAIL() << "connecting waited on a listener that never accepts";
    }
    auto connection = connecting.get();
    ASSERT_TRUE(connection) << connection.error().text();
    EXPECT_TRUE(testing::eventually([&] { return fake.connections() == 1; }));
    // Calls wait for their replies: the connection is blocking again.
    EXPECT_EQ(::fcntl(connection->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(IpcTest, HandshakeReplies) {
    // The answer runs after the fake has read the client's handshake frame. These scripts do not
    // use accept_handshake, because that would send READY by itself.
    struct Case {
        std::function<void(FakeDiscordPeer&)> answer;
        std::string error;  // empty: success
    } cases[] = {
        {[](FakeDiscordPeer& peer) { peer.send(1, parse(R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})")); }, ""},
        {[](FakeDiscordPeer& peer) { peer.send(1, parse(R"({"evt":"ERROR"})")); },
         "unexpected handshake reply from Discord"},
        {[](FakeDiscordPeer& peer) { peer.send(1, parse(R"(["READY"])")); }, "unexpected handshake reply from Discord"},
        {[](FakeDiscordPeer& peer) { peer.close_frame("Invalid Client ID"); },
         "Discord closed the connection: Invalid Client ID"},
        // Shown on one line, as every text from outside.
        {[](FakeDiscordPeer& peer) { peer.close_frame("Invalid\nClient\tID"); },
         "Discord closed the connection: Invalid Client ID"},
        {[](FakeDiscordPeer& peer) { peer.send(2, parse(R"({"message":4000})")); },
         "Discord closed the connection: no reason"},
        {[](FakeDiscordPeer& peer) { peer.send_raw(testing::frame_bytes(1, "")); }, "EOF while parsing a value"},
        {[](FakeDiscordPeer& peer) { peer.send_raw(testing::frame_bytes(1, "{} x")); }, "trailing characters"},
    };
    for (const auto& c : cases) {
        std::string bytes;
        FakeDiscord fake(dir_ / "tmp", 7, [&](FakeDiscordPeer& peer) {
            // The frame is put back together from its opcode and body so that the test can compare
            // header and body in one go.
            if (auto frame = peer.read()) {
                bytes = testing::frame_bytes(frame->opcode, frame->body);
            }
            c.answer(peer);
            peer.read();
        });
        auto connection = ipc_connect(folders());
        ASSERT_TRUE(connection);
        auto hello = ipc_handshake(*connection, k_client);
        if (c.error.empty()) {
            EXPECT_TRUE(hello) << hello.error().text();
        } else {
            ASSERT_FALSE(hello);
            // Only the beginning is compared; the parser may add more after its message.
            EXPECT_EQ(hello.error().text().substr(0, c.error.size()), c.error);
        }
        // Assigning an error drops the connection, which ends the fake's last read. Once no script
        // is running, the fake's thread no longer writes to bytes and it can be compared.
        connection = ErrorReport("closed");
        EXPECT_TRUE(testing::eventually([&] { return fake.open_connections() == 0; }));
        // The header is two little-endian 32-bit numbers, opcode 0 and length 0x28 = 40: 14
        // characters before the id, 18 for the id and 8 after it. The explicit 8 is needed because
        // the header contains NUL bytes, at which a plain string literal would end.
        EXPECT_EQ(bytes, std::string("\0\0\0\0\x28\0\0\0", 8) + R"({"client_id":")" + k_client + R"(","v":1})");
    }
}

TEST_F(IpcTest, FrameSizeLimit) {
    // The limit itself is still allowed and one byte more is not.
    for (std::uint32_t length : {k_ipc_max_body, k_ipc_max_body + 1}) {
        auto connection = connect_to([length](FakeDiscordPeer& peer) {
            // The two quotes count towards the body, so length - 2 letters make it exactly length
            // bytes, and it is valid JSON in both rounds. Size is the only thing that can be
            // refused.
            std::string body = "\"" + std::string(length - 2, 'a') + "\"";
            peer.send_raw(testing::frame_bytes(1, body));
            peer.read();
        });
        ASSERT_TRUE(connection);
        auto frame = ipc_read_frame(*connection);
        if (length == k_ipc_max_body) {
            ASSERT_TRUE(frame) << frame.error().text();
            EXPECT_EQ(frame->value.as_string()->size(), length - 2);
        } else {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().text(), "oversized message from Discord");
        }
        // connect_to builds the new fake before its assignment drops the old one, and both use the
        // same socket path. The old fake has to go before the next round.
        fake_.reset();
    }
}

TEST_F(IpcTest, DeepNestingIsAnErrorNotACrash) {
    auto connection = connect_to([](FakeDiscordPeer& peer) {
        // The brackets balance, so this is well-formed JSON of 200,000 bytes and only its depth
        // can be refused.
        peer.send_raw(testing::frame_bytes(1, std::string(100'000, '[') + std::string(100'000, ']')));
        peer.read();
    });
    ASSERT_TRUE(connection);
    auto frame = ipc_read_frame(*connection);
    ASSERT_FALSE(frame);
    EXPECT_NE(frame.error().text().find("recursion limit exceeded"), std::string::npos) << frame.error().text();
}

TEST_F(IpcTest, CallAnswersPingsPassesEventsOnAndMatchesItsNonce) {
    std::string pong;
    auto connection = connect_to([&](FakeDiscordPeer& peer) {
        auto request = peer.read();
        if (!request) return;
        // Points into request, which lives until the script ends, so the nonce can still be copied
        // into the reply further down.
        const JsonValue* nonce = request->value.as_object()->find("nonce");
        peer.send_raw(testing::frame_bytes(3, R"({"b":[1,2.5,"x"], "a":null})"));
        // The script sends nothing more until the ping is answered, so the client has to answer it
        // in the middle of its call, before its own reply has come.
        if (auto answer = peer.read()) {
            pong = testing::frame_bytes(answer->opcode, answer->body);
        }
        peer.dispatch("SPEAKING_START", parse(R"({"user_id":"1"})"));
        // Three replies that do not belong to the call: a nonce that is a number, one that is
        // another text, and none at all. Accepting any of them would return the "wrong" data
        // instead of the channel.
        peer.send(1, parse(R"({"cmd":"GET_CHANNEL","nonce":5,"data":{"wrong":true}})"));
        peer.send(1, parse(R"({"cmd":"GET_CHANNEL","nonce":"other","data":{"wrong":true}})"));
        peer.send(1, parse(R"({"cmd":"AUTHENTICATE","data":{"wrong":true}})"));
        peer.dispatch("SPEAKING_STOP", parse(R"({"user_id":"1"})"));
        JsonObject reply;
        reply.insert("cmd", "GET_CHANNEL");
        reply.insert("nonce", *nonce);
        reply.insert("data", parse(R"({"id":"c"})"));
        peer.send(1, reply);
        peer.read();
    });
    ASSERT_TRUE(connection);
    std::vector<std::string> events;
    auto data = rpc_command(*connection, "GET_CHANNEL", parse(R"({"channel_id":"c"})"),
                            [&](const JsonValue& message) { events.push_back(testing::frame_evt(message)); });
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(*data, parse(R"({"id":"c"})"));
    // Both events came before the reply and arrive in the order sent. The three foreign replies
    // are dropped and not handed on as events.
    EXPECT_EQ(events, (std::vector<std::string>{"SPEAKING_START", "SPEAKING_STOP"}));
    // The pong has opcode 4 and carries the ping's value written anew, not its bytes: "a" now
    // comes before "b" and the space is gone.
    EXPECT_EQ(pong, testing::frame_bytes(4, R"({"a":null,"b":[1,2.5,"x"]})"));
}

TEST_F(IpcTest, ErrorReplies) {
    auto connection = connect_to([](FakeDiscordPeer& peer) {
        // The answer depends on the position of the request, so the three calls below must keep
        // this order.
        for (int i = 0; i < 3; ++i) {
            auto request = peer.read();
            if (!request) return;
            // Discord's message as it sends it, with a line feed; shown on one line.
            if (i == 0) peer.reply_error(request->value, "OAuth2 Error:\ninvalid_request");
            if (i == 1) peer.reply_error(request->value, std::nullopt);
            if (i == 2) peer.reply(request->value, JsonValue());
        }
        peer.read();
    });
    ASSERT_TRUE(connection);
    auto refused = rpc_command(*connection, "AUTHORIZE", JsonObject(), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "OAuth2 Error: invalid_request");
    auto bare = rpc_subscribe(*connection, "VOICE_CHANNEL_SELECT", JsonObject(), nullptr);
    ASSERT_FALSE(bare);
    // An error reply without a message still fails the call, with a general text.
    EXPECT_EQ(bare.error().text(), "Discord returned an error");
    auto empty = rpc_command(*connection, "GET_SELECTED_VOICE_CHANNEL", JsonObject(), nullptr);
    ASSERT_TRUE(empty);
    // Null data is a successful answer, as opposed to the error replies above.
    EXPECT_TRUE(empty->is_null());
}

TEST_F(IpcTest, RequestsCarryConsecutiveDecimalNonces) {
    std::vector<std::string> nonces;
    std::vector<std::string> bodies;
    auto connection = connect_to([&](FakeDiscordPeer& peer) {
        // Ends when the client closes its connection and read() returns none.
        while (auto request = peer.read()) {
            nonces.push_back(*request->value.as_object()->find("nonce")->as_string());
            bodies.push_back(request->body);
            peer.reply(request->value, JsonObject());
        }
    });
    ASSERT_TRUE(connection);
    // A nonce already in the request must be replaced. If "old" were sent, std::stoull below would
    // throw.
    JsonObject stale;
    stale.insert("cmd", "UNSUBSCRIBE");
    stale.insert("nonce", "old");
    ASSERT_TRUE(rpc_call(*connection, stale, nullptr));
    ASSERT_TRUE(rpc_subscribe(*connection, "SPEAKING_START", parse(R"({"channel_id":"9"})"), nullptr));
    *connection = IpcConnection(-1);
    // The script's thread fills both vectors, so they are read only after it has finished.
    ASSERT_TRUE(testing::eventually([&] { return fake_->open_connections() == 0; }));
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_EQ(std::stoull(nonces[1]), std::stoull(nonces[0]) + 1);
    // Converting to a number and back gives the same text only for plain decimal, without leading
    // zeros, a sign or anything after the digits.
    EXPECT_EQ(std::to_string(std::stoull(nonces[0])), nonces[0]);
    // The exact text also fixes the order of the keys, alphabetical, and the absence of spaces.
    EXPECT_EQ(bodies[1],
              R"({"args":{"channel_id":"9"},"cmd":"SUBSCRIBE","evt":"SPEAKING_START","nonce":")" + nonces[1] + "\"}");
}

// The threadsafe style starts the test binary anew for the child instead of just forking, so
// nonces used by earlier tests do not carry over. The && runs its left side first, so the two
// calls must give 0 and then 1.
TEST(IpcNonce, TheProcessStartsAtZero) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // A fresh process: its first nonce is "0".
    EXPECT_EXIT(std::exit(rpc_next_nonce() == 0 && rpc_next_nonce() == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(IpcTest, TwoConnectionsAtOnce) {
    FakeDiscord fake(dir_ / "tmp", 7, [](FakeDiscordPeer& peer) {
        if (!peer.accept_handshake(k_client)) return;
        while (auto request = peer.read()) {
            // Sends the request's own args back as the data, or null if it has none, so each reply
            // shows which request it answers.
            peer.reply(request->value, request->value.as_object()->find("args")
                                           ? *request->value.as_object()->find("args")
                                           : JsonValue());
        }
    });
    auto first = ipc_connect(folders());
    auto second = ipc_connect(folders());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(ipc_handshake(*first, k_client));
    ASSERT_TRUE(ipc_handshake(*second, k_client));
    EXPECT_EQ(fake.open_connections(), 2u);
    // The connection opened last is used first, which shows that neither has to wait for the
    // other.
    EXPECT_EQ(*rpc_command(*second, "GET_CHANNEL", "two", nullptr), JsonValue("two"));
    EXPECT_EQ(*rpc_command(*first, "GET_CHANNEL", "one", nullptr), JsonValue("one"));
}

TEST_F(IpcTest, APeerThatLeavesMidWriteIsAnError) {
    auto connection = connect_to([](FakeDiscordPeer& peer) { peer.hang_up(); });
    ASSERT_TRUE(connection);
    // Waits until the script has ended, so that the peer is gone before the write begins.
    ASSERT_TRUE(testing::eventually([&] { return fake_->open_connections() == 0; }));
    // Large enough to outlast the socket's buffer; without MSG_NOSIGNAL this would end the process.
    auto written = ipc_write_frame(*connection, 1, JsonValue(std::string(k_ipc_max_body - 64, 'x')));
    // The 64 bytes left free hold the quotes around the text, so the frame stays within the size
    // limit and the write fails because of the peer alone.
    ASSERT_FALSE(written);
    const std::string text = written.error().text();
    // Writing to a peer that has closed may report either error, so both are accepted.
    EXPECT_TRUE(text.find("Broken pipe") != std::string::npos || text.find("Connection reset") != std::string::npos)
        << text;
    auto read = ipc_read_frame(*connection);
    ASSERT_FALSE(read);
}

TEST(IpcPeer, OnlyOurOwnUid) {
    // The two ids must be equal, and root is no exception in either place: 0 with 1000 is refused,
    // and so is 65534 with 0.
    EXPECT_TRUE(ipc_peer_allowed(1000, 1000));
    EXPECT_FALSE(ipc_peer_allowed(0, 1000));
    EXPECT_FALSE(ipc_peer_allowed(65534, 0));
}

// A socket that another user listens on, in a folder anybody may write to, as /tmp is.
TEST(IpcPeer, ASocketOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can listen as another user; the uid rule itself is tested above";
    }
    // Under /tmp itself: the other user must be able to reach the folder, and the test world's
    // own temporary folder is private to us.
    char name[] = "/tmp/galvony-ipc-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so name holds the real path from here on.
    ASSERT_NE(::mkdtemp(name), nullptr);
    // A failed ASSERT returns early, so the folder is removed by a destructor and not by a last
    // statement.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } dir{name};
    // mkdtemp makes the folder for its owner only; the child needs write permission to create its
    // socket there as another user.
    ASSERT_EQ(::chmod(name, 0777), 0);
    // Built before the fork, so that the child need not allocate memory.
    const std::string path = (dir.path / "discord-ipc-0").string();
    // Tells the parent when the child is listening; without it the search could run before the
    // socket exists and pass for the wrong reason.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child drops its group before its user, since it may no longer change the group once it
    // has given up root. It leaves through _exit, which skips the destructors and exit handlers it
    // copied from the parent; the codes 2, 3 and 4 tell which step failed.
    if (child == 0) {
        // Only system calls from here on: this is a copy of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0)
            ::_exit(3);
        if (::write(ready[1], "x", 1) != 1) ::_exit(4);
        // The child goes on accepting until it is killed, so a connect is not turned down for lack
        // of a listener.
        for (;;) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer >= 0) ::close(peer);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so a child that exits early makes this read
    // return 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    auto connection = ipc_connect({dir.path});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, so a failure here leaves no process
    // behind.
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(), "Discord is not running");
}

// A socket file, or a link to one, that another user made is not tried, even when whoever
// listens behind it runs as us.
TEST(IpcPeer, ASocketFileOfAnotherUserIsNotTried) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"the socket itself", false}, {"a link to our own socket", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directory(dir / "ours");
        // The fake runs under our own uid, so a check of the listening process alone would let it
        // through; only the owner of the file differs.
        FakeDiscord fake(dir / "ours", 0, [](FakeDiscordPeer& peer) { peer.read(); });
        const auto planted = dir / "shared" / "discord-ipc-0";
        std::filesystem::create_directory(dir / "shared");
        if (c.link) {
            // The socket behind the link stays ours. lchown changes the owner of the link itself,
            // where chown would follow it to the socket.
            std::filesystem::create_symlink(dir / "ours" / "discord-ipc-0", planted);
            ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
        } else {
            // Renaming moves the file without detaching the listener, so the fake could still be
            // reached under the new path.
            std::filesystem::rename(dir / "ours" / "discord-ipc-0", planted);
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        }
        auto connection = ipc_connect({dir / "shared"});
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().text(), "Discord is not running");
        // The file has to be ruled out before connecting: the fake must not have seen even a
        // connection that was dropped at once.
        EXPECT_EQ(fake.connections(), 0u);
    }
}

}  // namespace
}  // namespace galvony
