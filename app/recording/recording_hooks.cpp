// The save flow's Discord steps, kept apart from the Qt side: the clip writer's headers and Qt's
// keywords do not mix.
#include "recording_hooks.h"

#include "discord_save.h"

namespace galvony {

SaveHooks recording_save_hooks() {
    SaveHooks hooks;
    hooks.store_who_was_talking = [](const std::filesystem::path& clip, const core::SavedClip& saved) {
        return store_who_was_talking(clip, saved);
    };
    hooks.add_to_discord = [](const std::filesystem::path& clip, const std::optional<std::string>& title,
                              const core::SavedClip& saved) { add_clip_to_discord(clip, title, saved); };
    // The automatic upload joins when the Medal uploads do.
    return hooks;
}

}  // namespace galvony
