#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "galvony/platform/error.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {

// Starts argv[0] (looked up in PATH) with exactly these arguments, never through a shell, and
// returns without waiting. The child gets its own session, default signal handling, /dev/null as
// input and none of our other descriptors beyond output and errors; a background waiter reaps it
// when it ends, so it never lingers as a zombie.
Result<pid_t> launch_detached(const std::vector<std::string>& argv);

// A program started as launch_detached starts one, which this process keeps waiting for itself:
// its id stays its own until the handle has seen it end. Let go of while the program still runs,
// the handle hands it to a background waiter.
class ChildProcess {
public:
    // `descriptor_3`, when given, becomes the child's descriptor 3.
    static Result<ChildProcess> start(const std::vector<std::string>& argv, int descriptor_3 = -1);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Its wait status once it has ended within `timeout`; none while it runs on.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Stops it where it is (SIGSTOP): true once it stands still, false when it ended first.
    bool pause();
    void resume();
    // Ends it (SIGKILL) and waits for that.
    void kill();

private:
    explicit ChildProcess(pid_t pid);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<int> status_;
};

}  // namespace galvony
