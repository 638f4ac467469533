// What a Discord client (or whatever listens on its socket) sends: the input is the byte stream of
// the socket, read frame by frame until it ends; each event frame goes to the voice log of a joined
// channel, and a clip's who-was-talking record is made from that log at the end.

#include "discord_ipc.h"

#include <sys/socket.h>
#include <unistd.h>

#include "discord_env.h"
#include "discord_voice.h"
#include "fuzz_support.h"
#include "talking.h"

namespace {

constexpr std::int64_t k_first_event_ms = 1'767'225'600'000;  // 2026-01-01
constexpr std::uint64_t k_filetime_unix_offset_ms = 11'644'473'600'000;

}  // namespace

int fuzz_discord_ipc(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    // The whole stream must fit the socket's buffer, as nobody writes while we read.
    if (size > 64 * 1024) {
        return 0;
    }
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    const int buffer = 256 * 1024;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = send(fds[1], data + written, size - written, MSG_NOSIGNAL);
        FUZZ_CHECK(n > 0);
        written += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    IpcConnection connection(fds[0]);

    DiscordShared shared;
    shared.log.channel = VoiceChannel{"100", {}, "200"};
    std::int64_t now_ms = k_first_event_ms;
    for (;;) {
        auto frame = ipc_read_frame(connection);
        if (!frame) {
            break;
        }
        rpc_event_dispatch(shared, 0, frame->value, now_ms);
        (void)json_member_string(frame->value, "evt");
        now_ms += 250;
    }
    FUZZ_CHECK(shared.log.events.size() <= k_voice_log_max_events);
    FUZZ_CHECK(shared.log.participants.size() <= k_voice_log_max_participants);

    const std::uint64_t saved_at = static_cast<std::uint64_t>(now_ms + k_filetime_unix_offset_ms) * 10'000;
    FUZZ_CHECK(filetime_to_unix_ms(saved_at) == now_ms);
    if (auto record = talking_for_clip(saved_at, std::chrono::seconds(30), shared)) {
        FUZZ_CHECK(record->users.size() <= k_clip_voice_max_users);
        for (const SpeakingInterval& interval : record->speaking) {
            FUZZ_CHECK(interval.index < record->users.size() && interval.start_ms <= interval.end_ms);
        }
    }
    return 0;
}
