#include "recording_save.h"

#include <malloc.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "chime.h"
#include "galvony/core/save.h"
#include "galvony/platform/thread_name.h"

namespace galvony {

namespace {

namespace fs = std::filesystem;

void log_line(const SaveFlow& flow, const std::string& line) {
    if (flow.log) {
        flow.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

Result<void> start_detached(std::function<void()> body) {
    auto started = start_detached_thread({}, std::move(body));
    if (!started) return ErrorReport::from_errno(started.error().value()).context("cannot start the save thread");
    return {};
}

// Held: choosing the name, writing the clip and the Discord steps.
Result<fs::path> save_locked(const core::Recorder& recorder, const std::optional<std::string>& title,
                             const SaveFlow& flow) {
    auto path = flow.save_path(title ? std::optional<std::string_view>(*title) : std::nullopt);
    if (!path) return path.error();
    // A path whose metadata can be read is taken, a dangling link included.
    std::error_code error;
    const auto status = fs::symlink_status(*path, error);
    if (!error && status.type() != fs::file_type::not_found) return ErrorReport("a clip was just saved");

    auto saved = flow.write_clip ? flow.write_clip(recorder, *path) : core::recorder_save_clip(recorder, *path);
    if (!saved) return saved.error();
    if (flow.hooks.store_who_was_talking) {
        auto stored = flow.hooks.store_who_was_talking(*path, *saved);
        if (!stored) log_line(flow, "galvony: could not store who was talking: " + stored.error().text());
    }
    if (flow.hooks.add_to_discord) flow.hooks.add_to_discord(*path, title, *saved);
    return *path;
}

}  // namespace

std::shared_ptr<void> SaveLock::begin() {
    {
        std::lock_guard hold(begun_mutex_);
        ++begun_;
    }
    // Should the ticket itself fail to allocate, its deleter still runs and the count stays right.
    return std::shared_ptr<void>(this, [](SaveLock* lock) { lock->end(); });
}

void SaveLock::end() {
    {
        std::lock_guard hold(begun_mutex_);
        --begun_;
    }
    all_ended_.notify_all();
}

bool SaveLock::lock() {
    mutex_.lock();
    if (exiting_) {
        mutex_.unlock();
        return false;
    }
    return true;
}

void SaveLock::unlock() { mutex_.unlock(); }

bool SaveLock::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock hold(begun_mutex_);
        all_ended_.wait_until(hold, deadline, [this] { return begun_ == 0; });
    }
    if (!mutex_.try_lock_until(deadline)) return false;
    exiting_ = true;
    mutex_.unlock();
    return true;
}

SaveLock& save_lock() {
    static SaveLock lock;
    return lock;
}

bool save_lock_wait_for_exit(std::chrono::milliseconds timeout) { return save_lock().wait_for_exit(timeout); }

std::optional<std::string> save_clip_title(const TitleSlot& title_slot, const SaveFlow& flow) {
    auto title = title_slot.get();
    if (title && !title->empty()) return title;
    ProcessCache cache;
    auto game = flow.detect(cache);
    if (!game) return std::nullopt;
    if (is_roblox_name(game->name)) {
        RobloxTracker tracker;
        auto place = flow.roblox(tracker);
        if (place && !place->empty()) return "Roblox - " + *place;
    }
    return game->name;
}

void save_clip_thread(std::shared_ptr<core::Recorder> recorder, const std::shared_ptr<TitleSlot>& title_slot,
                      const SaveFlow& flow) {
    const auto title = save_clip_title(*title_slot, flow);
    if (!flow.lock->lock()) return;  // the program is quitting
    auto result = save_locked(*recorder, title, flow);
    flow.lock->unlock();
    // The last reference stops an engine the lifecycle has let go meanwhile.
    recorder.reset();

    if (result) {
        const Settings settings = flow.settings();
        if (settings.clip_sound) {
            if (flow.play_chime) {
                flow.play_chime();
            } else {
                chime_play();
            }
        }
        if (settings.medal_auto_upload && flow.hooks.start_auto_upload) {
            flow.hooks.start_auto_upload(*result, title, settings.overlay);
        }
    }
    if (flow.clip_saved) flow.clip_saved(result);
    // A save churns hundreds of MB through its own thread's heap; without a trim the freed pages stay
    // resident and the program grows by tens of MB over its first clips.
    malloc_trim(0);
}

void save_clip_trigger(const RecordingControl& control, const SaveFlow& flow) {
    auto recorder = recorder_handle_get(control);
    if (!recorder) {
        if (flow.no_game_detected) flow.no_game_detected();
        return;
    }
    auto body = [begun = flow.lock->begin(), recorder = std::move(recorder), title_slot = control.shared().title_slot,
                 flow]() mutable {
        save_clip_thread(std::move(recorder), title_slot, flow);
        begun.reset();
    };
    // A refused thread drops its recorder reference with the body.
    auto started = flow.start_thread ? flow.start_thread(std::move(body)) : start_detached(std::move(body));
    if (!started && flow.clip_saved) flow.clip_saved(started.error());
}

}  // namespace galvony
