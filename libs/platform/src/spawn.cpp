#include "galvony/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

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

}  // namespace

Result<pid_t> launch_detached(const std::vector<std::string>& argv) {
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
    reap_in_background(pid);
    return pid;
}

}  // namespace galvony
