/*
 * Decides what to capture, starts and stops the recorder to match, and hands the result to the
 * rest of the program. recording_start builds a Lifecycle on the calling thread and moves it into
 * the lifecycle thread, where run alternates between waiting on the ControlChannel and making a
 * pass: check the recorder, look for a game, choose the target, publish. Settings reach that
 * thread as messages, while the recorder and title go back through two mutex-guarded slots that
 * others read at any time. A save may hold its own reference to the recorder, so stopping takes it
 * out of the slot first and then waits for the other holders. The free functions at the end turn
 * settings into engine values and ask the X server about windows.
 */
#include "recording.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "galvony/platform/thread_name.h"

namespace galvony {

namespace {

using Clock = std::chrono::steady_clock;

// Remembers the last failed target so that decide does not start it again on every pass. One
// failure is held at a time, and a new one replaces it.
struct CaptureFailure {
    core::CaptureTarget::Kind kind = core::CaptureTarget::Kind::Desktop;
    std::uint32_t window = 0;
    // The process that owned the window: a game restarting itself gets the closed window's id again.
    std::uint32_t owner = 0;
    std::string reason;
    // Read only for the timed retry of the desktop; a failed window is forgotten when it closes or
    // its id changes owner.
    Clock::time_point at;
};

// The tracker is present only when the name is Roblox. The looked-up name is replaced at each
// refresh, so a lookup that finds nothing turns the title back to the plain game name.
struct CurrentGame {
    std::string name;
    std::optional<RobloxTracker> roblox;
    std::optional<std::string> roblox_name;
    std::uint32_t window = 0;
    std::uint32_t owner = 0;
};

// True when the passes must follow a game: either it is the thing captured, or its absence pauses
// desktop capture.
bool game_aware(const Settings& settings) {
    return settings.capture == CaptureMode::game || settings.pause_when_not_gaming;
}

// Owned by the lifecycle thread; the constructor runs on the caller of recording_start.
class Lifecycle {
public:
    Lifecycle(const Settings& settings, RecordingShared shared, RecordingStatusCallback on_status, LifecycleEnv env)
        : settings_(settings), shared_(std::move(shared)), on_status_(std::move(on_status)), env_(std::move(env)) {}

    // Expects no capture to be running: a recorder still in the slot would be replaced here
    // without the wait of capture_stop. On failure the target and the slot stay as they were.
    Result<void> capture_start(const core::CaptureTarget& target) {
        auto recorder = env_.start_recorder(recording_config(settings_, target));
        if (!recorder) return recorder.error();
        shared_.recorder_slot->exchange(std::move(*recorder));
        target_ = target;
        return {};
    }

    // Empties the slot before waiting, so no new save can pick up this recorder. When the wait
    // runs out, only this reference is dropped and the remaining holder keeps the engine alive
    // until it lets go. Does nothing more when the slot is already empty, so callers need not
    // check first.
    void capture_stop() {
        target_.reset();
        auto recorder = shared_.recorder_slot->exchange(nullptr);
        if (!recorder) return;
        // A save holds its own reference; polling keeps this thread from ever waiting on its locks.
        const auto since = env_.now();
        while (recorder.use_count() > 1 && env_.now() - since < env_.release_wait) {
            std::this_thread::sleep_for(env_.release_poll);
        }
    }

    // Calls back only when the status differs from the last one reported; the first call has
    // nothing to compare with and so reports. The title is stored on each call, because it can
    // change while the status does not.
    void publish() {
        RecordingStatus status = compute_status();
        if (!last_status_ || !(*last_status_ == status)) {
            if (on_status_) on_status_(status);
            last_status_ = std::move(status);
        }
        shared_.title_slot->set(current_title());
    }

    void run(ControlChannel& channel) {
        for (;;) {
            // With no game to follow, no capture to watch and no failure to retry, nothing can
            // change without a message, so the wait has no limit.
            const bool bounded = game_aware(settings_) || target_ || failure_;
            RecordingOptions message;
            const auto received = channel.receive(message, bounded ? std::optional(env_.pass_wait) : std::nullopt);
            if (received == ControlChannel::Received::Closed) break;
            if (received == ControlChannel::Received::Message) {
                if (message.kind == RecordingOptions::Kind::Stop) break;
                apply(std::move(message.settings));
            }
            // The order matters: a dead capture must be cleared before the search for a game, and
            // both must be settled before decide picks a target. A message leads to a pass too, so
            // new settings take effect without waiting for a time-out.
            check_liveness();
            mode_work();
            decide();
            publish();
        }
        capture_stop();
    }

private:
    // When the picture changes, the old recorder is gone by the time the replay length is set, and
    // decide starts a new one from the stored settings. Otherwise the running recorder keeps going
    // and just gets the new length. Forgetting the failure gives the target another try in this
    // same pass.
    void apply(Settings settings) {
        if (recording_needs_restart(settings_, settings)) capture_stop();
        const auto length = std::chrono::duration_cast<core::Duration>(recording_replay_length(settings.clip_seconds));
        shared_.recorder_slot->with(
            [&](core::Recorder& recorder) { core::recorder_set_replay_length(recorder, length); });
        settings_ = std::move(settings);
        failure_.reset();
        if (!game_aware(settings_)) game_.reset();
    }

    void check_liveness() {
        if (!target_) return;
        auto recorder = shared_.recorder_slot->get();
        if (!recorder) return;
        const bool closed = recorder->item_closed() && recorder->item_closed()->load();
        const bool dead = closed || recorder->video_finished();
        // This reference must go before capture_stop, which would otherwise count it as a save in
        // progress and wait out the full release time.
        recorder.reset();
        if (!dead) return;
        // A copy, since capture_stop clears the target.
        const core::CaptureTarget old = *target_;
        capture_stop();
        const bool window = old.kind == core::CaptureTarget::Kind::Window;
        const bool game_window = game_ && window && game_->window == old.window;
        const std::uint32_t owner = game_window ? game_->owner : 0;
        if (game_window) game_.reset();
        // A closed window is no failure: a game that reconnects to the X server may get the same id
        // for its new window at once, under the same process, and that window is to be recorded.
        if (window && closed) return;
        failure_ = CaptureFailure{old.kind, old.window, owner, "capture stopped", env_.now()};
    }

    // Whether the window is the one whose capture failed: the same id under the same owner.
    bool failed_window(std::uint32_t window, std::uint32_t owner) const {
        return failure_ && failure_->kind == core::CaptureTarget::Kind::Window && failure_->window == window &&
               failure_->owner == owner;
    }

    bool window_exists(std::uint32_t window) const {
        return env_.window_exists ? env_.window_exists(window) : x11_window_exists(window);
    }

    // Keeps the followed game and the remembered failure up to date. A game is kept as long as its
    // window exists, and no other is searched for meanwhile.
    void mode_work() {
        if (!game_aware(settings_)) {
            // With the default of 30 s, a failure at second 100 is retried on the first pass at or
            // after second 130.
            if (failure_ && failure_->kind == core::CaptureTarget::Kind::Desktop) {
                const auto now = env_.now();
                // A clock that went backwards counts as not yet passed.
                if (now >= failure_->at && now - failure_->at >= env_.desktop_retry) failure_.reset();
            }
            return;
        }
        ++pass_;
        if (game_) {
            if (window_exists(game_->window)) {
                // Every fifth pass asks again, as the place being played can change while the
                // window stays the same.
                if (pass_ % 5 == 0 && game_->roblox) game_->roblox_name = non_empty(env_.roblox(*game_->roblox));
                return;
            }
            game_.reset();
            // This mode has no timed retry, so the end of a game is what lets the desktop be tried
            // again for the next one.
            if (failure_ && failure_->kind == core::CaptureTarget::Kind::Desktop) failure_.reset();
        }
        if (failure_ && failure_->kind == core::CaptureTarget::Kind::Window && !window_exists(failure_->window)) {
            failure_.reset();
        }
        // Searches on passes 1, 4, 7 and so on, so the very first pass looks at once. If the
        // window is found gone on pass 5, the next search comes on pass 7.
        if (pass_ % 3 != 1) return;
        auto found = env_.detect(process_cache_);
        if (!found) return;
        // Leaves no game followed, so the status stays at waiting until that window closes, its
        // owner changes or settings are applied.
        if (failed_window(found->window, found->pid)) return;
        // The failed window's id under another owner: that window closed, and the id went to this one
        // before any pass saw it gone.
        if (failure_ && failure_->kind == core::CaptureTarget::Kind::Window && failure_->window == found->window) {
            failure_.reset();
        }
        CurrentGame game{found->name, std::nullopt, std::nullopt, found->window, found->pid};
        if (is_roblox_name(game.name)) {
            game.roblox.emplace();
            game.roblox_name = non_empty(env_.roblox(*game.roblox));
        }
        if (env_.game_found) env_.game_found(game.name);
        game_ = std::move(game);
    }

    // Works out the target from the settings, game and failure, and restarts capture only if it
    // differs from the running one.
    void decide() {
        std::optional<core::CaptureTarget> wanted;
        if (settings_.capture == CaptureMode::game) {
            if (game_ && !failed_window(game_->window, game_->owner)) {
                wanted = core::CaptureTarget::window_of(game_->window);
            }
        } else {
            const bool paused = settings_.pause_when_not_gaming && !game_;
            const bool failed_desktop = failure_ && failure_->kind == core::CaptureTarget::Kind::Desktop;
            if (!paused && !failed_desktop) wanted = core::CaptureTarget::desktop();
        }
        if (!wanted) {
            capture_stop();
            return;
        }
        if (target_ == wanted) return;
        capture_stop();
        auto started = capture_start(*wanted);
        if (started) return;
        const std::string reason = started.error().text();
        log("galvony: could not start recording " + capture_target_text(*wanted) + ": " + reason);
        std::uint32_t owner = 0;
        // The owner is saved before the game is dropped, because failed_window needs both id and
        // owner to recognise the window when detection finds it again.
        if (wanted->kind == core::CaptureTarget::Kind::Window && game_) {
            owner = game_->owner;
            game_.reset();
        }
        failure_ = CaptureFailure{wanted->kind, wanted->window, owner, reason, env_.now()};
    }

    RecordingStatus compute_status() const {
        if (target_) {
            if (target_->kind == core::CaptureTarget::Kind::Desktop) return RecordingStatus::recording("Desktop");
            if (!game_) return RecordingStatus::recording("Game");
            return RecordingStatus::recording(*current_title());
        }
        // Only a desktop failure is shown with its reason; after a failed window the program is
        // waiting for another game.
        if (failure_ && failure_->kind == core::CaptureTarget::Kind::Desktop) {
            return RecordingStatus::not_recording(failure_->reason);
        }
        return RecordingStatus::waiting();
    }

    std::optional<std::string> current_title() const {
        if (!game_) return std::nullopt;
        if (game_->roblox_name) return "Roblox - " + *game_->roblox_name;
        return game_->name;
    }

    // An empty name counts as none, or the title would end in a bare "Roblox - ".
    static std::optional<std::string> non_empty(std::optional<std::string> text) {
        if (text && text->empty()) return std::nullopt;
        return text;
    }

    void log(const std::string& line) const {
        if (env_.log) {
            env_.log(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    std::optional<core::CaptureTarget> target_;
    std::optional<CaptureFailure> failure_;
    std::optional<RecordingStatus> last_status_;
    std::optional<CurrentGame> game_;
    Settings settings_;
    RecordingShared shared_;
    ProcessCache process_cache_;
    RecordingStatusCallback on_status_;
    std::uint32_t pass_ = 0;  // wraps
    LifecycleEnv env_;
};

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

}  // namespace

std::shared_ptr<core::Recorder> RecorderSlot::get() const {
    std::lock_guard lock(mutex_);
    return recorder_;
}

// The old recorder is returned rather than released here, so if the caller holds the last
// reference, the engine is destroyed outside the mutex.
std::shared_ptr<core::Recorder> RecorderSlot::exchange(std::shared_ptr<core::Recorder> recorder) {
    std::lock_guard lock(mutex_);
    return std::exchange(recorder_, std::move(recorder));
}

// The work must not call back into this slot, since the mutex is not recursive.
void RecorderSlot::with(const std::function<void(core::Recorder&)>& work) {
    std::lock_guard lock(mutex_);
    if (recorder_) work(*recorder_);
}

std::optional<std::string> TitleSlot::get() const {
    std::lock_guard lock(mutex_);
    return title_;
}

void TitleSlot::set(std::optional<std::string> title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
}

bool ControlChannel::send(RecordingOptions message) {
    {
        std::lock_guard lock(mutex_);
        if (!receiving_open_) return false;
        queue_.push_back(std::move(message));
    }
    changed_.notify_all();
    return true;
}

void ControlChannel::close_sending() {
    {
        std::lock_guard lock(mutex_);
        sending_open_ = false;
    }
    changed_.notify_all();
}

// Messages still queued are dropped, and later sends answer false.
void ControlChannel::close_receiving() {
    std::lock_guard lock(mutex_);
    receiving_open_ = false;
    queue_.clear();
}

ControlChannel::Received ControlChannel::receive(RecordingOptions& message,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !queue_.empty() || !sending_open_; };
    if (timeout) {
        // The condition is checked once more at the deadline, so a message that arrives just then
        // is still delivered.
        if (!changed_.wait_for(lock, *timeout, ready)) return Received::Timeout;
    } else {
        changed_.wait(lock, ready);
    }
    // Reached only when sending has closed; messages queued before that are handed out first.
    if (queue_.empty()) return Received::Closed;
    message = std::move(queue_.front());
    queue_.pop_front();
    return Received::Message;
}

RecordingControl::RecordingControl(std::shared_ptr<ControlChannel> channel, RecordingShared shared, std::thread thread)
    : channel_(std::move(channel)), shared_(std::move(shared)), thread_(std::move(thread)) {}

// The Stop sent by recording_stop is still accepted after close_sending, because send looks only
// at the receiving side.
RecordingControl::~RecordingControl() {
    // Dropping the handle ends the thread like a Stop; the engine must not outlive its owner.
    channel_->close_sending();
    recording_stop(*this);
}

Result<std::unique_ptr<RecordingControl>> recording_start(const Settings& settings, RecordingStatusCallback on_status,
                                                          LifecycleEnv env) {
    RecordingShared shared;
    auto state = std::make_unique<Lifecycle>(settings, shared, std::move(on_status), std::move(env));
    // Started before the thread exists, so that a failure can be returned to the caller.
    if (settings.capture == CaptureMode::desktop && !settings.pause_when_not_gaming) {
        auto started = state->capture_start(core::CaptureTarget::desktop());
        if (!started) return started.error();
    }
    state->publish();

    auto channel = std::make_shared<ControlChannel>();
    std::thread thread;
    try {
        // From here on the Lifecycle belongs to the thread alone, and is destroyed there after its
        // capture has stopped.
        thread = std::thread([state = std::move(state), channel]() mutable {
            set_current_thread_name("galvony-lifecycle");
            state->run(*channel);
            channel->close_receiving();
            state.reset();
        });
    } catch (const std::system_error& error) {
        return ErrorReport::from_errno(error.code().value()).context("cannot start the recording thread");
    }
    return std::make_unique<RecordingControl>(std::move(channel), std::move(shared), std::move(thread));
}

// May be called more than once: the first caller takes the thread out under the mutex and joins
// it, and a later one finds nothing and returns without waiting. The join is made outside the
// mutex. It must not be called from the status callback on the lifecycle thread, which would be
// joining itself.
void recording_stop(RecordingControl& control) {
    control.channel_->send(RecordingOptions::stop());
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(control.thread_mutex_);
        thread = std::exchange(control.thread_, std::nullopt);
    }
    if (thread && thread->joinable()) thread->join();
}

std::shared_ptr<core::Recorder> recorder_handle_get(const RecordingControl& control) {
    return control.shared().recorder_slot->get();
}

bool is_roblox_name(std::string_view name) {
    constexpr std::string_view roblox = "roblox";
    if (name.size() != roblox.size()) return false;
    // Folds ASCII letters by hand, so the locale has no influence; the size check above keeps the
    // index inside both strings.
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != roblox[i]) return false;
    }
    return true;
}

// Other rates become 60, so both 0 and 144 give 60.
std::uint32_t recording_fps(std::uint32_t fps) { return fps == 30 || fps == 120 ? fps : 60; }

// Lengths outside the list become 30 s; 45 gives 30, for instance.
std::chrono::seconds recording_replay_length(std::uint32_t clip_seconds) {
    switch (clip_seconds) {
        case 15:
        case 30:
        case 60:
        case 120:
        case 300:
            return std::chrono::seconds(clip_seconds);
        default:
            return std::chrono::seconds(30);
    }
}

// Values below 144, zero included, mean no fixed height.
std::optional<std::uint32_t> recording_output_height(std::uint32_t resolution) {
    if (resolution >= 144) return resolution;
    return std::nullopt;
}

// Compares the engine values, not the raw settings: going from 60 to 75 fps gives 60 both times
// and needs no restart.
bool recording_needs_restart(const Settings& old_settings, const Settings& new_settings) {
    return recording_output_height(old_settings.resolution) != recording_output_height(new_settings.resolution) ||
           recording_fps(old_settings.fps) != recording_fps(new_settings.fps);
}

core::RecorderConfig recording_config(const Settings& settings, const core::CaptureTarget& target) {
    core::RecorderConfig config;
    config.target = target;
    config.call_apps.assign(std::begin(k_call_apps), std::end(k_call_apps));
    config.output_height = recording_output_height(settings.resolution);
    config.replay_length = recording_replay_length(settings.clip_seconds);
    config.fps = recording_fps(settings.fps);
    config.bitrate = 30'000'000;
    config.capture_cursor = true;
    config.capture_system_audio = true;
    config.capture_microphone = true;
    return config;
}

std::string capture_target_text(const core::CaptureTarget& target) {
    if (target.kind == core::CaptureTarget::Kind::Desktop) return "Desktop";
    return "Window(" + std::to_string(static_cast<std::int32_t>(target.window)) + ")";
}

// 1 and 1024 bytes give 1, 1025 gives 2. Adding the remainder separately avoids the overflow that
// rounding up before the division could cause.
std::uint64_t file_size_kib(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return 0;
    return size / 1024 + (size % 1024 != 0 ? 1 : 0);
}

bool x11_window_exists(std::uint32_t window) {
    // One connection per thread: the lifecycle asks every second while a game runs.
    thread_local std::unique_ptr<xcb_connection_t, XcbDisconnect> connection;
    // The second attempt is for a connection that broke during the question: it reconnects and
    // asks again. If the server cannot be reached, the window counts as gone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connection || xcb_connection_has_error(connection.get())) {
            connection.reset(xcb_connect(nullptr, nullptr));
            // xcb_connect returns an object even when it fails, so the error has to be asked for,
            // and the failed connection still has to be disconnected.
            if (xcb_connection_has_error(connection.get())) {
                connection.reset();
                return false;
            }
        }
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_get_window_attributes_reply(connection.get(),
                                                      xcb_get_window_attributes(connection.get(), window), &error);
        const bool exists = reply != nullptr;
        std::free(reply);
        std::free(error);
        // No reply on a working connection means the server refused the id, which is a real "no".
        if (exists || !xcb_connection_has_error(connection.get())) return exists;
    }
    return false;
}

}  // namespace galvony
