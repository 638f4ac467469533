/*
 * Exports a selected stretch of a clip to a temporary file, uploads that file and deletes it
 * again, reporting progress on the way. medal_export_upload_run by default takes its path from
 * upload_temp_path, which first sweeps the folder of what other processes left. It then lets
 * export_clip write there with report_export_progress as its reporter, and creates the client only
 * once the file is finished. The temporary names carry the process id, which is how the sweep
 * tells its own files from the rest.
 */
#include "medal_export_upload.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "galvony/medal/client.h"
#include "galvony/platform/known_folders.h"
#include "galvony/platform/part_file.h"

namespace galvony {

namespace {

constexpr std::string_view k_temp_prefix = "galvony-upload-";
constexpr std::string_view k_temp_suffix = ".mp4";

std::atomic<std::uint64_t>& temp_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// With an error code, remove does not throw over a file it cannot delete, and a file that is not
// there is no error.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The dash after the process id matters: for process 41 the prefix ends in "41-", so a file of
// process 412 does not pass for one of its own.
std::string own_temp_prefix() { return std::string(k_temp_prefix) + std::to_string(getpid()) + "-"; }

// The half-written export of a process that ended meanwhile: ".galvony-upload-<pid>-<n>.mp4.part".
bool is_export_part(std::string_view name) {
    // substr(1) skips the leading dot and throws on an empty name, so the part-file check has to
    // come first.
    return is_part_file_name(name) && name.substr(1).starts_with(k_temp_prefix) &&
           name.ends_with(std::string(k_temp_suffix) + ".part");
}

}  // namespace

bool upload_media_ready(const UploadMedia& media) {
    return media.clip_duration && media.prepare_overlay && media.export_clip;
}

std::string format_upload_error(const ErrorReport& error) { return "Export failed: " + error.text(); }

void remove_upload_leftovers(const std::filesystem::path& folder) {
    const std::string own = own_temp_prefix();
    // A process that ended in the middle of an upload left its export behind; ours are in use.
    std::error_code error;
    // A folder that cannot be opened sets the error code and the loop does not run; an error on
    // the way ends it early. The sweep of half-written files below runs either way.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 15 && name.starts_with(k_temp_prefix) && name.ends_with(k_temp_suffix) &&
            !name.starts_with(own)) {
            remove_quietly(it->path());
        }
    }
    // One still being written is locked by its writer, whichever process that is.
    remove_stale_files(folder, is_export_part);
}

void remove_upload_leftovers() {
    if (auto folder = private_cache_folder()) remove_upload_leftovers(*folder);
}

std::filesystem::path upload_temp_path(const std::filesystem::path& folder) {
    remove_upload_leftovers(folder);
    const std::string own = own_temp_prefix();
    // fetch_add returns the value before the increment, so process 41 names 41-0, then 41-1, and
    // two threads do not get the same number.
    const std::uint64_t n = temp_counter().fetch_add(1);
    return folder / (own + std::to_string(n) + std::string(k_temp_suffix));
}

Result<std::filesystem::path> upload_temp_path() {
    auto folder = private_cache_folder();
    if (!folder) return folder.error();
    return upload_temp_path(*folder);
}

bool report_export_progress(medal::UploadProgressContext& progress, double fraction, const std::atomic<bool>& cancel) {
    const double clamped = std::clamp(fraction, 0.0, 1.0);  // NaN stays NaN and counts as 0 below
    // Rounded down: 0.425 gives 42, and a following 0.429 gives 42 again and posts nothing.
    const auto percent = clamped > 0 ? static_cast<std::uint32_t>(clamped * 100.0) : 0u;
    if (progress.stage != medal::UploadStage::exporting || progress.percent != percent) {
        progress.stage = medal::UploadStage::exporting;
        progress.percent = percent;
        if (progress.post) progress.post(percent, medal::UploadStage::exporting);
    }
    // Read on every report, also when nothing was posted, so a cancel is answered at the next one.
    return !cancel.load();
}

UploadOutcome medal_export_upload_run(const medal::NetEnvironment& env, const UploadMedia& media,
                                      const ExportUploadJob& job, medal::UploadProgressContext& progress,
                                      const std::atomic<bool>& cancel,
                                      const std::function<Result<std::filesystem::path>()>& temp_path,
                                      std::optional<UnfinishedUpload>* unfinished) {
    // Nothing posted yet: the first report always goes out.
    progress.stage = medal::UploadStage::exporting;
    // No percent from 0 to 100 equals this, so a first report of 0 is posted although the stage
    // already matches.
    progress.percent = std::numeric_limits<std::uint32_t>::max();

    if (!upload_media_ready(media))
        return {UploadOutcome::Failed{format_upload_error(ErrorReport(std::string(k_no_export))), job.session}};
    auto output = temp_path();
    if (!output) return {UploadOutcome::Failed{format_upload_error(output.error()), job.session}};

    UploadExportJob export_job;
    export_job.clip = job.clip;
    export_job.output = *output;
    export_job.start = job.start;
    export_job.end = job.end;
    export_job.track_gains = job.track_gains;
    export_job.held_sound = job.held_sound;
    if (job.overlay) {
        export_job.placement = *job.overlay;
        // A clip without a who-was-talking record, or one whose record cannot be read, is exported plain.
        if (auto overlay = media.prepare_overlay(job.clip, cancel)) export_job.overlay = std::move(*overlay);
        // Cancelled while the avatars came: the export has not begun and nothing was written.
        if (cancel.load()) return {UploadOutcome::Cancelled{}};
    }

    // From here on the result is kept rather than returned, so success, failure and cancel all
    // reach the removal at the end.
    UploadOutcome outcome;
    auto exported = media.export_clip(
        export_job, [&](double fraction) { return report_export_progress(progress, fraction, cancel); });
    if (!exported) {
        if (exported.error().cancelled) {
            outcome = {UploadOutcome::Cancelled{}};
        } else {
            outcome = {UploadOutcome::Failed{format_upload_error(exported.error().report), job.session}};
        }
    } else if (auto client = medal::medal_client_new(env, job.session); !client) {
        outcome = upload_outcome_from(client.error(), job.session);
    } else {
        const auto category = job.category_id.empty() ? std::nullopt : std::optional<std::string>(job.category_id);
        std::optional<std::string> left;
        auto content = medal::medal_upload_clip(*client, *output, job.title, category, job.privacy, progress, cancel,
                                                unfinished ? &left : nullptr);
        outcome = content ? UploadOutcome{UploadOutcome::Uploaded{std::move(*content), job.session}}
                          : upload_outcome_from(content.error(), job.session);
        // Filled only when the caller gave a place for it, so the dereference holds. The client
        // moves out with it, which has to wait until the upload call is over.
        if (left) *unfinished = UnfinishedUpload{std::move(*client), std::move(*left)};
    }
    remove_quietly(*output);
    return outcome;
}

}  // namespace galvony
