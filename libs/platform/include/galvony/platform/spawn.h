#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "galvony/platform/error.h"

namespace galvony {

// Starts argv[0] (looked up in PATH) with exactly these arguments, never through a shell, and
// returns without waiting. The child gets its own session, default signal handling and /dev/null as
// input; a background waiter reaps it when it ends, so it never lingers as a zombie.
Result<pid_t> launch_detached(const std::vector<std::string>& argv);

}  // namespace galvony
