#include "galvony/platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "galvony/platform/unique_fd.h"

extern char** environ;

namespace galvony {
namespace {

struct SpawnActions {
    posix_spawn_file_actions_t value;
    SpawnActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until we exit, which harms nobody else.
    }
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) {
        return ErrorReport("no program to start");
    }
    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);

    // The child outlives us (a file manager, a browser): it must not inherit our blocked or ignored
    // signals, nor die with our process group when the terminal closes.
    SpawnAttributes attributes;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes.value, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes.value, &signals);
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    int failure = posix_spawnp(&pid, args[0], &actions.value, &attributes.value, args.data(), environ);
    if (failure != 0) {
        return ErrorReport::from_errno(failure).context("cannot start " + argv.front());
    }
    return pid;
}

ErrorReport ended_early(int status) {
    if (WIFSIGNALED(status)) return ErrorReport("it was ended at once by signal " + std::to_string(WTERMSIG(status)));
    return ErrorReport("it ended at once with exit status " + std::to_string(WEXITSTATUS(status)));
}

// The child's status once it ended within `watch`; none while it still runs. Only this thread waits
// for it until the reaper takes over, so the id cannot be reused under us.
std::optional<int> status_if_ended(pid_t pid, std::chrono::milliseconds watch) {
    const auto deadline = std::chrono::steady_clock::now() + watch;
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        pid_t ended = -1;
        do {
            ended = waitpid(pid, &status, WNOHANG);
        } while (ended < 0 && errno == EINTR);
        if (ended == pid) return status;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (ended < 0 || left.count() <= 0) break;
        if (pidfd.valid()) {
            pollfd fd{pidfd.get(), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
        }
    }
    return std::nullopt;
}

}  // namespace

Result<pid_t> launch_detached(const std::vector<std::string>& argv) {
    auto pid = spawn_detached(argv);
    if (pid) reap_in_background(*pid);
    return pid;
}

Result<pid_t> launch_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
    auto pid = spawn_detached(argv);
    if (!pid) return pid;
    if (auto status = status_if_ended(*pid, watch)) return ended_early(*status);
    reap_in_background(*pid);
    return pid;
}

}  // namespace galvony
