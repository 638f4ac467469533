#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "galvony/core/recorder.h"
#include "galvony/platform/error.h"
#include "game.h"
#include "roblox.h"
#include "settings.h"

namespace galvony {

// What the status line says about recording.
struct RecordingStatus {
    enum class Kind : std::uint8_t { Recording = 0, Waiting = 1, NotRecording = 2 };
    Kind kind = Kind::Waiting;
    // The label while recording, the reason while not recording; unused while waiting.
    std::string text;

    static RecordingStatus recording(std::string label) { return {Kind::Recording, std::move(label)}; }
    static RecordingStatus waiting() { return {Kind::Waiting, {}}; }
    static RecordingStatus not_recording(std::string reason) { return {Kind::NotRecording, std::move(reason)}; }

    // Two waiting statuses are equal whatever their text.
    bool operator==(const RecordingStatus& other) const {
        return kind == other.kind && (kind == Kind::Waiting || text == other.text);
    }
};

// Runs on the thread that publishes (the caller of recording_start once, then "galvony-lifecycle");
// it must not block: the program's callback posts the status to the UI thread.
using RecordingStatusCallback = std::function<void(const RecordingStatus&)>;

// A message of the control channel.
struct RecordingOptions {
    enum class Kind : std::uint8_t { Apply, Stop };
    Kind kind = Kind::Stop;
    Settings settings;  // Apply only

    static RecordingOptions apply(Settings settings) { return {Kind::Apply, std::move(settings)}; }
    static RecordingOptions stop() { return {Kind::Stop, {}}; }
};

// The running engine, shared by reference count: whoever holds a copy keeps it alive.
class RecorderSlot {
public:
    std::shared_ptr<core::Recorder> get() const;
    // Stores the recorder and returns the one it replaces.
    std::shared_ptr<core::Recorder> exchange(std::shared_ptr<core::Recorder> recorder);
    // Runs `work` with the held recorder (when there is one) under the slot's mutex.
    void with(const std::function<void(core::Recorder&)>& work);

private:
    mutable std::mutex mutex_;  // guards recorder_
    std::shared_ptr<core::Recorder> recorder_;
};

// The title a clip saved now is named under; empty when no game is followed.
class TitleSlot {
public:
    std::optional<std::string> get() const;
    void set(std::optional<std::string> title);

private:
    mutable std::mutex mutex_;  // guards title_
    std::optional<std::string> title_;
};

// What the lifecycle thread shares with the save threads; each slot has its own mutex and no two
// are ever held together.
struct RecordingShared {
    std::shared_ptr<RecorderSlot> recorder_slot = std::make_shared<RecorderSlot>();
    std::shared_ptr<TitleSlot> title_slot = std::make_shared<TitleSlot>();
};

// Unbounded, ordered, one receiver; the receiver tells a time-out from the loss of its senders.
class ControlChannel {
public:
    enum class Received : std::uint8_t { Message, Timeout, Closed };

    // False once the receiver has gone.
    bool send(RecordingOptions message);
    // The last sender is gone: a waiting receive answers Closed once the queue is empty.
    void close_sending();
    void close_receiving();
    // Waits for a message; without a limit when `timeout` is absent.
    Received receive(RecordingOptions& message, std::optional<std::chrono::milliseconds> timeout);

private:
    std::mutex mutex_;  // guards queue_, sending_open_, receiving_open_
    std::condition_variable changed_;
    std::deque<RecordingOptions> queue_;
    bool sending_open_ = true;
    bool receiving_open_ = true;
};

// The outside parts the lifecycle talks to, each with the program's own default; tests pass their own.
struct LifecycleEnv {
    std::function<Result<std::shared_ptr<core::Recorder>>(const core::RecorderConfig&)> start_recorder =
        [](const core::RecorderConfig& config) { return core::recorder_start(config); };
    std::function<std::optional<DetectedGame>(ProcessCache&)> detect = [](ProcessCache& cache) {
        return detect_game(cache);
    };
    std::function<std::optional<std::string>(RobloxTracker&)> roblox = [](RobloxTracker& tracker) {
        return roblox_game(tracker);
    };
    // Whether a top-level window still exists. Default: asks the X server.
    std::function<bool(std::uint32_t)> window_exists;
    // A game was found: fill the Discord application-id cache for it and let the list of games go.
    std::function<void(std::string_view name)> game_found = [](std::string_view name) {
        discord_app_id_for_title(name);
        game_list().release();
    };
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::string_view line)> log;  // standard error when empty

    std::chrono::milliseconds pass_wait{1000};
    std::chrono::milliseconds desktop_retry{30'000};
    // How long capture_stop waits for a save to let go of the recorder, and how often it looks.
    std::chrono::milliseconds release_wait{30'000};
    std::chrono::milliseconds release_poll{50};
};

// The handle through which the rest of the program talks to recording. The program keeps it in one
// shared holder for the hotkey and the settings handlers; dropping it stops recording.
class RecordingControl {
public:
    RecordingControl(std::shared_ptr<ControlChannel> channel, RecordingShared shared, std::thread thread);
    ~RecordingControl();
    RecordingControl(const RecordingControl&) = delete;
    RecordingControl& operator=(const RecordingControl&) = delete;

    // False when the lifecycle thread has already ended.
    bool send(RecordingOptions message) { return channel_->send(std::move(message)); }
    const RecordingShared& shared() const { return shared_; }

private:
    friend void recording_stop(RecordingControl& control);

    std::shared_ptr<ControlChannel> channel_;
    RecordingShared shared_;
    std::mutex thread_mutex_;  // guards thread_
    std::optional<std::thread> thread_;
};

// Starts recording under the settings: at once on the desktop in the desktop-always mode (its
// failure is returned and nothing is left running), then the thread "galvony-lifecycle".
Result<std::unique_ptr<RecordingControl>> recording_start(const Settings& settings, RecordingStatusCallback on_status,
                                                          LifecycleEnv env = {});

// Stops the lifecycle thread and waits for it; it stops the engine first, waiting up to 30 s for a
// save that still holds it.
void recording_stop(RecordingControl& control);

// The running recorder, or nothing while nothing is captured.
std::shared_ptr<core::Recorder> recorder_handle_get(const RecordingControl& control);

// Engine values of the settings.
std::uint32_t recording_fps(std::uint32_t fps);
std::chrono::seconds recording_replay_length(std::uint32_t clip_seconds);
std::optional<std::uint32_t> recording_output_height(std::uint32_t resolution);
// Only a changed picture (output size or frame rate) needs capture to start again.
bool recording_needs_restart(const Settings& old_settings, const Settings& new_settings);
core::RecorderConfig recording_config(const Settings& settings, const core::CaptureTarget& target);

// The game is Roblox: its name is "roblox" in any ASCII case.
bool is_roblox_name(std::string_view name);

// "Desktop" or "Window(<handle as signed decimal>)".
std::string capture_target_text(const core::CaptureTarget& target);

// The voice-chat applications whose sound is the call track.
inline constexpr std::string_view k_call_apps[] = {"Discord", "DiscordCanary", "DiscordPTB"};

// The size of a file in KiB, rounded up; 0 when its size could not be read.
std::uint64_t file_size_kib(const std::filesystem::path& path);

// Whether the top-level window exists, asked on a connection of the calling thread's own.
bool x11_window_exists(std::uint32_t window);

}  // namespace galvony
