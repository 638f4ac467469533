#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "files.h"
#include "galvony/platform/error.h"
#include "recording.h"
#include "settings.h"

namespace galvony::core {
// Kept out of this header: the clip writer's headers must not meet Qt's keywords in the UI code.
struct SavedClip;
}  // namespace galvony::core

namespace galvony {

// The steps of a save that later subsystems fill in. An empty hook does nothing.
struct SaveHooks {
    // Who was talking during the clip, stored in the clip (runs under the save lock). A failure is
    // written to standard error and the clip still counts as saved.
    std::function<Result<void>(const std::filesystem::path& clip, const core::SavedClip& saved)> store_who_was_talking;
    // The copy into Discord's clip folder, when the user wants it (runs under the save lock); it
    // reports its own failures.
    std::function<void(const std::filesystem::path& clip, const std::optional<std::string>& title,
                       const core::SavedClip& saved)>
        add_to_discord;
    // The automatic upload after a save; it must not make the save wait.
    std::function<void(const std::filesystem::path& clip, const std::optional<std::string>& title,
                       const Placement& overlay)>
        start_auto_upload;
};

// Serialises saves from choosing the file name to the end of the Discord copy, so a second press
// waits for the first and two saves never pick one name.
class SaveLock {
public:
    // A save from its press on: quitting waits for it even before it takes the lock. The save holds
    // the answer until its thread is done.
    std::shared_ptr<void> begin();
    // False once the program is quitting: the caller must not start writing.
    bool lock();
    void unlock();
    // At exit, after recording_stop: waits up to `timeout` for the saves that have begun and keeps
    // any later save from starting. False when a save still ran at the time-out.
    bool wait_for_exit(std::chrono::milliseconds timeout);

private:
    void end();

    std::timed_mutex mutex_;
    bool exiting_ = false;  // guarded by mutex_
    std::mutex begun_mutex_;
    std::condition_variable all_ended_;
    int begun_ = 0;  // guarded by begun_mutex_
};

// The process-wide lock.
SaveLock& save_lock();

// Everything a save needs besides the recorder, with the program's defaults.
struct SaveFlow {
    SaveHooks hooks;
    // Where the results go. The program's callbacks post them to the UI thread; they must not block.
    std::function<void()> no_game_detected;
    std::function<void(const Result<std::filesystem::path>& result)> clip_saved;

    std::function<std::optional<DetectedGame>(ProcessCache&)> detect = [](ProcessCache& cache) {
        return detect_game(cache);
    };
    std::function<std::optional<std::string>(RobloxTracker&)> roblox = [](RobloxTracker& tracker) {
        return roblox_game(tracker);
    };
    std::function<Result<std::filesystem::path>(std::optional<std::string_view> title)> save_path =
        [](std::optional<std::string_view> title) { return clip_save_path(title); };
    // recorder_save_clip when empty.
    std::function<Result<core::SavedClip>(const core::Recorder&, const std::filesystem::path&)> write_clip;
    std::function<Settings()> settings = [] { return load_settings(); };
    std::function<void()> play_chime;  // chime_play when empty
    // Starts the save's own thread; an error when the system refuses one.
    std::function<Result<void>(std::function<void()> body)> start_thread;
    std::function<void(std::string_view line)> log;  // standard error when empty
    SaveLock* lock = &save_lock();
};

// On the hotkey, on the UI thread: starts a save of the running recorder on a thread of its own,
// or reports that no game is detected when nothing is captured. Never blocks.
void save_clip_trigger(const RecordingControl& control, const SaveFlow& flow);

// The body of the save thread; reports through flow.clip_saved.
void save_clip_thread(std::shared_ptr<core::Recorder> recorder, const std::shared_ptr<TitleSlot>& title_slot,
                      const SaveFlow& flow);

// The clip's title: the followed game's, else the game detected now ("Roblox - <experience>" for
// Roblox when the experience is known); none without a game.
std::optional<std::string> save_clip_title(const TitleSlot& title_slot, const SaveFlow& flow);

// What the program entry calls after recording_stop: the process-wide lock's wait_for_exit, 30 s.
bool save_lock_wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace galvony
