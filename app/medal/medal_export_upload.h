#pragma once

// Uploading a stretch of a clip: the clip is exported to a temporary file first, then that file is
// uploaded. The export itself is the clip editor's; it reaches us through UploadMedia.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/medal/net_env.h"
#include "galvony/medal/session.h"
#include "galvony/medal/upload.h"
#include "galvony/platform/error.h"
#include "medal_threads.h"
#include "service_cleanups.h"
#include "settings.h"

namespace galvony::editor {
class DecodedAudio;
}

namespace galvony {

// A clip's who's-talking overlay made ready for drawing; what it holds is the editor's business.
struct UploadOverlay;

// One export for an upload: [start, end) of the clip into `output`, the sound mixed into one track,
// the overlay (when there is one) drawn at `placement`.
struct UploadExportJob {
    std::filesystem::path clip;
    std::filesystem::path output;
    std::chrono::nanoseconds start{0};
    std::chrono::nanoseconds end{0};
    std::vector<float> track_gains;
    std::shared_ptr<const UploadOverlay> overlay;
    Placement placement;
    std::shared_ptr<const editor::DecodedAudio> held_sound;  // the editor's, read rather than decoded again
};

// Why an export did not finish; `cancelled` when its progress reporter asked it to stop.
struct UploadExportError {
    ErrorReport report;
    bool cancelled = false;
};

// Hears the fraction done (0 to 1) and answers whether to go on.
using ExportProgressFn = std::function<bool(double fraction)>;

// What the uploads need of the clip editor's media code.
struct UploadMedia {
    std::function<Result<std::chrono::nanoseconds>(const std::filesystem::path& clip)> clip_duration;
    // The clip's overlay; none for a clip without a who-was-talking record. Its avatars come from the
    // network: a set `cancel` ends the wait for them at once, and the caller then looks at the flag.
    std::function<Result<std::shared_ptr<const UploadOverlay>>(const std::filesystem::path& clip,
                                                               const std::atomic<bool>& cancel)>
        prepare_overlay;
    // Runs below normal priority and retries without the graphics card as the editor's export
    // does; a partial file is removed on failure.
    std::function<Expected<void, UploadExportError>(const UploadExportJob& job, const ExportProgressFn& progress)>
        export_clip;
};

// Every function is there; without one no upload that needs an export can run.
bool upload_media_ready(const UploadMedia& media);
inline constexpr std::string_view k_no_export = "clip export unavailable";

// "Export failed: " and the error's full text.
std::string format_upload_error(const ErrorReport& error);

// A fresh path for a temporary export in `folder`: "galvony-upload-<pid>-<n>.mp4", n counting up
// within the process. Exports left there by other processes are deleted first.
std::filesystem::path upload_temp_path(const std::filesystem::path& folder);
// The same in the program's private cache folder; an error when that folder cannot be had.
Result<std::filesystem::path> upload_temp_path();

// What exports of ended processes left in `folder`: their finished exports, and their half-written
// ones once stale and no longer locked.
void remove_upload_leftovers(const std::filesystem::path& folder);
// The same in the program's private cache folder; nothing when there is none.
void remove_upload_leftovers();

// What the upload dialog hands its thread.
struct ExportUploadJob {
    std::filesystem::path clip;
    std::chrono::nanoseconds start{0};
    std::chrono::nanoseconds end{0};
    // The overlay switch: on with the placement to draw it at.
    std::optional<Placement> overlay;
    std::string title;
    std::string category_id;   // empty for none
    std::uint8_t privacy = 1;  // the service's numbering: 0 public, 1 unlisted, 2 private
    medal::MedalSession session;
    std::vector<float> track_gains;  // per sound track, as the editor plays them; none: all at 1
    // The clip's sound as the editor holds it; none: the export decodes it.
    std::shared_ptr<const editor::DecodedAudio> held_sound;
};

// Exports the selection and uploads it. Progress goes to `progress` (exporting, then uploading),
// posted only when the stage or the whole percent changes. The temporary file is always removed.
// Given `unfinished`, a failure that left a clip on the service returns at once and hands that clip
// over there, to be deleted once the outcome is shown; otherwise it is deleted before the return.
UploadOutcome medal_export_upload_run(
    const medal::NetEnvironment& env, const UploadMedia& media, const ExportUploadJob& job,
    medal::UploadProgressContext& progress, const std::atomic<bool>& cancel,
    const std::function<Result<std::filesystem::path>()>& temp_path = [] { return upload_temp_path(); },
    std::optional<UnfinishedUpload>* unfinished = nullptr);

// The export reporter's rule: the fraction limited to 0..1 in whole percent, posted as "exporting"
// when the stage or the percent changed. Answers whether to go on.
bool report_export_progress(medal::UploadProgressContext& progress, double fraction, const std::atomic<bool>& cancel);

}  // namespace galvony
