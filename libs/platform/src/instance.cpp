#include "galvony/platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "galvony/platform/file_lock.h"
#include "galvony/platform/one_line.h"
#include "wait_readable.h"

namespace galvony {
namespace fs = std::filesystem;

namespace {

constexpr const char* k_lock_name = "instance.lock";
constexpr const char* k_socket_name = "instance.sock";
// How long another start tries to reach the running copy, how often it asks again meanwhile, and how
// long it waits for the answer to a show, which the copy gives once its window is up.
constexpr auto k_send_patience = std::chrono::seconds(1);
constexpr auto k_send_retry = std::chrono::milliseconds(50);
constexpr auto k_answer_patience = std::chrono::seconds(2);
constexpr char k_done = 'k';
constexpr char k_quitting = 'q';

Result<sockaddr_un> socket_address(const fs::path& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / k_socket_name).string();
    if (path.size() >= sizeof address.sun_path) {
        return ErrorReport("instance socket path is too long: " + one_line(path));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

Result<fs::path> instance_folder(const fs::path& runtime_dir) {
    fs::path folder;
    if (!runtime_dir.empty()) {
        folder = runtime_dir / "galvony";
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        folder = fs::path(runtime) / "galvony";
    } else {
        folder = "/tmp/galvony-" + std::to_string(getuid());
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return ErrorReport::from_errno(errno).context("cannot create " + shown_path(folder));
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        return ErrorReport::from_errno(errno).context("cannot inspect " + shown_path(folder));
    }
    // Someone else's folder or a planted symlink must never carry our lock or socket.
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
        return ErrorReport(shown_path(folder) + " is not a private folder of this user");
    }
    return folder;
}

Result<InstanceClaim> instance_claim(const fs::path& folder) {
    const fs::path lock_path = folder / k_lock_name;
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return ErrorReport::from_errno(errno).context("cannot open " + shown_path(lock_path));
    }
    if (!lock_whole_file(lock_fd)) {
        const int error = errno;
        close(lock_fd);
        if (error == EAGAIN || error == EACCES) {
            return InstanceClaim{};
        }
        return ErrorReport::from_errno(error).context("cannot lock " + shown_path(lock_path));
    }

    auto address = socket_address(folder);
    if (!address) {
        close(lock_fd);
        return address.error();
    }
    // A socket file left by a crashed copy is ours to replace: we hold the lock.
    unlink(address->sun_path);
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        listen(listen_fd, 8) != 0) {
        ErrorReport error = ErrorReport::from_errno(errno).context("cannot listen on " + one_line(address->sun_path));
        if (listen_fd >= 0) {
            close(listen_fd);
        }
        close(lock_fd);
        return error;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        ErrorReport error = ErrorReport::from_errno(errno);
        close(listen_fd);
        close(lock_fd);
        return error;
    }
    return InstanceClaim{std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, listen_fd, wake[0], wake[1]))};
}

InstanceReply::~InstanceReply() {
    if (peer_.valid()) {
        [[maybe_unused]] ssize_t ignored = send(peer_.get(), &k_quitting, 1, MSG_NOSIGNAL);
    }
}

void InstanceReply::done() {
    if (peer_.valid()) {
        [[maybe_unused]] ssize_t ignored = send(peer_.get(), &k_done, 1, MSG_NOSIGNAL);
        peer_ = UniqueFd();
    }
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, int wake_read, int wake_write)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write) {}

// The lock goes last, with the guard: a new copy starts only once this one has let go of everything else.
InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::stop_listening() {
    const char byte = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_write_.get(), &byte, 1);
}

void InstanceGuard::listen(const std::function<void(InstanceRequest, InstanceReply)>& handler) {
    // A copy that listens no more refuses every connection, and drops those it had not taken yet: their
    // senders learn at once that it is on its way out.
    struct Closing {
        UniqueFd& listener;
        ~Closing() { listener = UniqueFd(); }
    } closing{listen_fd_};
    while (listen_fd_.valid()) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents) {
            return;
        }
        UniqueFd peer(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
                continue;
            }
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        char byte = 0;
        const bool ours =
            getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == getuid();
        // A peer that connects and never writes must not hold the listener.
        pollfd readable{peer.get(), POLLIN, 0};
        const bool got = ours && poll(&readable, 1, 1000) == 1 && read(peer.get(), &byte, 1) == 1;
        if (got &&
            (byte == static_cast<char>(InstanceRequest::Show) || byte == static_cast<char>(InstanceRequest::Quit))) {
            handler(static_cast<InstanceRequest>(byte), InstanceReply(std::move(peer)));
        }
    }
}

bool instance_running(const fs::path& folder) {
    int fd = open((folder / k_lock_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool held = whole_file_locked(fd);
    close(fd);
    return held;
}

namespace {

// What the copy answered a show on `fd`, by `deadline`.
InstanceDelivery await_answer(int fd, std::chrono::steady_clock::time_point deadline) {
    if (!wait_readable(fd, deadline)) {
        return InstanceDelivery::Unanswered;
    }
    char answer = 0;
    for (;;) {
        const ssize_t got = recv(fd, &answer, 1, 0);
        if (got == 1) {
            return answer == k_done ? InstanceDelivery::Taken : InstanceDelivery::Quitting;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Closed unanswered: the copy stopped listening before it got to the request, or ended.
        return InstanceDelivery::Quitting;
    }
}

}  // namespace

InstanceDelivery instance_send(const fs::path& folder, InstanceRequest request) {
    auto address = socket_address(folder);
    if (!address) {
        return InstanceDelivery::NotRunning;
    }
    // The copy may be stuck (its start failed and its error box waits for the user) with nothing
    // accepting: a full backlog or a full buffer must not hold this start as well.
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + k_send_patience;
    bool refused = false;
    for (;;) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            return InstanceDelivery::Unanswered;
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            // A connection not accepted yet keeps the byte until the copy gets to it.
            const char byte = static_cast<char>(request);
            for (;;) {
                if (send(fd.get(), &byte, 1, MSG_NOSIGNAL) == 1) {
                    break;
                }
                if (errno == EPIPE || errno == ECONNRESET) {
                    return InstanceDelivery::Quitting;
                }
                if ((errno != EAGAIN && errno != EINTR) || !wait_writable(fd.get(), deadline)) {
                    return InstanceDelivery::Unanswered;
                }
            }
            if (request != InstanceRequest::Show) {
                return InstanceDelivery::Taken;
            }
            return await_answer(fd.get(), begun + k_answer_patience);
        }
        // Nobody listens on the socket (ECONNREFUSED, or ENOENT while a new copy sets it up); or its
        // backlog is full (EAGAIN).
        refused = errno != EAGAIN;
        if (!instance_running(folder)) {
            return InstanceDelivery::NotRunning;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            // A copy that has just taken the lock listens within moments; one that listens no more is quitting.
            return refused ? InstanceDelivery::Quitting : InstanceDelivery::Unanswered;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, k_send_retry));
    }
}

bool instance_wait_gone(const fs::path& folder, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (instance_running(folder)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(k_send_retry);
    }
    return true;
}

void wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
    ProcessExitWatch(pid).ended(timeout);
}

ProcessExitWatch::ProcessExitWatch(std::uint32_t pid) : pid_(pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        ended_ = true;
        return;
    }
    pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd_.valid() && errno == ESRCH) {
        ended_ = true;
    }
}

bool ProcessExitWatch::ended(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!ended_ && pidfd_.valid()) {
        ended_ = wait_readable(pidfd_.get(), deadline);
        return ended_;
    }
    // Kernels without pidfd_open: poll for existence.
    while (!ended_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (kill(static_cast<pid_t>(pid_), 0) != 0 && errno != EPERM) {
            ended_ = true;
        } else if (left.count() <= 0) {
            break;
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
    }
    return ended_;
}

}  // namespace galvony
