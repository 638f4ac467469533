#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "galvony/medal/client.h"
#include "galvony/medal/content.h"
#include "galvony/medal/storage.h"

namespace galvony::medal {

enum class UploadStage { exporting, uploading };

// What an export-then-upload run shares between its steps: the stage and whole percent last
// posted, and where reports go (the UI thread). Used by the uploading thread alone.
struct UploadProgressContext {
    UploadStage stage = UploadStage::exporting;
    std::uint32_t percent = 0;
    std::function<void(std::uint32_t percent, UploadStage stage)> post;
};

// Posts (percent, uploading) when the stage or the whole percent changed since the last post.
void report_upload_progress(UploadProgressContext& context, std::uint64_t done, std::uint64_t total);

// The duration of an MP4 file from its movie header, in seconds.
MedalResult<double> upload_probe_file(const std::filesystem::path& path);

// The metadata a clip is created with on the service.
JsonValue upload_metadata_json(const MedalParameters& parameters, std::string_view category_id, double duration,
                               std::string_view local_path, std::string_view title, std::string_view client_id);

// What a set flag means to an upload under way.
enum class UploadStop : std::uint8_t {
    // The user's Cancel: nothing of the upload is wanted, at any step, a published clip included.
    cancel,
    // A sign-out: the session is being left. Once the publication is answered the upload is finished, and
    // the flag only cuts short the read of its link.
    sign_out,
};

// Upload, checksum, publication and read-back of a created clip; the share link the read-back
// gave, if any. A failure of any step, the read-back included, is the caller's to clean up, except a
// sign-out's stop during the read-back, which gives no link.
MedalResult<std::optional<std::string>> medal_upload(MedalClient& client, const std::filesystem::path& path,
                                                     std::string_view content_id, std::uint64_t size, double duration,
                                                     std::uint32_t crc, std::uint8_t privacy,
                                                     const UploadProgressFn& progress, const std::atomic<bool>& cancel,
                                                     UploadStop stop = UploadStop::cancel);

// Puts one MP4 file on the service as a new clip and returns it with its share link. A clip left
// behind by a failure is deleted again (unless the session is gone), so a failed upload leaves
// nothing to upload twice. The first form reports progress, the second nothing.
// Given `unfinished`, neither form waits for that deletion: it returns the failure at once and names
// the clip there, for the caller to delete (medal_delete_content) once the failure is shown.
// A cancel of the first form (the user's) cuts the creation short, whose clip then has no id to delete
// it by; the second form (the automatic upload, which a sign-out stops) waits the creation out, so that
// the clip it made can go again, and keeps a clip whose publication was answered.
MedalResult<MedalContent> medal_upload_clip(MedalClient& client, const std::filesystem::path& path,
                                            std::string_view title, const std::optional<std::string>& category_id,
                                            std::uint8_t privacy, UploadProgressContext& progress,
                                            const std::atomic<bool>& cancel,
                                            std::optional<std::string>* unfinished = nullptr);
MedalResult<MedalContent> medal_upload_clip(MedalClient& client, const std::filesystem::path& path,
                                            std::string_view title, const std::optional<std::string>& category_id,
                                            std::uint8_t privacy, const std::atomic<bool>& cancel,
                                            std::optional<std::string>* unfinished = nullptr);

}  // namespace galvony::medal
