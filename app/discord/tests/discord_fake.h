#pragma once

// A stand-in for the Discord desktop application's local interface: a real Unix socket in a test
// folder, speaking the real frames. Each accepted connection runs the test's script on a thread of
// its own, so several connections can be open at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "galvony/platform/json.h"

namespace galvony::testing {

struct FakeFrame {
    std::uint32_t opcode = 0;
    std::string body;  // the bytes as they arrived
    JsonValue value;   // null when the body is not JSON
};

// The frame header and body exactly as the wire carries them.
std::string frame_bytes(std::uint32_t opcode, std::string_view body);

// One accepted connection. Sending is safe from any thread.
class FakeDiscordPeer {
public:
    explicit FakeDiscordPeer(int fd);
    ~FakeDiscordPeer();
    FakeDiscordPeer(const FakeDiscordPeer&) = delete;
    FakeDiscordPeer& operator=(const FakeDiscordPeer&) = delete;

    // The next frame; none once the client has gone or sent something that is no frame.
    std::optional<FakeFrame> read();
    bool send_raw(std::string_view bytes);
    bool send(std::uint32_t opcode, const JsonValue& value);

    // Reads the handshake, requires its exact bytes, and answers READY. On a mismatch it answers
    // nothing and says why.
    bool accept_handshake(std::string_view client_id, std::string* why = nullptr);

    // Answers a request with its nonce: the data, or an ERROR with a message (none: no message).
    bool reply(const JsonValue& request, JsonValue data);
    bool reply_error(const JsonValue& request, std::optional<std::string> message);
    bool dispatch(std::string_view evt, JsonValue data);
    bool close_frame(std::optional<std::string> message);

    // Ends the connection from our side.
    void hang_up();

private:
    int fd_;
    std::mutex send_mutex_;
};

class FakeDiscord {
public:
    using Script = std::function<void(FakeDiscordPeer&)>;

    // Listens on `folder`/discord-ipc-`digit`.
    FakeDiscord(const std::filesystem::path& folder, int digit, Script script);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    std::size_t connections() const { return accepted_.load(); }
    // Connections whose script is still running.
    std::size_t open_connections() const { return open_.load(); }

private:
    void accept_loop();

    std::filesystem::path path_;
    Script script_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    std::mutex peers_mutex_;
    std::vector<std::shared_ptr<FakeDiscordPeer>> peers_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// The JSON of a request's "cmd" and "evt", or empty texts.
std::string frame_cmd(const JsonValue& value);
std::string frame_evt(const JsonValue& value);

// Polls a condition for up to five seconds of real time.
bool eventually(const std::function<bool()>& condition);

}  // namespace galvony::testing
