#pragma once

// The who's-talking overlay of a clip, prepared from the clip's who-was-talking record and the
// participants' avatars, and the export thread that draws it into an exported selection. The drawing
// itself is the editor library's; this side knows the record and Discord's avatars.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "discord_env.h"
#include "galvony/editor/export.h"
#include "galvony/editor/talking_overlay.h"
#include "galvony/platform/error.h"

namespace galvony {

// True when the clip carries a readable who-was-talking record; false once `keep_going`, asked every few thousand
// boxes of the walk that looks for it, says stop.
bool clip_voice_present(const std::filesystem::path& clip, const std::function<bool()>& keep_going = {});

// None for a clip without a record; an error when the clip cannot be opened for its size. Avatars are
// fetched in parallel, one thread per row, at the disc size of the largest scale; a failed fetch leaves
// that row's plain disc. A set `cancel` flag ends the fetches, and the decodes of what they fetched, within
// about a tenth of a second: whoever prepares for an export the user may cancel looks at the flag afterwards.
Result<std::optional<editor::TalkingOverlayData>> talking_overlay_prepare(const std::filesystem::path& clip,
                                                                          const DiscordEnvironment& env = {},
                                                                          const std::atomic<bool>* cancel = nullptr);

// The body of "galvony-talking": prepares the data and hands it (or nothing, also after an error) on. A set
// `stop` (the editor the data was for has closed) ends it as talking_overlay_prepare's `cancel` does.
void talking_overlay_thread(const std::filesystem::path& clip,
                            const std::function<void(std::shared_ptr<const editor::TalkingOverlayData>)>& deliver,
                            const DiscordEnvironment& env = {}, const std::atomic<bool>* stop = nullptr);

// Starts "galvony-talking" on its own; nobody joins it, and `stop` ends it.
Result<void> talking_overlay_start(std::filesystem::path clip, std::shared_ptr<const std::atomic<bool>> stop,
                                   std::function<void(std::shared_ptr<const editor::TalkingOverlayData>)> deliver);

// The overlay of one export: the editor's prepared data when it has it, and where the user put it.
struct OverlayPlacement {
    std::shared_ptr<const editor::TalkingOverlayData> data;  // none while "galvony-talking" still works
    editor::OverlayPosition position;
};

// The items for ExportOptions::overlay: prepared on the calling thread when the placement brings no
// data (`cancel` as for talking_overlay_prepare); a clip without a record, or one that cannot be read,
// gives none.
std::optional<std::vector<editor::OverlayItem>> export_overlay_data(const OverlayPlacement& placement,
                                                                    const std::filesystem::path& clip,
                                                                    const DiscordEnvironment& env = {},
                                                                    const std::atomic<bool>* cancel = nullptr);

// Where an export's progress and outcome go: the UI bridge posts them to the UI thread.
struct ExportThreadHooks {
    std::function<void(std::uint32_t percent)> progress;
    std::function<void(editor::ExportResult result)> done;
};

// The body of "galvony-export": the overlay (when placed), the export with the dialog's progress rule and
// the cancel flag, then the outcome. The cancel flag is heard from the start, while avatars are fetched too.
void export_thread(const std::filesystem::path& clip, const std::filesystem::path& output,
                   editor::ExportOptions options, const std::optional<OverlayPlacement>& placement,
                   std::shared_ptr<const std::atomic<bool>> cancel, const ExportThreadHooks& hooks,
                   const DiscordEnvironment& env = {});

// Starts "galvony-export" on its own; nobody joins it.
Result<void> export_start(std::filesystem::path clip, std::filesystem::path output, editor::ExportOptions options,
                          std::optional<OverlayPlacement> placement, std::shared_ptr<const std::atomic<bool>> cancel,
                          ExportThreadHooks hooks);

}  // namespace galvony
