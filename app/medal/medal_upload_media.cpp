/*
 * Builds the set of callbacks through which an upload reaches the clip editor: one reads a clip's
 * length, one prepares the overlay data, and one exports the chosen stretch. The overlay prepared
 * by the second comes back to the third inside the export job.
 */
#include "medal_upload_media.h"

#include "galvony/editor/export.h"
#include "galvony/editor/media.h"
#include "galvony/editor/talking_overlay.h"
#include "talking_overlay.h"

namespace galvony {

struct UploadOverlay {
    editor::TalkingOverlayData data;
};

UploadMedia upload_media_from_editor(const DiscordEnvironment& discord) {
    UploadMedia media;
    media.clip_duration = [](const std::filesystem::path& clip) -> Result<std::chrono::nanoseconds> {
        auto info = editor::clip_duration(clip);
        if (!info) return info.error();
        return info->duration;
    };
    // Captures `discord` by value, because the hook outlives this call and the default argument is
    // a temporary.
    media.prepare_overlay = [discord](const std::filesystem::path& clip,
                                      const std::atomic<bool>& cancel) -> Result<std::shared_ptr<const UploadOverlay>> {
        auto prepared = talking_overlay_prepare(clip, discord, &cancel);
        if (!prepared) return prepared.error();
        // No overlay for this clip is a success with a null pointer, which export_clip takes as
        // nothing to draw; only a failed preparation is an error.
        if (!*prepared) return std::shared_ptr<const UploadOverlay>();
        return std::make_shared<const UploadOverlay>(UploadOverlay{std::move(**prepared)});
    };
    media.export_clip = [](const UploadExportJob& job,
                           const ExportProgressFn& progress) -> Expected<void, UploadExportError> {
        editor::ExportOptions options;
        options.start = job.start;
        options.end = job.end;
        options.track_gains = job.track_gains;
        options.separate_tracks = false;
        options.held_sound = job.held_sound;
        // The placement is applied only here, so the prepared data doesn't depend on position or
        // scale.
        if (job.overlay) {
            const editor::OverlayPosition position{job.placement.x, job.placement.y, job.placement.scale};
            options.overlay = editor::talking_overlay_render(job.overlay->data, position);
        }
        auto exported = editor::export_selection(job.clip, job.output, options, progress);
        // Keeps the cancelled flag beside the report, so a cancelled export stays distinguishable
        // from a failed one.
        if (!exported) return UploadExportError{exported.error().report, exported.error().cancelled};
        return {};
    };
    return media;
}

}  // namespace galvony
