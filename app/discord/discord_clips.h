#pragma once

// Putting saved clips into Discord's clip folder, with the metadata Discord keeps in its own box.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discord_voice.h"
#include "galvony/core/mux.h"
#include "galvony/platform/error.h"
#include "galvony/platform/json.h"
#include "galvony/platform/known_folders.h"

namespace galvony {

// Discord's own user type for its clip metadata box.
inline constexpr core::UserType k_discord_clip_user_type = {0xa1, 0xc8, 0x52, 0x99, 0x33, 0x46, 0x4d, 0xb8,
                                                            0x88, 0xf0, 0x83, 0xf5, 0x7a, 0x75, 0xa5, 0xef};

// Discord's clip metadata for a clip that ended at `saved_at` (a file time) and lasted `duration`.
JsonObject discord_clip_metadata(std::string_view title, const std::optional<std::string>& application_id,
                                 std::uint64_t saved_at, std::chrono::nanoseconds duration,
                                 DiscordShared& shared = discord_shared());

// "Discord Clips" in the Videos folder; none when there is no Videos folder.
std::optional<std::filesystem::path> discord_clips_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// The game part of a file name in Discord's folder: at most 20 letters, digits and spaces of the
// name, trimmed, spaces as "_"; "Galvony" when nothing is left.
std::string discord_clip_name(std::string_view application_name);

// link(2) as the placement sees it: 0, or the errno of the failure. A parameter so tests can make
// linking impossible.
using LinkFunction = std::function<int(const std::filesystem::path& existing, const std::filesystem::path& link)>;
int link_file(const std::filesystem::path& existing, const std::filesystem::path& link);

// Puts `clip` at `target` as a hard link, or as a copy where no link is possible there (another
// file system, or one without links). The copy is written under a hidden name and renamed into
// place when complete; a failed copy leaves nothing behind. An existing target is never replaced.
Result<void> place_clip_file(const std::filesystem::path& clip, const std::filesystem::path& target,
                             const LinkFunction& link = link_file);

// Appends Discord's box to the clip, then places it in `folder` as "<name>_<id>.mp4".
Result<void> discord_clip_write(const std::filesystem::path& clip, const JsonObject& metadata,
                                const std::filesystem::path& folder, const LinkFunction& link = link_file);

// What the copy into Discord's folder takes from the rest of the program.
struct DiscordClipOptions {
    // Settings.discord_clips as the settings file says now; the settings file is read when empty.
    std::function<bool()> enabled;
    // The game's Discord application id from the list of games; none when unknown.
    std::function<std::optional<std::string>(std::string_view title)> application_id;
    std::function<std::optional<std::filesystem::path>()> folder = [] { return discord_clips_folder(); };
    LinkFunction link = link_file;
    std::function<void(std::string_view line)> log;  // standard error when empty
};

// The save flow's last step: when the setting is on, Discord's box and a place in Discord's folder
// for the clip. Cannot fail; a failure is one line on standard error.
void add_clip_to_discord(const std::filesystem::path& clip, const std::optional<std::string>& title,
                         std::uint64_t saved_at, std::chrono::nanoseconds duration, const DiscordClipOptions& options,
                         DiscordShared& shared = discord_shared());

}  // namespace galvony
