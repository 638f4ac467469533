#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "galvony/platform/error.h"

// The hand-over from the running copy to the new program file an update put in its place. The new
// program may fail anywhere in its start, also after the old copy has ended, so the old program,
// which is known to run here, stays to watch it: the running copy starts its own program image as
// the watcher, and the watcher starts the new program file with "--after" and the old copy's id.
//
// The new copy proves it is up by removing "<program>.old" once its settings are loaded, its window
// or tray icon made and recording started. A new copy that leaves because another copy still runs
// (its wait for the old one ran out) has not failed: once no other copy runs, it is started again.
// Otherwise, until it is up, whatever ends it (an exit, a crash, the time for its start running
// out) puts the old program back:
// - within the start watch the old copy still runs: it is told why on the watcher's pipe, keeps
//   running and shows it;
// - later the watcher puts the old program back, leaves why in "<program>.undone" and, once no other
//   copy runs, starts the old program, which shows it.
namespace galvony {

// The switch that makes the program the watcher: "--watch-update <program file> <old copy's id>",
// with the pipe to the old copy as descriptor 3.
inline constexpr const char* k_watch_update_switch = "--watch-update";

struct UpdateWatchTimes {
    // A new copy that ends within this cannot run here; one that runs on waits for the old copy.
    std::chrono::milliseconds start_watch = std::chrono::seconds(5);
    // As long as the new copy waits for the old one to end.
    std::chrono::milliseconds old_copy_wait = std::chrono::seconds(30);
    // From the old copy's end (or a new start of the new copy) until the new copy must be up.
    std::chrono::milliseconds up_within = std::chrono::seconds(60);
};

// The running copy's side, once the new program file is in place: starts `watcher` for it and
// answers when the new copy has run past its start watch, for this copy to quit. When the new copy
// ends within it (or nothing could be started) the old program is back in place and the error says
// why, "the update was undone" first.
Result<void> update_hand_over(const std::filesystem::path& watcher, const std::filesystem::path& target,
                              std::uint32_t old_pid);

// The watcher's process. None when the arguments do not make the program the watcher; else its
// exit code.
std::optional<int> update_watch_main(const std::vector<std::string>& args, const UpdateWatchTimes& times = {});

// Undoes put_new_version: the old program goes back under the program's name in one rename.
Result<void> put_old_version_back(const std::filesystem::path& target);

// What the user is told of a new version that could not start here: "the update was undone" and
// why, or, when the old program could not be put back, why not.
ErrorReport update_undone(ErrorReport why, const Result<void>& put_back);

// Why the last update was undone, as the watcher left it beside the program; removed as it is read.
std::optional<std::string> take_update_undone_note(const std::filesystem::path& target);

}  // namespace galvony
