/*
 * Plays Discord's side of the local IPC socket for tests. An acceptor thread listens on
 * "discord-ipc-" plus a digit and gives each connection its own peer and a thread that runs the
 * test's script. Frames carry a little-endian opcode and length of four bytes each, then a JSON
 * body. The code uses opcode 0 for the handshake, 1 for messages and 2 for closing. Destruction
 * stops the acceptor first, then wakes and joins the scripts.
 */
#include "discord_fake.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "galvony/testing/eventually.h"

namespace galvony::testing {
namespace {

void put_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        // Lowest byte first: 0x0102 goes out as 02 01 00 00.
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

std::uint32_t get_le32(const unsigned char* bytes) {
    // The top byte is made unsigned before the shift, so values from 0x80 do not land in the sign
    // bit of an int.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A stream socket may deliver a frame in pieces, so this reads on until `size` bytes are there.
// False means an error or that the other side closed; a size of 0 succeeds without reading, as an
// empty body needs.
bool read_exact(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd, out + done, size - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Echoes the request's nonce and command so that a reply can be matched to its request; whatever
// the request lacks is left out.
JsonObject with_nonce(const JsonValue& request) {
    JsonObject reply;
    if (const JsonObject* object = request.as_object()) {
        if (const JsonValue* nonce = object->find("nonce")) {
            reply.insert("nonce", *nonce);
        }
        if (const JsonValue* cmd = object->find("cmd")) {
            reply.insert("cmd", *cmd);
        }
    }
    return reply;
}

}  // namespace

std::string frame_bytes(std::uint32_t opcode, std::string_view body) {
    std::string out;
    put_le32(out, opcode);
    put_le32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

FakeDiscordPeer::FakeDiscordPeer(int fd) : fd_(fd) {}

FakeDiscordPeer::~FakeDiscordPeer() { ::close(fd_); }

std::optional<FakeFrame> FakeDiscordPeer::read() {
    unsigned char header[8];
    if (!read_exact(fd_, reinterpret_cast<char*>(header), sizeof(header))) {
        return std::nullopt;
    }
    FakeFrame frame;
    frame.opcode = get_le32(header);
    const std::uint32_t length = get_le32(header + 4);
    // Checked before the body is allocated, so a wrong length field does not claim gigabytes.
    // Exactly 16 MiB still passes.
    if (length > (16u << 20)) {
        return std::nullopt;
    }
    frame.body.resize(length);
    if (!read_exact(fd_, frame.body.data(), length)) {
        return std::nullopt;
    }
    // A body that is not JSON is no failure: the frame is returned with its raw text and `value`
    // stays as it was built.
    if (auto value = json_parse(frame.body)) {
        frame.value = std::move(*value);
    }
    return frame;
}

bool FakeDiscordPeer::send_raw(std::string_view bytes) {
    // Held for the whole loop, since send may take only part of the bytes and a frame from another
    // thread must not land in between.
    std::lock_guard lock(send_mutex_);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
        // the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool FakeDiscordPeer::send(std::uint32_t opcode, const JsonValue& value) {
    return send_raw(frame_bytes(opcode, json_to_text(value)));
}

bool FakeDiscordPeer::accept_handshake(std::string_view client_id, std::string* why) {
    auto frame = read();
    // Compared byte for byte, so key order and spacing matter as well. `client_id` is inserted as
    // it is and must not need JSON escaping. READY is sent only after a match.
    const std::string expected = frame_bytes(0, R"({"client_id":")" + std::string(client_id) + R"(","v":1})");
    const std::string got = frame ? frame_bytes(frame->opcode, frame->body) : std::string("(nothing)");
    if (got != expected) {
        if (why) {
            *why = "handshake bytes differ: got " + got.substr(8) + " with opcode " +
                   std::to_string(frame ? frame->opcode : 99);
        }
        return false;
    }
    JsonObject ready;
    ready.insert("cmd", "DISPATCH");
    ready.insert("evt", "READY");
    ready.insert("data", JsonObject());
    return send(1, ready);
}

bool FakeDiscordPeer::reply(const JsonValue& request, JsonValue data) {
    JsonObject reply = with_nonce(request);
    reply.insert("data", std::move(data));
    // A null event marks success; reply_error puts "ERROR" in the same place.
    reply.insert("evt", nullptr);
    return send(1, reply);
}

bool FakeDiscordPeer::reply_error(const JsonValue& request, std::optional<std::string> message) {
    JsonObject reply = with_nonce(request);
    JsonObject data;
    data.insert("code", 4000);
    // Left out on request, so a test can also send an error without a text.
    if (message) {
        data.insert("message", *message);
    }
    reply.insert("data", std::move(data));
    reply.insert("evt", "ERROR");
    return send(1, reply);
}

bool FakeDiscordPeer::dispatch(std::string_view evt, JsonValue data) {
    JsonObject message;
    message.insert("cmd", "DISPATCH");
    message.insert("evt", json_string_value(evt));
    message.insert("data", std::move(data));
    // An event answers no request, hence the null nonce.
    message.insert("nonce", nullptr);
    return send(1, message);
}

bool FakeDiscordPeer::close_frame(std::optional<std::string> message) {
    JsonObject body;
    body.insert("code", 1000);
    if (message) {
        body.insert("message", *message);
    }
    // Only sends the frame; the socket stays open until hang_up or the end of the script.
    return send(2, body);
}

// shutdown wakes a thread blocked in recv but keeps the descriptor valid; it is closed only when
// the last owner of the peer lets go.
void FakeDiscordPeer::hang_up() { ::shutdown(fd_, SHUT_RDWR); }

FakeDiscord::FakeDiscord(const std::filesystem::path& folder, int digit, Script script)
    : path_(folder / ("discord-ipc-" + std::to_string(digit))), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path_.string();
    // The path must leave room for its terminating zero, which is copied along below.
    if (listener_ < 0 || text.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("fake Discord: no socket");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0) {
        throw std::runtime_error("fake Discord: cannot listen on " + text + ": " + std::strerror(errno));
    }
    // Started last, when the socket is already listening, so a client can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDiscord::~FakeDiscord() {
    stopping_ = true;
    // Joined before anything else, so no peer or thread is added while the lists are walked. The
    // hang-ups then make blocked reads fail; a script has to return after that, or the joins below
    // would wait forever.
    acceptor_.join();
    {
        std::lock_guard lock(peers_mutex_);
        for (auto& peer : peers_) {
            peer->hang_up();
        }
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void FakeDiscord::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 10 ms timeout is what lets the loop notice `stopping_` when nobody connects.
        if (::poll(&waiting, 1, 10) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto peer = std::make_shared<FakeDiscordPeer>(fd);
        ++accepted_;
        // Raised before the thread starts, so that a very short script cannot lower the count
        // first.
        ++open_;
        std::lock_guard lock(peers_mutex_);
        peers_.push_back(peer);
        threads_.emplace_back([this, peer] {
            script_(*peer);
            peer->hang_up();
            --open_;
        });
    }
}

// A missing or non-string "cmd" gives an empty string, so scripts can compare without checking
// first.
std::string frame_cmd(const JsonValue& value) {
    const JsonObject* object = value.as_object();
    const JsonValue* cmd = object ? object->find("cmd") : nullptr;
    return cmd && cmd->as_string() ? *cmd->as_string() : std::string();
}

std::string frame_evt(const JsonValue& value) {
    const JsonObject* object = value.as_object();
    const JsonValue* evt = object ? object->find("evt") : nullptr;
    return evt && evt->as_string() ? *evt->as_string() : std::string();
}

bool eventually(const std::function<bool()>& condition) {
    return eventually(condition, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

}  // namespace galvony::testing
