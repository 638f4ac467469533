#pragma once

// The voice log: who is in the user's voice channel and when each of them spoke during the last
// minutes, fed by the connection thread and read by the save and the settings page.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discord_env.h"
#include "discord_ipc.h"
#include "galvony/platform/error.h"
#include "galvony/platform/json.h"

namespace galvony {

inline constexpr std::size_t k_voice_log_max_events = 10'000;
inline constexpr std::int64_t k_voice_log_max_age_ms = 600'000;
inline constexpr std::size_t k_voice_log_max_participants = 1'000;
inline constexpr std::size_t k_person_name_max_chars = 100;

struct SpeakingEvent {
    std::string user_id;
    std::int64_t time_ms = 0;  // Unix milliseconds when the event arrived
    bool speaking = false;     // a start; false for a stop
    bool operator==(const SpeakingEvent&) const = default;
};

inline constexpr std::size_t k_voice_channel_max_members = 1'000;

// The user ids of a channel's members in the order learned, at most 1,000, with an index by id: a
// join or a leave costs the same however many are listed, and a flood of joins cannot grow it.
class VoiceMembers {
public:
    VoiceMembers() = default;
    // A listing as given, repeats kept, cut at the bound.
    VoiceMembers(std::vector<std::string> ids);
    VoiceMembers(std::initializer_list<std::string> ids) : VoiceMembers(std::vector<std::string>(ids)) {}

    bool full() const { return ids_.size() >= k_voice_channel_max_members; }
    // One entry of a channel listing, kept as listed (a repeat too) while there is room.
    void list(std::string id);
    // A user who joined: added unless already a member or the list is full.
    void join(const std::string& id);
    // A user who left: every entry of theirs goes.
    void leave(const std::string& id);

    const std::vector<std::string>& ids() const { return ids_; }
    auto begin() const { return ids_.begin(); }
    auto end() const { return ids_.end(); }

    bool operator==(const VoiceMembers& other) const { return ids_ == other.ids_; }

private:
    std::vector<std::string> ids_;
    std::unordered_set<std::string> index_;  // every id in ids_, once
};

struct VoiceChannel {
    std::string id;
    VoiceMembers members;
    std::optional<std::string> guild_id;
    bool operator==(const VoiceChannel&) const = default;
};

struct Person {
    std::string name;                   // at most 100 code points
    std::optional<std::string> avatar;  // the hash as Discord sends it
    bool operator==(const Person&) const = default;
};

struct VoiceLog {
    std::deque<SpeakingEvent> events;  // oldest first; at most 10,000, none 10 min older than the newest
    std::optional<std::string> user_name;
    std::optional<VoiceChannel> channel;
    std::unordered_map<std::string, Person> participants;  // at most 1,000; emptied when full
};

// Shared by the connection thread (the only writer of the log), the sign-in threads, the save
// thread and the UI thread. The three mutexes are never held together.
class DiscordShared {
public:
    std::mutex log_mutex;  // guards log; never held across socket, file or keyring traffic
    VoiceLog log;

    std::mutex wake_mutex;  // guards wake_flag
    std::condition_variable wake;
    bool wake_flag = false;

    // Raised by each sign-out; work begun under an older value is abandoned.
    std::atomic<std::uint64_t> generation{0};

    // Held while the stored token is written or deleted together with a look at `generation`, so a
    // refresh that finishes after a sign-out can never store its token again.
    std::mutex token_mutex;

    // Sets the wake flag and wakes the connection thread.
    void signal_wake();
};

// The process's block, made on first use and never destroyed.
DiscordShared& discord_shared();

// Records one voice state in the participants map; the user's id, or none when it has no string id.
std::optional<std::string> participant_from_json(VoiceLog& log, const JsonValue& voice_state);

// Applies one DISPATCH message of the given connection's generation; a stale one changes nothing.
void rpc_event_dispatch(DiscordShared& shared, std::uint64_t generation, const JsonValue& message,
                        std::int64_t received_ms);

// The handler for the calls of one connection: rpc_event_dispatch with that connection's
// generation and the arrival time.
RpcEventHandler discord_event_handler(DiscordShared& shared, std::uint64_t generation, DiscordClock& clock);

// Applies a channel object (or null) of GET_SELECTED_VOICE_CHANNEL or GET_CHANNEL and subscribes to
// the channel's speaking and voice-state events.
Result<void> voice_state_update(DiscordShared& shared, std::uint64_t generation, IpcConnection& connection,
                                const JsonValue& data, const RpcEventHandler& handler);

// The four events followed per channel, in the order they are subscribed.
inline constexpr std::string_view k_channel_events[] = {"SPEAKING_START", "SPEAKING_STOP", "VOICE_STATE_CREATE",
                                                        "VOICE_STATE_DELETE"};

// The first `max_chars` code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace galvony
