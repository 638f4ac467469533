/*
 * Turns a clip's speaking record and the participants' avatars into overlay data, and runs exports
 * that draw it into the output. Both jobs have a body that runs on the calling thread and a
 * starter that puts it on a detached thread, which owns copies of what it needs. The preview's
 * worker hands its data to a callback. The export reuses that data when its placement carries it
 * and otherwise prepares its own, so preparation is the path both share. A cancel flag is polled
 * along the way, and results come back through callbacks on the worker thread.
 */
#include "talking_overlay.h"

#include <system_error>
#include <thread>

#include "discord_avatar.h"
#include "galvony/editor/media.h"
#include "galvony/platform/thread_name.h"
#include "talking.h"

namespace galvony {

namespace {

// A worker that nobody waits for; a thread the system refuses is an error, not a crash.
Result<void> start_detached(std::string_view name, std::function<void()> body) {
    auto started = start_detached_thread(name, std::move(body));
    if (!started) return ErrorReport(started.error().message()).context("cannot start " + std::string(name));
    return {};
}

}  // namespace

bool clip_voice_present(const std::filesystem::path& clip, const std::function<bool()>& keep_going) {
    return clip_voice_read(clip, keep_going).has_value();
}

Result<std::optional<editor::TalkingOverlayData>> talking_overlay_prepare(const std::filesystem::path& clip,
                                                                          const DiscordEnvironment& env,
                                                                          const std::atomic<bool>* cancel) {
    // A clip's boxes may be millions and its index takes a while to parse: a cancel is heard meanwhile.
    const auto keep_going = [cancel] { return !cancel || !cancel->load(); };
    // The record is read first, so a clip without one returns before its size is looked up. A
    // cancel during this read also ends as an empty result, not as an error.
    std::optional<ClipVoice> voice = clip_voice_read(clip, keep_going);
    if (!voice) {
        return std::optional<editor::TalkingOverlayData>();
    }
    auto info = editor::clip_duration(clip, keep_going);
    if (!info) {
        return std::move(info).error();
    }
    editor::TalkingOverlayData data;
    data.width = info->width;
    data.height = info->height;
    // Names keep the order of the record's users, because the speaking entries and the rows refer
    // to them by index.
    for (const Participant& user : voice->users) {
        data.names.push_back(user.name);
    }
    for (const SpeakingInterval& entry : voice->speaking) {
        data.speaking.push_back({entry.index, entry.start_ms, entry.end_ms});
    }
    data.rows = editor::talking_overlay_rows(data.names.size(), data.speaking);
    // Sized before a thread starts: the fetches hold references to their slots, which a later
    // resize could move.
    data.avatars.resize(data.rows.size());

    const std::uint32_t size = editor::talking_overlay_avatar_size(data.height);
    {
        // The inner scope joins the fetches: the vector's jthreads are joined as it is destroyed,
        // so each slot is final before the data is moved out below.
        std::vector<std::jthread> fetches;
        for (std::size_t row = 0; row < data.rows.size(); ++row) {
            // A row holds a user index, while avatars go by row: with rows {2, 0}, avatars[0]
            // belongs to users[2].
            const Participant& participant = voice->users[data.rows[row]];
            std::optional<editor::RgbPicture>& slot = data.avatars[row];
            try {
                fetches.emplace_back([&participant, &slot, size, &env, cancel] {
                    if (auto image = avatar_fetch_thread(participant, size, env, cancel)) {
                        slot = editor::RgbPicture{image->width, image->height, std::move(image->rgb)};
                    }
                });
            } catch (const std::system_error&) {
                // No thread for this row: it shows the plain disc.
            }
        }
    }
    return std::optional<editor::TalkingOverlayData>(std::move(data));
}

void talking_overlay_thread(const std::filesystem::path& clip,
                            const std::function<void(std::shared_ptr<const editor::TalkingOverlayData>)>& deliver,
                            const DiscordEnvironment& env, const std::atomic<bool>* stop) {
    std::shared_ptr<const editor::TalkingOverlayData> shared;
    if (auto prepared = talking_overlay_prepare(clip, env, stop); prepared && *prepared) {
        shared = std::make_shared<const editor::TalkingOverlayData>(std::move(**prepared));
    }
    // Called with null as well, so the receiver learns that the preparation has ended without
    // data.
    if (deliver) {
        deliver(std::move(shared));
    }
}

Result<void> talking_overlay_start(std::filesystem::path clip, std::shared_ptr<const std::atomic<bool>> stop,
                                   std::function<void(std::shared_ptr<const editor::TalkingOverlayData>)> deliver) {
    return start_detached("galvony-talking",
                          [clip = std::move(clip), stop = std::move(stop), deliver = std::move(deliver)] {
                              // The temporary environment lives until this call returns, which is
                              // after the fetches that refer to it were joined. The captured
                              // shared pointer keeps the raw flag valid for as long.
                              talking_overlay_thread(clip, deliver, {}, stop.get());
                          });
}

std::optional<std::vector<editor::OverlayItem>> export_overlay_data(const OverlayPlacement& placement,
                                                                    const std::filesystem::path& clip,
                                                                    const DiscordEnvironment& env,
                                                                    const std::atomic<bool>* cancel) {
    // Ready data needs only drawing at the chosen position; the clip is not read again.
    if (placement.data) {
        return editor::talking_overlay_render(*placement.data, placement.position);
    }
    auto prepared = talking_overlay_prepare(clip, env, cancel);
    // An error counts as no overlay, so the export goes on without one.
    if (!prepared || !*prepared) {
        return std::nullopt;
    }
    return editor::talking_overlay_render(**prepared, placement.position);
}

void export_thread(const std::filesystem::path& clip, const std::filesystem::path& output,
                   editor::ExportOptions options, const std::optional<OverlayPlacement>& placement,
                   std::shared_ptr<const std::atomic<bool>> cancel, const ExportThreadHooks& hooks,
                   const DiscordEnvironment& env) {
    // Without a placement, options.overlay stays as the caller set it.
    if (placement) {
        options.overlay = export_overlay_data(*placement, clip, env, cancel.get());
    }
    // A cancel while the avatars were fetched ends the export before it has begun: nothing was written.
    editor::ExportResult result =
        cancel && cancel->load()
            ? editor::ExportResult(editor::export_cancelled())
            : editor::export_selection(clip, output, options, editor::export_dialog_progress(hooks.progress, cancel));
    // Reached after a cancel or a failure too, so the outcome is reported once whichever way the
    // export ended.
    if (hooks.done) {
        hooks.done(std::move(result));
    }
}

Result<void> export_start(std::filesystem::path clip, std::filesystem::path output, editor::ExportOptions options,
                          std::optional<OverlayPlacement> placement, std::shared_ptr<const std::atomic<bool>> cancel,
                          ExportThreadHooks hooks) {
    return start_detached("galvony-export", [clip = std::move(clip), output = std::move(output),
                                             options = std::move(options), placement = std::move(placement),
                                             cancel = std::move(cancel), hooks = std::move(hooks)]() mutable {
        // The captures passed by reference live in the thread's own closure until the export
        // returns. Options and the flag are moved out of it, which is why the lambda is mutable
        // and serves for one run.
        export_thread(clip, output, std::move(options), placement, std::move(cancel), hooks);
    });
}

}  // namespace galvony
