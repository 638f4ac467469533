/*
 * Maintains the voice log from the messages of one connection. A channel object replaces the
 * current channel and its member list, then the channel's events are subscribed; those events add
 * speech, joins and leaves. Every change here is made under log_mutex after the generation is
 * compared, so messages of a connection abandoned by a sign-out change nothing. Lists and maps are
 * bounded, so a long or busy session cannot grow them without end.
 */
#include "discord_voice.h"

#include <algorithm>
#include <memory>

namespace galvony {
namespace {

// The first of the keys that holds a non-empty string.
std::string first_name(const JsonValue& voice_state, const JsonValue* user) {
    // A nickname wins over the global name, and that over the username. Empty strings are passed
    // over: an empty nick and no global_name with username "sam" gives "sam".
    if (const std::string* nick = json_member_string(voice_state, "nick"); nick && !nick->empty()) {
        return *nick;
    }
    if (user) {
        for (const char* key : {"global_name", "username"}) {
            if (const std::string* name = json_member_string(*user, key); name && !name->empty()) {
                return *name;
            }
        }
    }
    return {};
}

void append_speaking(VoiceLog& log, std::string user_id, std::int64_t time_ms, bool speaking) {
    log.events.push_back(SpeakingEvent{std::move(user_id), time_ms, speaking});
    const std::int64_t oldest_kept = time_ms - k_voice_log_max_age_ms;
    // The limit is measured from the new event: at 1,000,000 ms an event from 399,999 goes and one
    // from 400,000 stays. The new event is never too old by this test, so the loop ends before the
    // deque is empty.
    while (log.events.size() > k_voice_log_max_events || log.events.front().time_ms < oldest_kept) {
        log.events.pop_front();
    }
}

}  // namespace

VoiceMembers::VoiceMembers(std::vector<std::string> ids) {
    if (ids.size() > k_voice_channel_max_members) {
        ids.resize(k_voice_channel_max_members);
    }
    ids_ = std::move(ids);
    index_.insert(ids_.begin(), ids_.end());
}

void VoiceMembers::list(std::string id) {
    if (full()) {
        return;
    }
    // The index takes its copy first, because the next line moves the id away.
    index_.insert(id);
    ids_.push_back(std::move(id));
}

void VoiceMembers::join(const std::string& id) {
    // Fullness is tested first, so that an id never enters the index without also entering ids_.
    if (full() || !index_.insert(id).second) {
        return;
    }
    ids_.push_back(id);
}

void VoiceMembers::leave(const std::string& id) {
    // The index answers first, so ids_ is scanned only for a listed user. The scan removes repeats
    // too, which keeps both containers in step.
    if (index_.erase(id) > 0) {
        std::erase(ids_, id);
    }
}

void DiscordShared::signal_wake() {
    {
        // Setting the flag under the mutex keeps the signal from falling between a waiter's check
        // of the flag and its sleep.
        std::lock_guard lock(wake_mutex);
        wake_flag = true;
    }
    wake.notify_all();
}

DiscordShared& discord_shared() {
    // Never destroyed: the connection thread is never joined and may still wait on it at exit.
    alignas(DiscordShared) static unsigned char storage[sizeof(DiscordShared)];
    // Only the pointer is a static object with an initialiser, so construction happens once, even
    // with several threads calling, and no destructor is registered for the block.
    static DiscordShared* const shared = std::construct_at(reinterpret_cast<DiscordShared*>(storage));
    return *shared;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. For "aéb" with a
        // limit of 2, the cut comes at "b", byte 3, and returns "aé" whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

std::optional<std::string> participant_from_json(VoiceLog& log, const JsonValue& voice_state) {
    const JsonValue* user = json_member(voice_state, "user");
    const std::string* id = user ? json_member_string(*user, "id") : nullptr;
    if (!id) {
        return std::nullopt;
    }
    Person person;
    person.name = utf8_prefix(first_name(voice_state, user), k_person_name_max_chars);
    if (const std::string* avatar = json_member_string(*user, "avatar")) {
        person.avatar = *avatar;
    }
    // Only a new id can trigger the emptying: at 1,000 entries an unknown user leaves a map of
    // one, while a known user is just updated.
    if (log.participants.size() >= k_voice_log_max_participants && !log.participants.contains(*id)) {
        log.participants = {};
    }
    log.participants.insert_or_assign(*id, std::move(person));
    return *id;
}

void rpc_event_dispatch(DiscordShared& shared, std::uint64_t generation, const JsonValue& message,
                        std::int64_t received_ms) {
    std::lock_guard lock(shared.log_mutex);
    // Compared while log_mutex is held. Sign-out raises the number before it clears the log under
    // that mutex, so a stale event cannot land after the clearing.
    if (generation != shared.generation.load()) {
        return;
    }
    VoiceLog& log = shared.log;
    const std::string* evt = json_member_string(message, "evt");
    const JsonValue* data = json_member(message, "data");
    if (!evt || !data) {
        return;
    }
    if (*evt == "SPEAKING_START" || *evt == "SPEAKING_STOP") {
        if (const std::string* user_id = json_member_string(*data, "user_id")) {
            append_speaking(log, *user_id, received_ms, *evt == "SPEAKING_START");
        }
    } else if (*evt == "VOICE_STATE_CREATE") {
        const auto id = participant_from_json(log, *data);
        // The person is recorded even when no channel is set; only the member list needs one.
        if (id && log.channel) {
            log.channel->members.join(*id);
        }
    } else if (*evt == "VOICE_STATE_DELETE") {
        const JsonValue* user = json_member(*data, "user");
        const std::string* id = user ? json_member_string(*user, "id") : nullptr;
        if (log.channel && id) {
            // Only the membership ends. The participant entry stays, so earlier speech can still
            // be matched to a name.
            log.channel->members.leave(*id);
        }
    }
}

RpcEventHandler discord_event_handler(DiscordShared& shared, std::uint64_t generation, DiscordClock& clock) {
    return [&shared, generation, &clock](const JsonValue& message) {
        rpc_event_dispatch(shared, generation, message, unix_ms(clock.now()));
    };
}

Result<void> voice_state_update(DiscordShared& shared, std::uint64_t generation, IpcConnection& connection,
                                const JsonValue& data, const RpcEventHandler& handler) {
    // A copy for the subscriptions, which run after the lock is released, when a sign-out may
    // already have reset log.channel.
    std::string channel_id;
    {
        std::lock_guard lock(shared.log_mutex);
        if (generation != shared.generation.load()) {
            return ErrorReport("disconnected");
        }
        VoiceLog& log = shared.log;
        const std::string* id = json_member_string(data, "id");
        // A null value or one without a string id means no channel: that is a success, with
        // nothing to subscribe to.
        if (!id) {
            log.channel.reset();
            return {};
        }
        VoiceChannel channel;
        channel.id = *id;
        if (const JsonValue* states = json_member(data, "voice_states"); states && states->as_array()) {
            // Read only as far as the list holds, so the names recorded are those of the members kept.
            for (const JsonValue& state : *states->as_array()) {
                if (channel.members.full()) {
                    break;
                }
                if (auto member = participant_from_json(log, state)) {
                    channel.members.list(std::move(*member));
                }
            }
        }
        if (const std::string* guild = json_member_string(data, "guild_id")) {
            channel.guild_id = *guild;
        }
        channel_id = channel.id;
        // Set before subscribing, so joins and leaves that arrive during the calls below find the
        // new channel.
        log.channel = std::move(channel);
    }
    for (std::string_view evt : k_channel_events) {
        JsonObject args;
        args.insert("channel_id", json_string_value(channel_id));
        // Called without log_mutex, which the handler locks for events arriving meanwhile. The
        // first failure is returned and the remaining events are not subscribed.
        if (auto subscribed = rpc_subscribe(connection, evt, std::move(args), handler); !subscribed) {
            return subscribed;
        }
    }
    return {};
}

}  // namespace galvony
