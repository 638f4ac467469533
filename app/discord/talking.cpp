/*
 * Turns the log of voice events into a clip's who-was-talking record and keeps that record as JSON
 * in a uuid box of the clip. talking_for_clip first lets voice_events_in_window choose the users,
 * then pairs start and stop events into intervals that refer to those users by position. Reading
 * checks the version, the number of users and the intervals before a record is handed out, so
 * callers can index `users` with what they get.
 */
#include "talking.h"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>

#include "galvony/core/mp4_read.h"

namespace galvony {
namespace {

// A box larger than this is not a who-was-talking record of ours; refusing it keeps a strange file
// from making the editor read gigabytes.
constexpr std::uint64_t k_max_record_bytes = 16ull << 20;

// Times are Unix milliseconds and may reach back before the clip; `position` indexes the chosen
// ids, and so `record.users` too.
struct OpenInterval {
    std::size_t position;
    std::int64_t start_ms;
    std::int64_t end_ms;
};

}  // namespace

bool json_read(JsonReader& reader, SpeakingInterval& out) {
    std::array<std::uint64_t, 3> values{};
    std::size_t count = 0;
    const bool ok = reader.read_sequence([&]() {
        // Checked before `values` is indexed: [0,1,2,3] stops here at the fourth element, while
        // [0,1] gets through the loop and fails the length check below. `out` is written only
        // after both checks.
        if (count == values.size()) {
            return reader.fail("trailing characters");
        }
        return reader.read_u64(values[count++]);
    });
    if (!ok) {
        return false;
    }
    if (count != values.size()) {
        return reader.fail("invalid length " + std::to_string(count) + ", expected 3 elements");
    }
    out = SpeakingInterval{values[0], values[1], values[2]};
    return true;
}

void json_write(JsonWriter& writer, const SpeakingInterval& value) {
    writer.begin_array();
    writer.u64(value.index);
    writer.u64(value.start_ms);
    writer.u64(value.end_ms);
    writer.end_array();
}

std::vector<std::string> voice_events_in_window(const VoiceLog& log, std::int64_t start_ms, std::int64_t end_ms) {
    // The log is locked while this runs and may hold 10,000 events and 1,000 members: each user is
    // looked up by id, and the members are read only until the record is full.
    std::unordered_map<std::string_view, std::uint64_t> added;  // user id -> when last added
    std::uint64_t next = 0;
    for (const SpeakingEvent& event : log.events) {
        // Skipped rather than ending the loop, so the log may hold an earlier time after a later
        // one.
        if (event.time_ms > end_ms) {
            continue;
        }
        // Before the window a start adds the user and a stop removes them, which leaves those
        // still speaking when it begins. Inside it a stop counts too. For a window of 1000 to
        // 2000, events at 100 (start) and 200 (stop) leave nobody, while a lone stop at 1000 adds
        // its user. try_emplace keeps the first number until an erase; a user who returns gets a
        // new, larger one.
        if (event.time_ms >= start_ms || event.speaking) {
            added.try_emplace(event.user_id, next++);
        } else {
            added.erase(event.user_id);
        }
    }
    std::vector<std::pair<std::uint64_t, std::string_view>> order;
    order.reserve(added.size());
    for (const auto& [id, when] : added) {
        order.emplace_back(when, id);
    }
    // The numbers are unique, so they alone decide the order and the hash map's own order does not
    // show.
    std::sort(order.begin(), order.end());
    std::vector<std::string> users;
    for (const auto& entry : order) {
        if (users.size() == k_clip_voice_max_users) {
            break;
        }
        users.emplace_back(entry.second);
    }
    if (log.channel) {
        for (const std::string& member : log.channel->members) {
            if (users.size() == k_clip_voice_max_users) {
                break;
            }
            // The insertion fails for a member who is already listed, so nobody appears twice.
            if (added.try_emplace(member, next++).second) {
                users.push_back(member);
            }
        }
    }
    return users;
}

std::optional<ClipVoice> talking_for_clip(std::uint64_t saved_at, std::chrono::nanoseconds duration,
                                          DiscordShared& shared) {
    // Held to the end, because `log` is a reference into `shared` and the choice of users and the
    // intervals must come from the same events.
    std::lock_guard lock(shared.log_mutex);
    const VoiceLog& log = shared.log;
    const std::int64_t end_ms = filetime_to_unix_ms(saved_at);
    const std::int64_t start_ms = end_ms - duration_ms(duration);
    const std::vector<std::string> ids = voice_events_in_window(log, start_ms, end_ms);
    if (ids.empty()) {
        return std::nullopt;
    }
    ClipVoice record;
    for (const std::string& id : ids) {
        Participant participant{id, {}, std::nullopt};
        if (auto found = log.participants.find(id); found != log.participants.end()) {
            participant.name = found->second.name;
            participant.avatar = found->second.avatar;
        }
        record.users.push_back(std::move(participant));
    }

    std::map<std::size_t, std::int64_t> open;
    std::vector<OpenInterval> done;
    for (const SpeakingEvent& event : log.events) {
        if (event.time_ms > end_ms) {
            continue;
        }
        const auto at = std::find(ids.begin(), ids.end(), event.user_id);
        // Not listed are those who stopped before the clip began and those beyond the limit of 25.
        if (at == ids.end()) {
            continue;
        }
        const auto position = static_cast<std::size_t>(at - ids.begin());
        if (event.speaking) {
            // A repeated start keeps the earlier time, and a stop without a start makes no
            // interval.
            open.try_emplace(position, event.time_ms);
        } else if (auto started = open.find(position); started != open.end()) {
            done.push_back({position, started->second, event.time_ms});
            open.erase(started);
        }
    }
    // Whoever has no stop by the end of the clip is taken to speak until `end_ms`.
    for (const auto& [position, started] : open) {
        done.push_back({position, started, end_ms});
    }
    for (const OpenInterval& interval : done) {
        // Intervals that only touch an edge are dropped; the rest are cut to the clip and made
        // relative to its start. In a clip from 1000 to 3000, speech from 500 to 1500 becomes 0 to
        // 500. The cut also keeps the differences from going negative before the unsigned casts.
        if (interval.end_ms > start_ms && interval.start_ms < end_ms) {
            record.speaking.push_back(SpeakingInterval{
                interval.position, static_cast<std::uint64_t>(std::max(interval.start_ms, start_ms) - start_ms),
                static_cast<std::uint64_t>(std::min(interval.end_ms, end_ms) - start_ms)});
        }
    }
    // `done` holds finished intervals in the order they stopped, then the unfinished ones, so it
    // has to be sorted by start.
    std::stable_sort(record.speaking.begin(), record.speaking.end(),
                     [](const SpeakingInterval& a, const SpeakingInterval& b) {
                         return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.index < b.index;
                     });
    return record;
}

std::string clip_voice_to_text(const ClipVoice& record) { return json_to_text(record); }

Result<void> clip_voice_write(const std::filesystem::path& clip, const ClipVoice& record) {
    const std::string text = clip_voice_to_text(record);
    return core::mp4_append_uuid_box(clip, k_voice_user_type,
                                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<ClipVoice> clip_voice_read(const std::filesystem::path& clip, const std::function<bool()>& keep_going) {
    auto payload = mp4_read_uuid_box(clip, k_voice_user_type, keep_going);
    if (!payload) {
        return std::nullopt;
    }
    auto record = json_from_text<ClipVoice>(*payload);
    if (!record || record->version != 1 || record->users.size() > k_clip_voice_max_users) {
        return std::nullopt;
    }
    for (const SpeakingInterval& interval : record->speaking) {
        // An index equal to the number of users is already out of range; an interval of no length
        // is accepted.
        if (interval.index >= record->users.size() || interval.start_ms > interval.end_ms) {
            return std::nullopt;
        }
    }
    return std::move(*record);
}

Result<std::string> mp4_read_uuid_box(const std::filesystem::path& path, const core::UserType& user_type,
                                      const std::function<bool()>& keep_going) {
    // A payload over the limit is reported with the same text as a damaged box.
    return core::mp4_read_uuid_box(path, user_type,
                                   {.strict = true, .max_payload = k_max_record_bytes, .too_large = "corrupt MP4 box"},
                                   keep_going);
}

}  // namespace galvony
