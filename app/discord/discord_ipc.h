#pragma once

// The client of the Discord desktop application's local interface: framed JSON over a Unix
// socket, the handshake, and request/response calls with the unsolicited events in between.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/platform/error.h"
#include "galvony/platform/json.h"

namespace galvony {

// The identity of our Discord application, as registered with Discord. Handed in rather than
// used directly so tests and other registrations can speak with their own values.
// The id a build carries unless its publisher gives the one of a registered application; with
// it, sign-in cannot work.
inline constexpr std::string_view k_discord_placeholder_client_id = "000000000000000000";

// The client id this build was configured with (GALVONY_DISCORD_CLIENT_ID).
std::string discord_built_in_client_id();

struct DiscordApp {
    std::string client_id = discord_built_in_client_id();
    // Plain HTTP, the loopback host name, no port, no path: what the application registers.
    std::string redirect_uri = "http://localhost";

    // False for the placeholder: Discord knows no application by that id.
    bool registered() const { return client_id.find_first_not_of('0') != std::string::npos; }
};

enum class IpcOpcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// A frame body larger than this is refused before anything of it is read.
inline constexpr std::uint32_t k_ipc_max_body = 4u << 20;

// Where the desktop application puts its sockets, most likely first: $XDG_RUNTIME_DIR, its
// Flatpak and Snap subfolders, $TMPDIR, /tmp (unset variables are skipped).
std::vector<std::filesystem::path> discord_socket_folders();

// One connected socket, owned by one thread; closed when dropped.
class IpcConnection {
public:
    explicit IpcConnection(int fd) : fd_(fd) {}
    IpcConnection(IpcConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    IpcConnection& operator=(IpcConnection&& other) noexcept;
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;
    ~IpcConnection();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct IpcFrame {
    std::uint32_t opcode = 0;
    JsonValue value;
};

// A socket of somebody else's (a stale or planted file in a shared folder such as /tmp) is never
// spoken to: the peer must run under our own uid.
bool ipc_peer_allowed(uid_t peer_uid, uid_t our_uid);

// The first of discord-ipc-0 … discord-ipc-9 that accepts a connection from a peer of ours, each
// number tried in every folder before the next; "Discord is not running" when none does.
Result<IpcConnection> ipc_connect(const std::vector<std::filesystem::path>& folders = discord_socket_folders());

// One whole frame; a peer that went away is an error, never a signal.
Result<void> ipc_write_frame(IpcConnection& connection, std::uint32_t opcode, const JsonValue& value);
Result<IpcFrame> ipc_read_frame(IpcConnection& connection);

Result<void> ipc_handshake(IpcConnection& connection, std::string_view client_id);

// Receives each DISPATCH message that arrives while a call waits for its reply.
using RpcEventHandler = std::function<void(const JsonValue& message)>;

// The next nonce of the process-wide counter, starting at 0.
std::uint64_t rpc_next_nonce();

// Sends the request with a fresh nonce and waits, answering pings and handing events to the
// handler, until the reply with that nonce arrives. Returns the reply's "data".
Result<JsonValue> rpc_call(IpcConnection& connection, JsonObject request, const RpcEventHandler& handler);
Result<JsonValue> rpc_command(IpcConnection& connection, std::string_view cmd, JsonValue args,
                              const RpcEventHandler& handler);
Result<void> rpc_subscribe(IpcConnection& connection, std::string_view evt, JsonValue args,
                           const RpcEventHandler& handler);

// Member lookups that never fail on shape: anything missing or of another type is none.
const JsonValue* json_member(const JsonValue& value, std::string_view key);
const std::string* json_member_string(const JsonValue& value, std::string_view key);

}  // namespace galvony
