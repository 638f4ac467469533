/*
 * Adds a saved clip to Discord's clip folder, with metadata that says what was recorded and who
 * spoke. add_clip_to_discord gathers the metadata from the shared voice log and passes it to
 * discord_clip_write, which appends it to the clip as an MP4 box and then places the clip in the
 * folder. Placing tries a hard link first and copies only where links cannot work. The metadata's
 * application name and id also make up the file name, and the clean-up of unfinished copies relies
 * on that name's form.
 */
#include "discord_clips.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "galvony/medal/util.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/part_file.h"
#include "galvony/platform/unique_fd.h"
#include "settings.h"
#include "talking.h"

namespace galvony {
namespace {

// Counted in Unicode characters, not bytes.
constexpr std::size_t k_name_max_chars = 20;

std::string new_guid() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return "00000000-0000-0000-0000-000000000000";
    }
    return medal::format_uuid_v4(bytes);
}

// Where linking cannot work, as opposed to a link that was refused for a reason a copy would hit too.
bool link_impossible(int error) {
    // EXDEV means another file system, EPERM often one without hard links, and EMLINK a file that
    // has all the links it may have. EEXIST and ENOSPC are left out, as a copy would meet them
    // too.
    return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOSYS;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part of the data, so the loop moves on by what was taken. A signal
        // that interrupts it before any byte just means another try.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorReport::from_errno(errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> copy_bytes(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorReport::from_errno(errno);
        }
        // A read of zero bytes is the end of the file.
        if (got == 0) {
            return {};
        }
        if (auto written = write_all(to, buffer.data(), static_cast<std::size_t>(got)); !written) {
            return written;
        }
    }
}

Result<void> copy_into_place(const std::filesystem::path& clip, const std::filesystem::path& target) {
    struct stat info {};
    // Spares the work of copying a large clip for nothing. lstat also sees a symbolic link that
    // leads nowhere. The target can still appear during the copy, so it is the commit without
    // replacing at the end that decides.
    if (::lstat(target.c_str(), &info) == 0) {
        return ErrorReport::from_errno(EEXIST);
    }
    const UniqueFd source(::open(clip.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        return ErrorReport::from_errno(errno);
    }
    // Locked while it is written, so the clean-up of a later save never takes it; gone again on failure.
    auto part = PartFile::create(target);
    if (!part) {
        return std::move(part).error();
    }
    // A descriptor of its own, so that its close can be checked while `part` still exists.
    // O_NOFOLLOW refuses a symbolic link in the part file's place.
    UniqueFd copy(::open(part->path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (copy.get() < 0) {
        return ErrorReport::from_errno(errno);
    }
    if (auto copied = copy_bytes(source.get(), copy.get()); !copied) {
        return copied;
    }
    // A late write error (quota, network file system) shows only at close.
    if (copy.close() != 0) {
        return ErrorReport::from_errno(errno);
    }
    // The target's name appears only now, with the whole content written.
    return part->commit(RenameMode::no_replace);
}

// Takes the form 8-4-4-4-12 in hex digits of either case, 36 characters with dashes at 8, 13, 18
// and 23.
bool is_guid(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// What a copy of ours leaves when it is killed: ".<name>_<id>.mp4.part", or from before the part
// files ".<name>_<id>.mp4.<guid>.tmp". Discord's own files in its folder never match.
bool is_copy_leftover(std::string_view name) {
    constexpr std::string_view clip_end = ".mp4";
    if (!name.starts_with('.')) {
        return false;
    }
    if (is_part_file_name(name)) {
        // The older ending is 41 characters long: a dot, 36 for the guid and 4 for ".tmp". Either
        // way, what stays is ".<name>_<id>.mp4".
        name.remove_suffix(std::string_view(".part").size());
    } else if (name.ends_with(".tmp") && name.size() > 41 && name[name.size() - 41] == '.' &&
               is_guid(name.substr(name.size() - 40, 36))) {
        name.remove_suffix(41);
    } else {
        return false;
    }
    // 37 is the underscore and the id. The length must exceed 1 + 37 + 4 = 42, so at least one
    // character of a name has to stand between the dot and the underscore.
    return name.ends_with(clip_end) && name.size() > 1 + 37 + clip_end.size() &&
           name[name.size() - clip_end.size() - 37] == '_' &&
           is_guid(name.substr(name.size() - clip_end.size() - 36, 36));
}

}  // namespace

JsonObject discord_clip_metadata(std::string_view title, const std::optional<std::string>& application_id,
                                 std::uint64_t saved_at, std::chrono::nanoseconds duration, DiscordShared& shared) {
    // Held until the metadata is complete, so that the users, the timeline and the channel come
    // from one state of the log.
    std::lock_guard lock(shared.log_mutex);
    const VoiceLog& log = shared.log;
    // The moment of saving is the clip's end, and its start is found by going back by the
    // duration.
    const std::int64_t end_ms = filetime_to_unix_ms(saved_at);
    const std::int64_t length_ms = duration_ms(duration);
    // Seconds as a fraction: 90.5 s splits into 90 whole seconds and 500,000,000 ns, which give 90
    // + 0.5.
    const auto whole = std::chrono::floor<std::chrono::seconds>(duration);
    const double length_s = static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;

    const std::vector<std::string> users = voice_events_in_window(log, end_ms - length_ms, end_ms);
    JsonArray timeline;
    for (const SpeakingEvent& event : log.events) {
        // Only the end is a limit here. Events from before the clip's start stay in, so a user who
        // was already speaking by then keeps the event that says so.
        if (event.time_ms > end_ms || std::find(users.begin(), users.end(), event.user_id) == users.end()) {
            continue;
        }
        JsonObject signal;
        signal.insert("speakingFlags", event.speaking ? 1 : 0);
        signal.insert("type", "speaking");
        signal.insert("userId", json_string_value(event.user_id));
        JsonObject entry;
        entry.insert("signal", std::move(signal));
        entry.insert("timestamp", event.time_ms);
        timeline.emplace_back(std::move(entry));
    }
    JsonArray user_ids;
    for (const std::string& user : users) {
        user_ids.emplace_back(json_string_value(user));
    }

    JsonObject decision_signal;
    decision_signal.insert("type", "manual");
    JsonObject decision;
    decision.insert("signal", std::move(decision_signal));
    decision.insert("timestamp", end_ms);
    JsonObject edit;
    // Start and end of the edit are in seconds, while the lengths and times further down are in
    // milliseconds. The edit covers the whole clip.
    edit.insert("applicationAudio", true);
    edit.insert("end", length_s);
    edit.insert("soundboardAudio", false);
    edit.insert("start", 0.0);
    edit.insert("voiceAudio", true);

    JsonObject metadata;
    // The ids of application, channel and guild are left out when unknown, not written as empty.
    if (application_id) {
        metadata.insert("applicationId", json_string_value(*application_id));
    }
    metadata.insert("applicationName", json_string_value(title));
    if (log.channel) {
        metadata.insert("channelId", json_string_value(log.channel->id));
        if (log.channel->guild_id) {
            metadata.insert("guildId", json_string_value(*log.channel->guild_id));
        }
    }
    metadata.insert("clipMethod", "manual");
    metadata.insert("createdAt", end_ms);
    metadata.insert("decision", std::move(decision));
    metadata.insert("editMetadata", std::move(edit));
    // discord_clip_write reads this id back for the file name and refuses metadata without it.
    metadata.insert("id", new_guid());
    metadata.insert("isCandidate", false);
    metadata.insert("length", length_ms);
    metadata.insert("originalEndMs", length_ms);
    metadata.insert("originalStartMs", 0);
    metadata.insert("syncTimestamp", end_ms);
    metadata.insert("thumbnail", "");
    metadata.insert("timeline", std::move(timeline));
    metadata.insert("type", "clip");
    metadata.insert("users", std::move(user_ids));
    metadata.insert("version", 6);
    return metadata;
}

std::optional<std::filesystem::path> discord_clips_folder(const XdgEnvironment& env) {
    auto videos = videos_folder(env);
    if (!videos) {
        return std::nullopt;
    }
    return *videos / "Discord Clips";
}

// Keeps letters, digits and spaces of any script, trims the ends and turns each space left into an
// underscore: "Half-Life 2" becomes "HalfLife_2". The result has no slash and no leading dot, so
// it stays within the folder and a finished clip is never taken for a leftover.
std::string discord_clip_name(std::string_view application_name) {
    std::string kept;
    std::size_t chars = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(application_name.data());
    const auto length = static_cast<std::int32_t>(application_name.size());
    std::int32_t at = 0;
    while (at < length && chars < k_name_max_chars) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // Moves `at` past one character and makes `c` negative for bytes that are not valid UTF-8,
        // which are then dropped. Dropped characters do not count towards the limit.
        U8_NEXT(bytes, at, length, c);
        if (c == ' ' || (c >= 0 && u_isalnum(c))) {
            kept.append(application_name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            ++chars;
        }
    }
    // Trimmed after the cut, because the cut at 20 characters can itself leave a space at the end.
    // A name with nothing but spaces, or nothing at all, falls back to the program's own.
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "Galvony";
    }
    kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
    for (char& c : kept) {
        if (c == ' ') {
            c = '_';
        }
    }
    return kept;
}

// Gives the bare errno, 0 for success, because place_clip_file chooses by it between copying and
// giving up.
int link_file(const std::filesystem::path& existing, const std::filesystem::path& link) {
    return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

Result<void> place_clip_file(const std::filesystem::path& clip, const std::filesystem::path& target,
                             const LinkFunction& link) {
    const int linked = link(clip, target);
    if (linked == 0) {
        return {};
    }
    if (!link_impossible(linked)) {
        return ErrorReport::from_errno(linked).context("could not link the clip to " + shown_path(target));
    }
    if (auto copied = copy_into_place(clip, target); !copied) {
        return std::move(copied.error()).context("could not copy the clip to " + shown_path(target));
    }
    return {};
}

Result<void> discord_clip_write(const std::filesystem::path& clip, const JsonObject& metadata,
                                const std::filesystem::path& folder, const LinkFunction& link) {
    const std::string text = json_to_text(JsonValue(metadata));
    // Comes before the placing, so that a link or a copy carries the metadata. It changes the
    // user's own clip, and the box stays there even if a later step fails.
    if (auto appended = core::mp4_append_uuid_box(
            clip, k_discord_clip_user_type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !appended) {
        return appended;
    }
    std::error_code error;
    // A folder that already exists is no error.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return ErrorReport::from_errno(error.value()).context("cannot create " + shown_path(folder));
    }
    // Clears away what killed copies left behind; a part file still being written is locked and
    // stays.
    remove_stale_files(folder, is_copy_leftover);
    const JsonValue* application = metadata.find("applicationName");
    const std::string name =
        discord_clip_name(application && application->as_string() ? *application->as_string() : "Galvony");
    const JsonValue* id = metadata.find("id");
    if (!id || !id->as_string()) {
        return ErrorReport("clip without id");
    }
    // This is the form that is_copy_leftover looks for inside a leftover's name, so the two must
    // change together.
    return place_clip_file(clip, folder / (name + "_" + *id->as_string() + ".mp4"), link);
}

void add_clip_to_discord(const std::filesystem::path& clip, const std::optional<std::string>& title,
                         std::uint64_t saved_at, std::chrono::nanoseconds duration, const DiscordClipOptions& options,
                         DiscordShared& shared) {
    // Each hook in `options` that is set replaces the real source. Without one, the settings are
    // loaded anew for every clip, so a change applies from the next clip on.
    const bool enabled = options.enabled ? options.enabled() : load_settings().discord_clips;
    if (!enabled) {
        return;
    }
    // The fallback name also serves the lookup of the application id, not just the metadata.
    const std::string name = title.value_or("Galvony");
    const std::optional<std::string> application_id =
        options.application_id ? options.application_id(name) : std::nullopt;
    const JsonObject metadata = discord_clip_metadata(name, application_id, saved_at, duration, shared);
    const auto folder = options.folder ? options.folder() : discord_clips_folder();
    if (!folder) {
        return;
    }
    // A failure ends in a log line and is not returned, so the caller does not learn of it.
    if (auto written = discord_clip_write(clip, metadata, *folder, options.link); !written) {
        const std::string line = "galvony: could not add clip to Discord: " + written.error().text();
        if (options.log) {
            options.log(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
}

}  // namespace galvony
