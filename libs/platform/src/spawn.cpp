/*
 * Starts programs in sessions of their own and collects them when they end. launch_detached leaves
 * that to a background thread, while ChildProcess keeps the child so that it can be waited for,
 * paused, resumed or killed. status_ is filled once waitpid has reported the child's end; from
 * then on the kernel may reuse the pid, so the methods check status_ before they signal or wait. A
 * ChildProcess destroyed earlier hands its pid to the background thread.
 */
#include "galvony/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "galvony/platform/one_line.h"
#include "wait_readable.h"

extern char** environ;

namespace galvony {
namespace {

// Copying is deleted because a second destroy of the same actions would release their memory
// twice.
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

// A waitpid that no signal interrupts: the ended child's id, 0 while it runs, or -1.
pid_t wait_no_eintr(pid_t pid, int& status, int options) {
    pid_t result = -1;
    do {
        result = waitpid(pid, &status, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The thread blocks in waitpid and captures only the pid, so it depends on nothing the caller
// owns.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            wait_no_eintr(pid, status, 0);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until we exit, which harms nobody else.
    }
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, int descriptor_3) {
    if (argv.empty() || argv.front().empty()) {
        return ErrorReport("no program to start");
    }
    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they were added: the copy to 3 is made first, and the closing
    // then starts at 4 to spare it.
    if (descriptor_3 >= 0) posix_spawn_file_actions_adddup2(&actions.value, descriptor_3, 3);
    // A descriptor someone left inheritable (a socket of the X or sound server) would keep that
    // connection open for as long as the child lives.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, descriptor_3 >= 0 ? 4 : 3);

    // The child outlives us (a file manager, a browser): it must not inherit our blocked or ignored
    // signals, nor die with our process group when the terminal closes.
    SpawnAttributes attributes;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes.value, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes.value, &signals);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        // The pointers borrow from `argv`, which outlives the call. The closing null entry is what
        // the extra reserved slot is for.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno.
    int failure = posix_spawnp(&pid, args[0], &actions.value, &attributes.value, args.data(), environ);
    if (failure != 0) {
        return ErrorReport::from_errno(failure).context("cannot start " + one_line(argv.front()));
    }
    return pid;
}

}  // namespace

Result<pid_t> launch_detached(const std::vector<std::string>& argv) {
    auto pid = spawn_detached(argv, -1);
    if (pid) reap_in_background(*pid);
    return pid;
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, int descriptor_3) {
    auto pid = spawn_detached(argv, descriptor_3);
    if (!pid) return std::move(pid.error());
    return ChildProcess(*pid);
}

// Where the kernel has no pidfd_open the descriptor is -1, and wait_for sleeps between checks
// instead.
ChildProcess::ChildProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

// The source is left with pid -1, so its destructor reaps nothing and its methods do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(other.status_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) reap_in_background(pid_);
}

// Gives the raw wait status, or nothing when time runs out or waitpid fails. The child is checked
// before the deadline, so a zero timeout still makes one check.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = wait_no_eintr(pid_, status, WNOHANG);
        if (ended == pid_) {
            status_ = status;
            return status_;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (ended < 0 || left.count() <= 0) return std::nullopt;
        if (pidfd_.valid()) {
            // A pidfd becomes readable when its process ends; the next round then collects the
            // status.
            wait_readable(pidfd_.get(), deadline);
        } else {
            // With 120 ms left this sleeps 50, 50 and then at most 20 ms.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
        }
    }
}

bool ChildProcess::pause() {
    if (status_ || pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    // Blocks until the child has really stopped or ended. If it ended, this call has consumed its
    // status, so it is stored below: a later waitpid could not get it again.
    if (wait_no_eintr(pid_, status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    status_ = status;
    return false;
}

void ChildProcess::resume() {
    if (!status_ && pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGKILL ends a paused child too. Blocks until the child is reaped.
void ChildProcess::kill() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (wait_no_eintr(pid_, status, 0) == pid_) status_ = status;
}

}  // namespace galvony
