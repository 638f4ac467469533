#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "galvony/platform/error.h"

namespace galvony {

// Starts argv[0] (looked up in PATH) with exactly these arguments, never through a shell, and
// returns without waiting. The child gets its own session, default signal handling and /dev/null as
// input; a background waiter reaps it when it ends, so it never lingers as a zombie.
Result<pid_t> launch_detached(const std::vector<std::string>& argv);

// Starts argv[0] as launch_detached does, then watches it for `watch`: a program that cannot run
// (a missing library, a crash at start) ends within moments, and that is reported as an error with
// its exit status. Otherwise answers its id and leaves it running.
Result<pid_t> launch_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch);

}  // namespace galvony
