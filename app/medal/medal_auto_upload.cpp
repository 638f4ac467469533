/*
 * Uploads one saved clip for the account it was saved under and turns failures into an
 * UploadOutcome. A run loads the session, asks for the account's capabilities, measures the clip,
 * looks up a category and prepares the overlay. It exports to a temporary file only when the clip
 * is too long or has an overlay; otherwise it sends the clip itself. One stop flag, taken from the
 * session use, reaches the lookups, the overlay, the export and the upload. auto_upload_locked
 * holds a process-wide mutex around the same run.
 */
#include "medal_auto_upload.h"

#include <mutex>
#include <system_error>

#include "galvony/medal/categories.h"
#include "galvony/medal/client.h"
#include "galvony/medal/credentials.h"
#include "galvony/medal/http.h"
#include "galvony/medal/upload.h"

namespace galvony {

namespace {

std::mutex& auto_upload_lock() {
    static std::mutex lock;
    return lock;
}

std::string phone_sentence(const medal::NetEnvironment& env) {
    auto site = medal::split_url(env.endpoints.medal_web);
    const std::string host = site ? site->host : env.endpoints.medal_web;
    return "verify your phone number on " + host + " before uploading";
}

// A lookup that fails, is stopped or finds no match gives none, and the upload can go on without a
// category. None does not tell a stop apart, so the caller reads the flag right afterwards.
std::optional<std::string> category_for(medal::MedalClient& client, const std::optional<std::string>& game_name,
                                        const std::atomic<bool>& stop) {
    if (!game_name) return std::nullopt;
    auto found = medal::medal_game_category(client, *game_name, &stop);
    if (auto* match = std::get_if<medal::GameCategoryMatch>(&found)) return match->category.categoryId;
    return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds auto_upload_length_limit(const medal::MedalCapabilities& capabilities) {
    double seconds = 1199.0;
    if (capabilities.uploadedContentMaxDurationSeconds) {
        // A service maximum of 600 gives 600 + 4 - 1 = 603 s.
        seconds = (*capabilities.uploadedContentMaxDurationSeconds + 4.0) - 1.0;
    }
    // A limit no clip can reach (or none at all, as infinity) would not fit in nanoseconds: no limit.
    if (!(seconds < k_auto_upload_unlimited_seconds)) {
        // The negated comparison also sends NaN here, since NaN compares false with everything.
        return std::chrono::nanoseconds::max();
    }
    // Under 1e9 s the count stays below 1e18, which a signed 64-bit number of nanoseconds holds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

UploadOutcome auto_upload_run(const medal::NetEnvironment& env, const UploadMedia& media,
                              const std::filesystem::path& clip, const std::optional<std::string>& game_name,
                              const Placement& placement,
                              const std::function<Result<std::filesystem::path>()>& temp_path,
                              ServiceCleanups* cleanups, std::optional<std::uint64_t> saved_at) {
    // Read before the session is loaded, so a count that moves between the two shows up in the
    // comparison below.
    const std::uint64_t account_at = saved_at.value_or(medal_session_changes());
    auto stored = medal::cred_load_session(*env.secrets);
    // Registered before the account is checked: a sign-out after the check finds the use and stops it.
    std::unique_ptr<ServiceCleanups::SessionUse> use;
    if (cleanups && stored && *stored) use = cleanups->use_session(**stored);
    // The account the clip was saved under has gone since (perhaps while the clip waited its turn): what was
    // read is the next account's, or nobody's, and the clip is none of theirs.
    if (medal_session_changes() != account_at) return {UploadOutcome::Cancelled{}};
    // Looked at only after the change check: a sign-out since the save ends as Cancelled, not as
    // NotSignedIn.
    if (!stored) return upload_outcome_from(stored.error(), std::nullopt);
    if (!*stored) return {UploadOutcome::NotSignedIn{}};
    const medal::MedalSession session = **stored;
    const auto failed = [&session](std::string message) {
        return UploadOutcome{UploadOutcome::Failed{std::move(message), session}};
    };

    // Only a sign-out of the account stops the run.
    const std::atomic<bool> never{false};
    const std::atomic<bool>& stop = use ? use->stop() : never;
    const auto stopped = [&stop] { return stop.load(); };

    auto client = medal::medal_client_new(env, session);
    if (!client) return upload_outcome_from(client.error(), session);

    auto capabilities = medal::medal_capabilities(*client, &stop);
    if (!capabilities) return upload_outcome_from(capabilities.error(), session);
    if (capabilities->uploadImportedClips == false) return failed(phone_sentence(env));

    if (!upload_media_ready(media)) return failed(format_upload_error(ErrorReport(std::string(k_no_export))));
    auto duration = media.clip_duration(clip);
    if (!duration) return failed(format_upload_error(duration.error()));

    const auto category = category_for(*client, game_name, stop);
    if (stopped()) return {UploadOutcome::Cancelled{}};

    // An overlay that cannot be made is left out rather than failing the upload.
    std::shared_ptr<const UploadOverlay> overlay;
    // A stop also ends the wait for the overlay, so the flag is read before going on without one.
    if (auto prepared = media.prepare_overlay(clip, stop)) overlay = std::move(*prepared);
    if (stopped()) return {UploadOutcome::Cancelled{}};

    const auto limit = auto_upload_length_limit(*capabilities);
    std::filesystem::path upload_file = clip;
    std::optional<std::filesystem::path> temporary;
    if (overlay || *duration > limit) {
        auto output = temp_path();
        if (!output) return failed(format_upload_error(output.error()));
        temporary = *output;
        UploadExportJob job;
        job.clip = clip;
        job.output = *output;
        // With a limit of 603 s, a 700 s clip is cut to [97 s, 700 s); a 200 s clip exported for
        // its overlay starts at 0.
        job.start = *duration > limit ? *duration - limit : std::chrono::nanoseconds(0);
        job.end = *duration;
        job.overlay = overlay;
        job.placement = placement;
        Expected<void, UploadExportError> exported;
        if (job.start >= job.end) {
            // Reached when the limit is zero or less, or when a clip of zero length has an
            // overlay: 0 to 0 selects nothing.
            exported = UploadExportError{ErrorReport("empty selection")};
        } else {
            exported = media.export_clip(job, [&stopped](double) { return !stopped(); });
        }
        if (!exported) {
            std::error_code ignored;
            std::filesystem::remove(*temporary, ignored);
            if (exported.error().cancelled) return {UploadOutcome::Cancelled{}};
            return failed(format_upload_error(exported.error().report));
        }
        upload_file = *temporary;
    }

    // Its address is passed on only when there is a use, so once it is filled the use can be
    // dereferenced. The client is moved out together with it, so nothing after that may need the
    // client.
    std::optional<std::string> unfinished;
    auto content = medal::medal_upload_clip(*client, upload_file, game_name.value_or(std::string()), category, 1, stop,
                                            use ? &unfinished : nullptr);
    if (temporary) {
        std::error_code ignored;
        std::filesystem::remove(*temporary, ignored);
    }
    // Deleted when the use ends, before a sign-out that stopped the run ends the session.
    if (unfinished) use->leave({std::move(*client), std::move(*unfinished)});
    if (!content) return upload_outcome_from(content.error(), session);
    return {UploadOutcome::Uploaded{std::move(*content), session}};
}

UploadOutcome auto_upload_locked(const medal::NetEnvironment& env, const UploadMedia& media,
                                 const std::filesystem::path& clip, const std::optional<std::string>& game_name,
                                 const Placement& placement,
                                 const std::function<Result<std::filesystem::path>()>& temp_path,
                                 ServiceCleanups* cleanups, std::optional<std::uint64_t> saved_at) {
    // Held through the export and the upload, so a waiting clip may stand here for long. Without
    // `saved_at` the account count is read only after the wait, and a sign-out during it does not
    // show as a change.
    std::lock_guard lock(auto_upload_lock());
    return auto_upload_run(env, media, clip, game_name, placement, temp_path, cleanups, saved_at);
}

}  // namespace galvony
