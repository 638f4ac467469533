#pragma once

// The who-was-talking record of a clip: who was in the voice channel during the clip and when each
// of them spoke, kept in the clip file as the "GalvonyVoice" box.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord_voice.h"
#include "galvony/core/mux.h"
#include "galvony/platform/error.h"
#include "galvony/platform/json.h"

namespace galvony {

struct Participant {
    std::string id;
    std::string name;                   // empty when the user was never seen in a voice state
    std::optional<std::string> avatar;  // null when none is on record
    bool operator==(const Participant&) const = default;
};

// [index, start, end] in the file: the participant's position in `users` and milliseconds from the
// start of the clip.
struct SpeakingInterval {
    std::uint64_t index = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(const SpeakingInterval&) const = default;
};

struct ClipVoice {
    std::uint32_t version = 1;
    std::vector<Participant> users;  // at most 25
    std::vector<SpeakingInterval> speaking;
    bool operator==(const ClipVoice&) const = default;
};

template <>
struct JsonRecord<Participant> {
    static constexpr std::string_view name = "Participant";
    static constexpr auto fields =
        std::make_tuple(json_required("id", &Participant::id), json_required("name", &Participant::name),
                        json_optional("avatar", &Participant::avatar));
};

template <>
struct JsonRecord<ClipVoice> {
    static constexpr std::string_view name = "ClipVoice";
    static constexpr auto fields =
        std::make_tuple(json_required("version", &ClipVoice::version), json_required("users", &ClipVoice::users),
                        json_required("speaking", &ClipVoice::speaking));
};

bool json_read(JsonReader& reader, SpeakingInterval& out);
void json_write(JsonWriter& writer, const SpeakingInterval& value);

inline constexpr std::size_t k_clip_voice_max_users = 25;

// "GalvonyVoice" and 00 00 00 01.
inline constexpr core::UserType k_voice_user_type = {'G', 'a', 'l', 'v', 'o',  'n',  'y',  'V',
                                                     'o', 'i', 'c', 'e', 0x00, 0x00, 0x00, 0x01};

// The users of a window of Unix milliseconds, at most 25: those speaking when it began or with an
// event inside it, in the order they were last added, then the channel's other members.
std::vector<std::string> voice_events_in_window(const VoiceLog& log, std::int64_t start_ms, std::int64_t end_ms);

// The record of a clip that ended at `saved_at` (a file time) and lasted `duration`; none when
// nobody was in or spoke in the voice channel during it.
std::optional<ClipVoice> talking_for_clip(std::uint64_t saved_at, std::chrono::nanoseconds duration,
                                          DiscordShared& shared = discord_shared());

// Compact JSON, keys in field order.
std::string clip_voice_to_text(const ClipVoice& record);

// Appends the record's box to the clip.
Result<void> clip_voice_write(const std::filesystem::path& clip, const ClipVoice& record);

// The clip's record when it has a valid one; any failure is none, and so is a stop `keep_going` asks for.
std::optional<ClipVoice> clip_voice_read(const std::filesystem::path& clip,
                                         const std::function<bool()>& keep_going = {});

// The payload of the first top-level "uuid" box of that user type: "box not found",
// "corrupt MP4 box", "box walk stopped" once `keep_going`, asked every few thousand boxes, says stop, or a
// file error otherwise.
Result<std::string> mp4_read_uuid_box(const std::filesystem::path& path, const core::UserType& user_type,
                                      const std::function<bool()>& keep_going = {});

}  // namespace galvony
