/*
 * Keeps the voice log fed from the Discord application. The loop waits for a stored token, runs
 * one session at a time and pauses after each failure; a session connects, authenticates, takes up
 * the current voice channel and then applies events until something fails. Sign-out runs beside it
 * and shares only the token store and DiscordShared: it raises the generation, and a session
 * compares that number with its own before it stores a token or changes the log. Calls on the
 * connection are made without log_mutex held, because events handled during a call lock it.
 */
#include "discord_thread.h"

#include <optional>
#include <string>

#include "discord_auth.h"
#include "galvony/platform/one_line.h"

namespace galvony {
namespace {

bool is_voice_channel_select(const JsonValue& message) {
    const std::string* evt = json_member_string(message, "evt");
    return evt && *evt == "VOICE_CHANNEL_SELECT";
}

// Deletes the stored token only while it is still the one the service refused: a sign-in that
// stored a new token in the meantime keeps it. A store error deletes nothing.
void delete_refused_token(DiscordShared& shared, const DiscordEnvironment& env, const Token& refused) {
    // One lock spans the read, the comparison and the delete, so a save that takes token_mutex
    // cannot slip in a new token between them.
    std::lock_guard lock(shared.token_mutex);
    auto stored = discord_token_read(env);
    if (stored && stored->has_value() && **stored == refused) {
        static_cast<void>(discord_token_delete(env));
    }
}

// One connection's traffic after the handshake.
class Session {
public:
    // Keeps references, so the shared state, environment and connection must outlive the session.
    // handler_ captures this, so a session must stay where it was built.
    Session(DiscordShared& shared, const DiscordEnvironment& env, std::uint64_t generation, IpcConnection& connection)
        : shared_(shared),
          env_(env),
          generation_(generation),
          connection_(connection),
          dispatch_(discord_event_handler(shared, generation, *env.clock)) {
        // A channel switch that arrives while a call waits is kept and followed once the call is
        // done, so two quick switches never leave us in the first channel.
        handler_ = [this](const JsonValue& message) {
            if (is_voice_channel_select(message)) {
                // A later switch overwrites one not yet followed. If the user moves to B and then
                // C while a call for A waits, only C is followed.
                pending_select_ = message;
            } else {
                dispatch_(message);
            }
        };
    }

    // Returns only on failure. The refresh comes first because authentication sends the access
    // token it may replace, and the channel calls follow once the service has accepted that token.
    ErrorReport run(Token token) {
        if (auto refreshed = refresh_if_due(std::move(token)); !refreshed) {
            return std::move(refreshed.error());
        } else {
            token = std::move(*refreshed);
        }
        if (auto authenticated = authenticate(token); !authenticated) {
            return std::move(authenticated.error());
        }
        // Subscribed before the current channel is asked for: a switch that falls between the two
        // calls is then caught in pending_select_ instead of being missed.
        if (auto subscribed = rpc_subscribe(connection_, "VOICE_CHANNEL_SELECT", JsonObject(), handler_); !subscribed) {
            return std::move(subscribed.error());
        }
        auto selected = rpc_command(connection_, "GET_SELECTED_VOICE_CHANNEL", JsonObject(), handler_);
        if (!selected) {
            return std::move(selected.error());
        }
        if (auto applied = voice_state_update(shared_, generation_, connection_, *selected, handler_); !applied) {
            return std::move(applied.error());
        }
        // Takes up a switch that arrived during the set-up calls. follow() looks at
        // pending_select_ only when another switch arrives, so this one would otherwise wait for
        // that.
        if (auto followed = follow_pending(); !followed) {
            return std::move(followed.error());
        }
        return follow();
    }

private:
    bool current() const { return shared_.generation.load() == generation_; }

    Result<Token> refresh_if_due(Token token) {
        auto now = unix_seconds(env_.clock->now());
        if (!now) {
            return std::move(now.error());
        }
        // With the time at 1,000,000 and the window of 86,400 s, a token expiring at 1,086,401 is
        // used as it is, and one expiring at 1,086,400 is refreshed.
        if (token.expires > *now + k_token_refresh_window_s) {
            return token;
        }
        auto fresh = discord_token_request(env_, {{"grant_type", "refresh_token"}, {"refresh_token", token.refresh}});
        if (!fresh) {
            // Only a rejection deletes the stored token. Any other failure, such as one on the way
            // to the server, keeps it for the next attempt.
            if (fresh.error().rejected) {
                delete_refused_token(shared_, env_, token);
            }
            return std::move(fresh.error().error);
        }
        // A Disconnect pressed while the request ran has deleted the token; storing the new one
        // now would sign the user in again behind their back.
        std::lock_guard lock(shared_.token_mutex);
        // Sign-out deletes the token and raises the generation under this same mutex, so it falls
        // wholly before this check or wholly after the save, where it deletes the new token.
        if (!current()) {
            return ErrorReport("disconnected");
        }
        if (auto saved = discord_token_save(env_, *fresh); !saved) {
            return std::move(saved.error());
        }
        return std::move(*fresh);
    }

    Result<void> authenticate(const Token& token) {
        JsonObject args;
        args.insert("access_token", json_string_value(token.access));
        auto reply = rpc_command(connection_, "AUTHENTICATE", std::move(args), handler_);
        if (!reply) {
            const std::string& own = reply.error().messages().front();
            // The error's first message decides whether the token itself was refused. The match is
            // case-sensitive, and an error with neither word leaves the token stored.
            if (own.find("token") != std::string::npos || own.find("OAuth") != std::string::npos) {
                delete_refused_token(shared_, env_, token);
            }
            return std::move(reply.error());
        }
        // Stays as the shown name when the reply holds neither a global_name nor a username
        // string.
        std::string name = "Discord";
        if (const JsonValue* user = json_member(*reply, "user")) {
            if (const std::string* global = json_member_string(*user, "global_name")) {
                name = one_line(*global);
            } else if (const std::string* username = json_member_string(*user, "username")) {
                name = one_line(*username);
            }
        }
        std::lock_guard lock(shared_.log_mutex);
        // Checked under log_mutex, so a sign-out that has already cleared the log does not get the
        // old name back.
        if (current()) {
            shared_.log.user_name = std::move(name);
        }
        return {};
    }

    // Leaves the old channel's events and takes up the one the message names (or none).
    Result<void> switch_channel(const JsonValue& message) {
        std::optional<std::string> old_id;
        {
            // Copies the id and lets go of the mutex before the calls below, whose handler locks
            // it again for each event.
            std::lock_guard lock(shared_.log_mutex);
            if (shared_.log.channel) {
                old_id = shared_.log.channel->id;
            }
        }
        if (old_id) {
            for (std::string_view evt : k_channel_events) {
                JsonObject args;
                args.insert("channel_id", json_string_value(*old_id));
                JsonObject request;
                request.insert("cmd", "UNSUBSCRIBE");
                request.insert("evt", json_string_value(evt));
                request.insert("args", std::move(args));
                // The reply is dropped: a refused unsubscribe must not keep the session from
                // taking up the new channel.
                static_cast<void>(rpc_call(connection_, std::move(request), handler_));
            }
        }
        const JsonValue* data = json_member(message, "data");
        const std::string* channel_id = data ? json_member_string(*data, "channel_id") : nullptr;
        // No channel id means the user left voice. The null value passed on makes
        // voice_state_update clear the channel and subscribe to nothing.
        if (!channel_id) {
            return voice_state_update(shared_, generation_, connection_, JsonValue(), handler_);
        }
        JsonObject args;
        args.insert("channel_id", json_string_value(*channel_id));
        // Only the id is taken from the switch message; the member list comes from this reply.
        auto channel = rpc_command(connection_, "GET_CHANNEL", std::move(args), handler_);
        if (!channel) {
            return std::move(channel.error());
        }
        return voice_state_update(shared_, generation_, connection_, *channel, handler_);
    }

    // Works until no switch is left, since switch_channel makes calls during which handler_ can
    // store another one.
    Result<void> follow_pending() {
        while (pending_select_) {
            JsonValue message = std::move(*pending_select_);
            // Emptied before the switch begins. Resetting it afterwards would throw away a newer
            // switch that arrived meanwhile.
            pending_select_.reset();
            if (!current()) {
                return ErrorReport("disconnected");
            }
            if (auto switched = switch_channel(message); !switched) {
                return switched;
            }
        }
        return {};
    }

    // Reads frames until reading, writing or a channel switch fails, or the generation has moved
    // on. Events arriving during a call reach handler_ instead, and both ways end in dispatch_ or
    // pending_select_.
    ErrorReport follow() {
        for (;;) {
            auto frame = ipc_read_frame(connection_);
            if (!frame) {
                return std::move(frame.error());
            }
            if (frame->opcode == static_cast<std::uint32_t>(IpcOpcode::ping)) {
                // The pong carries the ping's own payload back.
                if (auto pong = ipc_write_frame(connection_, static_cast<std::uint32_t>(IpcOpcode::pong), frame->value);
                    !pong) {
                    return std::move(pong.error());
                }
                continue;
            }
            const std::string* cmd = json_member_string(frame->value, "cmd");
            if (!cmd || *cmd != "DISPATCH") {
                continue;
            }
            if (!current()) {
                return ErrorReport("disconnected");
            }
            if (is_voice_channel_select(frame->value)) {
                // Goes through pending_select_ as well, so switches read here and those kept
                // during calls share one path.
                pending_select_ = std::move(frame->value);
                if (auto followed = follow_pending(); !followed) {
                    return std::move(followed.error());
                }
            } else {
                dispatch_(frame->value);
            }
        }
    }

    DiscordShared& shared_;
    const DiscordEnvironment& env_;
    std::uint64_t generation_;
    IpcConnection& connection_;
    RpcEventHandler dispatch_;
    RpcEventHandler handler_;
    // The newest channel switch not yet followed; empty when there is none.
    std::optional<JsonValue> pending_select_;
};

// A null pointer means the loop is never asked to stop.
bool stopping(const std::atomic<bool>* stop) { return stop && stop->load(); }

}  // namespace

ErrorReport discord_rpc_session(DiscordShared& shared, const DiscordEnvironment& env, std::uint64_t generation) {
    auto connection = ipc_connect(env.socket_folders);
    if (!connection) {
        return std::move(connection.error());
    }
    if (auto hello = ipc_handshake(*connection, env.app.client_id); !hello) {
        return std::move(hello.error());
    }
    // Loaded after the handshake, so a token deleted while connecting is noticed here.
    auto token = discord_token_load(env);
    if (!token) {
        return ErrorReport("not connected to Discord");
    }
    Session session(shared, env, generation, *connection);
    return session.run(std::move(*token));
}

void discord_rpc_loop(DiscordShared& shared, const DiscordEnvironment& env, const std::atomic<bool>* stop) {
    while (!stopping(stop)) {
        auto stored = discord_token_read(env);
        // The read succeeded but found no token. Only this case sleeps without a time limit.
        if (stored && !stored->has_value()) {
            std::unique_lock lock(shared.wake_mutex);
            // The predicate is tested before sleeping, so a sign-in that set the flag before this
            // point is not missed. After the wake the token is read again from the start of the
            // loop.
            shared.wake.wait(lock, [&] { return shared.wake_flag || stopping(stop); });
            shared.wake_flag = false;
            continue;
        }
        // A keyring that cannot be asked is not "no token": keep trying like any other failure
        // rather than sleeping until the next sign-in.
        ErrorReport failure =
            stored ? discord_rpc_session(shared, env, shared.generation.load()) : std::move(stored.error());
        env.log("galvony: discord: " + failure.text());
        {
            std::lock_guard lock(shared.log_mutex);
            // Only the name and the channel describe the live connection. Events and participants
            // stay, so speech heard before a drop can still go into a clip.
            shared.log.user_name.reset();
            shared.log.channel.reset();
        }
        std::unique_lock lock(shared.wake_mutex);
        if (!stopping(stop)) {
            env.clock->wait_once(shared.wake, lock, k_discord_retry_wait);
        }
        // Cleared however the wait ended, so a signal already used does not cut the next wait
        // short.
        shared.wake_flag = false;
    }
}

// The order matters: the generation is raised before the log is cleared. An event applied earlier
// is wiped below, and one that gets log_mutex later sees the new number and is dropped. The first
// lock is released before the second is taken, so the two are never held together.
void discord_sign_out(DiscordShared& shared, const DiscordEnvironment& env) {
    {
        std::lock_guard lock(shared.token_mutex);
        static_cast<void>(discord_token_delete(env));
        shared.generation.fetch_add(1);
    }
    std::lock_guard lock(shared.log_mutex);
    shared.log.events.clear();
    shared.log.user_name.reset();
    shared.log.channel.reset();
    shared.log.participants = {};
}

}  // namespace galvony
