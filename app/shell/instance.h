#pragma once

#include <chrono>
#include <filesystem>

#include "galvony/platform/instance.h"
#include "ui_thread.h"

namespace galvony {

// Asks the running copy of this user to quit and waits for it to go: true when no copy runs (any
// more), false when one still runs at the time-out. Looks every 100 ms. `runtime_dir` stands in for
// $XDG_RUNTIME_DIR in tests.
bool quit_running_instance(std::chrono::milliseconds timeout, const std::filesystem::path& runtime_dir = {});

// Becomes this user's running copy, or asks the copy that runs to show its window: empty when it does.
// A copy on its way out shows nothing: the start waits for it to go, and then runs in its place.
Result<std::unique_ptr<InstanceGuard>> instance_claim_or_show(const std::filesystem::path& folder);

// Thread body: hands each "show" request of another copy to the UI thread as
// show_window_continuation, answering it once the window is up, and each "quit" as
// quit_continuation, until the listener fails or is stopped. A request that arrives when no UI event
// loop takes work is dropped, and a show is then answered that the copy quits.
void instance_event_waiter(WeakWindow window, InstanceGuard& guard);

}  // namespace galvony
