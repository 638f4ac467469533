/*
 * Speaks Discord's local protocol over a Unix stream socket. A connection starts in ipc_connect,
 * which walks the candidate paths and keeps the first socket that passes the ownership checks;
 * ipc_handshake must then succeed before calls are made. Commands and subscriptions both go
 * through rpc_call, which writes one frame and reads frames until the one with its nonce comes
 * back. Reads and writes block, and nothing here locks a connection, so a single thread has to use
 * it at a time. Only the nonce counter is shared between connections.
 */
#include "discord_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "galvony/platform/one_line.h"

namespace galvony {
namespace {

// Relaxed order is enough where it is advanced: the numbers have to differ, but they order no
// other memory.
std::atomic<std::uint64_t> g_nonce{0};

// Little-endian whatever the host's byte order: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is
// widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t read_le32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// A socket file that somebody else made (in a folder anybody may write to, as /tmp is) is not
// tried at all; a link counts as the user's when both it and the socket it names are.
bool socket_file_ours(const std::string& path) {
    // lstat describes the link itself and stat what it leads to, so both owners can be compared.
    // For a plain socket file the two calls see the same file.
    struct stat link {};
    struct stat target {};
    const uid_t us = ::geteuid();
    return ::lstat(path.c_str(), &link) == 0 && link.st_uid == us && ::stat(path.c_str(), &target) == 0 &&
           S_ISSOCK(target.st_mode) && target.st_uid == us;
}

// Connects to one socket path and checks who listens there; none on any failure.
std::optional<IpcConnection> connect_socket(const std::filesystem::path& path) {
    const std::string text = path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below needs one more byte for
    // the terminating zero.
    if (text.size() >= sizeof(address.sun_path) || !socket_file_ours(text)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    // Non-blocking while connecting: a listener that never accepts, once its backlog is full,
    // would hold a blocking connect for good, and it answers a non-blocking one at once.
    IpcConnection socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // From here on the IpcConnection owns the descriptor, so each early return closes it.
    if (socket.fd() < 0) {
        return std::nullopt;
    }
    // A connect cut short by a signal is not retried: the next socket is tried instead.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::nullopt;
    }
    // The file check covered only the path; this asks the kernel which user is at the other end of
    // the connected socket.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer) ||
        !ipc_peer_allowed(peer.uid, ::geteuid())) {
        return std::nullopt;
    }
    // Back to blocking mode: read_exact and ipc_write_frame treat EAGAIN as a failure, so waiting
    // for a reply that has not arrived yet would otherwise end in an error.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return socket;
}

// A stream keeps no message borders, so an 8-byte header may come as 3 bytes and then 5; the loop
// adds them up. With size 0 it returns without calling recv, so an empty body is not mistaken for
// a closed connection.
Result<void> read_exact(IpcConnection& connection, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(connection.fd(), out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorReport::from_errno(errno);
        }
        // Zero bytes means the peer has shut down its side, even if part of a frame was already
        // read.
        if (got == 0) {
            return ErrorReport("Discord closed the pipe");
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

// GALVONY_DISCORD_CLIENT_ID comes from the build setting of the same name.
std::string discord_built_in_client_id() { return GALVONY_DISCORD_CLIENT_ID; }

IpcConnection& IpcConnection::operator=(IpcConnection&& other) noexcept {
    // Without this test, assigning a connection to itself would close the descriptor it is meant
    // to keep. Setting the source to -1 leaves one owner, so the descriptor is not closed twice.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

IpcConnection::~IpcConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::vector<std::filesystem::path> discord_socket_folders() {
    std::vector<std::filesystem::path> folders;
    // An unset variable and an empty one both come back as an empty string and are skipped below.
    auto variable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        folders.emplace_back(runtime);
        folders.emplace_back(std::filesystem::path(runtime) / "app" / "com.discordapp.Discord");
        folders.emplace_back(std::filesystem::path(runtime) / "snap.discord");
    }
    const std::string temporary = variable("TMPDIR");
    if (!temporary.empty()) {
        folders.emplace_back(temporary);
    }
    // Added unconditionally, so the list is never empty. When TMPDIR is also /tmp the folder
    // appears twice, which costs only a repeated attempt.
    folders.emplace_back("/tmp");
    return folders;
}

bool ipc_peer_allowed(uid_t peer_uid, uid_t our_uid) { return peer_uid == our_uid; }

Result<IpcConnection> ipc_connect(const std::vector<std::filesystem::path>& folders) {
    for (int digit = 0; digit <= 9; ++digit) {
        const std::string name = "discord-ipc-" + std::to_string(digit);
        for (const auto& folder : folders) {
            // Why a candidate failed is not kept; the search just moves on, and the caller sees
            // one error after the last.
            if (auto connection = connect_socket(folder / name)) {
                return std::move(*connection);
            }
        }
    }
    return ErrorReport("Discord is not running");
}

// A frame is the opcode, the body length and the JSON text, with both numbers little-endian.
// Opcode 1 with the two-byte body {} makes 10 bytes: 01 00 00 00, 02 00 00 00, then the text. The
// length counts the body without the 8 header bytes.
Result<void> ipc_write_frame(IpcConnection& connection, std::uint32_t opcode, const JsonValue& value) {
    const std::string body = json_to_text(value);
    std::string frame;
    frame.reserve(8 + body.size());
    write_le32(frame, opcode);
    write_le32(frame, static_cast<std::uint32_t>(body.size()));
    frame += body;
    std::size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL: a Discord that quits while we write must not take the process with it.
        const ssize_t sent = ::send(connection.fd(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorReport::from_errno(errno);
        }
        // send may accept only part of the frame, so the next round continues after the bytes
        // already taken.
        done += static_cast<std::size_t>(sent);
    }
    return {};
}

Result<IpcFrame> ipc_read_frame(IpcConnection& connection) {
    unsigned char header[8];
    if (auto read = read_exact(connection, header, sizeof(header)); !read) {
        return std::move(read.error());
    }
    const std::uint32_t opcode = read_le32(header);
    const std::uint32_t length = read_le32(header + 4);
    // Checked before the allocation, so a bad length cannot claim up to 4 GiB. A body of exactly
    // 4,194,304 bytes still passes. On refusal the body stays unread and the next read would take
    // it for a header, so the connection has to be dropped.
    if (length > k_ipc_max_body) {
        return ErrorReport("oversized message from Discord");
    }
    std::string body(length, '\0');
    if (auto read = read_exact(connection, reinterpret_cast<unsigned char*>(body.data()), body.size()); !read) {
        return std::move(read.error());
    }
    // The reader's nesting limit keeps a hostile peer from exhausting our stack.
    auto value = json_parse(body);
    if (!value) {
        return std::move(value.error());
    }
    // Turned into an error here so that the handshake and each waiting call stop without handling
    // this opcode themselves.
    if (opcode == static_cast<std::uint32_t>(IpcOpcode::close)) {
        const std::string* message = json_member_string(*value, "message");
        return ErrorReport("Discord closed the connection: " +
                           (message ? one_line(*message) : std::string("no reason")));
    }
    return IpcFrame{opcode, std::move(*value)};
}

// The first frame back decides the outcome: anything whose evt is not READY, a ping included,
// fails the handshake.
Result<void> ipc_handshake(IpcConnection& connection, std::string_view client_id) {
    JsonObject hello;
    hello.insert("v", 1);
    hello.insert("client_id", json_string_value(client_id));
    if (auto written = ipc_write_frame(connection, static_cast<std::uint32_t>(IpcOpcode::handshake), hello); !written) {
        return written;
    }
    auto reply = ipc_read_frame(connection);
    if (!reply) {
        return std::move(reply.error());
    }
    const std::string* evt = json_member_string(reply->value, "evt");
    if (!evt || *evt != "READY") {
        return ErrorReport("unexpected handshake reply from Discord");
    }
    return {};
}

std::uint64_t rpc_next_nonce() { return g_nonce.fetch_add(1, std::memory_order_relaxed); }

// Runs on the caller's thread and sets no time limit of its own. The handler is called in the
// middle of the loop, so it must not start another call on the same connection: the inner loop
// would read and discard the reply this one is waiting for.
Result<JsonValue> rpc_call(IpcConnection& connection, JsonObject request, const RpcEventHandler& handler) {
    const std::string nonce = std::to_string(rpc_next_nonce());
    request.insert("nonce", json_string_value(nonce));
    if (auto written = ipc_write_frame(connection, static_cast<std::uint32_t>(IpcOpcode::frame), request); !written) {
        return std::move(written.error());
    }
    for (;;) {
        auto frame = ipc_read_frame(connection);
        if (!frame) {
            return std::move(frame.error());
        }
        // Answered before the nonce is looked at, with the ping's own payload sent back, so a ping
        // during a long wait does not disturb the call.
        if (frame->opcode == static_cast<std::uint32_t>(IpcOpcode::ping)) {
            if (auto pong = ipc_write_frame(connection, static_cast<std::uint32_t>(IpcOpcode::pong), frame->value);
                !pong) {
                return std::move(pong.error());
            }
            continue;
        }
        // Compared as text, because the nonce was sent as a string; one that arrives as a number
        // does not match.
        const std::string* reply_nonce = json_member_string(frame->value, "nonce");
        if (reply_nonce && *reply_nonce == nonce) {
            const JsonValue* data = json_member(frame->value, "data");
            const std::string* evt = json_member_string(frame->value, "evt");
            // A refused command comes back under our nonce as well; only evt tells it from a
            // success.
            if (evt && *evt == "ERROR") {
                const std::string* message = data ? json_member_string(*data, "message") : nullptr;
                return ErrorReport(message ? one_line(*message) : std::string("Discord returned an error"));
            }
            // A reply without data still counts as success and yields a default JsonValue.
            return data ? *data : JsonValue();
        }
        // Whatever is neither our reply nor an event, such as a reply with another nonce, is
        // dropped and the wait goes on.
        const std::string* cmd = json_member_string(frame->value, "cmd");
        if (cmd && *cmd == "DISPATCH" && handler) {
            handler(frame->value);
        }
    }
}

Result<JsonValue> rpc_command(IpcConnection& connection, std::string_view cmd, JsonValue args,
                              const RpcEventHandler& handler) {
    JsonObject request;
    request.insert("cmd", json_string_value(cmd));
    request.insert("args", std::move(args));
    return rpc_call(connection, std::move(request), handler);
}

// The event name travels beside cmd, not inside args. Success means only that the subscription was
// acknowledged; the reply's data is discarded. Later events reach a handler only while some
// rpc_call is reading this connection, and then the handler given to that call.
Result<void> rpc_subscribe(IpcConnection& connection, std::string_view evt, JsonValue args,
                           const RpcEventHandler& handler) {
    JsonObject request;
    request.insert("cmd", "SUBSCRIBE");
    request.insert("evt", json_string_value(evt));
    request.insert("args", std::move(args));
    auto reply = rpc_call(connection, std::move(request), handler);
    if (!reply) {
        return std::move(reply.error());
    }
    return {};
}

// The result points into the given value, so it must not outlive it. Copy the text before the
// frame it came from is replaced.
const JsonValue* json_member(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.as_object();
    return object ? object->find(key) : nullptr;
}

const std::string* json_member_string(const JsonValue& value, std::string_view key) {
    const JsonValue* member = json_member(value, key);
    return member ? member->as_string() : nullptr;
}

}  // namespace galvony
