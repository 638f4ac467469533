#pragma once

// The Discord steps of saving a clip, in the form the save flow calls them.

#include <filesystem>
#include <optional>
#include <string>

#include "discord_clips.h"
#include "galvony/core/save.h"
#include "galvony/platform/error.h"

namespace galvony {

// Appends the who-was-talking box when anybody was in or spoke in the voice channel during the
// clip; nothing to store is no error.
Result<void> store_who_was_talking(const std::filesystem::path& clip, const core::SavedClip& saved,
                                   DiscordShared& shared = discord_shared());

// add_clip_to_discord with the program's settings file, list of games and Videos folder.
void add_clip_to_discord(const std::filesystem::path& clip, const std::optional<std::string>& title,
                         const core::SavedClip& saved);

// The options add_clip_to_discord uses in the program.
DiscordClipOptions discord_clip_options();

}  // namespace galvony
