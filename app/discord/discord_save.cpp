/*
 * Connects the saving of a clip to the Discord code. One step looks up the voice log for the
 * clip's time span and writes what it finds into the clip file; the other hands the clip on with
 * options backed by the settings file and the title lookup.
 */
#include "discord_save.h"

#include "game.h"
#include "settings.h"
#include "talking.h"

namespace galvony {

Result<void> store_who_was_talking(const std::filesystem::path& clip, const core::SavedClip& saved,
                                   DiscordShared& shared) {
    const auto record = talking_for_clip(saved.saved_at, saved.duration, shared);
    if (!record) {
        return {};
    }
    return clip_voice_write(clip, *record);
}

DiscordClipOptions discord_clip_options() {
    DiscordClipOptions options;
    // Loads the settings at each call, so a switch flipped after the options were built still
    // counts.
    options.enabled = [] { return load_settings().discord_clips; };
    options.application_id = [](std::string_view title) { return discord_app_id_for_title(title); };
    return options;
}

void add_clip_to_discord(const std::filesystem::path& clip, const std::optional<std::string>& title,
                         const core::SavedClip& saved) {
    add_clip_to_discord(clip, title, saved.saved_at, saved.duration, discord_clip_options());
}

}  // namespace galvony
