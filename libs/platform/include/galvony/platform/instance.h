#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "galvony/platform/error.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {

// One running copy per user. The running copy holds an open-file-description lock on
// "instance.lock" in a private per-user folder for its whole life (the kernel drops it when the
// process dies, so a crashed copy never blocks the next start) and listens on "instance.sock" in
// the same folder for one-byte requests from other copies of the same user, answering a show with
// one byte once it is carried out, or that it quits.

enum class InstanceRequest : char { Show = 's', Quit = 'q' };

// What became of a request sent to the running copy.
enum class InstanceDelivery {
    Taken,       // the copy took it; a show is answered once the window is up
    Quitting,    // the copy is on its way out and takes no more requests: a new start waits for it to go
    Unanswered,  // a copy runs but did not take it in time (stuck in its start-up error box, say)
    NotRunning,  // no copy runs
};

// The connection of a request taken by the running copy, for its answer to a show. One let go
// without an answer says the copy is quitting: the request will not be carried out.
class InstanceReply {
public:
    explicit InstanceReply(UniqueFd peer) : peer_(std::move(peer)) {}
    ~InstanceReply();
    InstanceReply(InstanceReply&&) = default;
    InstanceReply& operator=(InstanceReply&&) = delete;
    InstanceReply(const InstanceReply&) = delete;
    InstanceReply& operator=(const InstanceReply&) = delete;

    // The request was carried out.
    void done();

private:
    UniqueFd peer_;
};

// $XDG_RUNTIME_DIR/galvony, else /tmp/galvony-<uid>; created 0700 and checked to be our own
// directory (not a symlink, not group- or world-accessible) before anything in it is trusted.
Result<std::filesystem::path> instance_folder(const std::filesystem::path& runtime_dir = {});

class InstanceGuard;

struct InstanceClaim {
    std::unique_ptr<InstanceGuard> guard;  // empty when another copy already runs
};

// Takes the per-user lock; when another copy holds it, the claim comes back empty.
Result<InstanceClaim> instance_claim(const std::filesystem::path& folder);

// Owned by the running copy: the lock and the listening socket.
class InstanceGuard {
public:
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Blocks, handing each request of a peer with our uid to `handler` with the connection to answer
    // it on; returns when the listener fails or `stop_listening` is called. Requests from other users
    // are dropped unread. Once it returns, the copy listens no more: a request sent then finds it
    // quitting, as does one that was waiting to be taken.
    void listen(const std::function<void(InstanceRequest, InstanceReply)>& handler);
    void stop_listening();

private:
    friend Result<InstanceClaim> instance_claim(const std::filesystem::path& folder);
    InstanceGuard(int lock_fd, int listen_fd, int wake_read, int wake_write);

    UniqueFd lock_fd_;
    UniqueFd listen_fd_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
};

// True while some process holds the instance lock in `folder`.
bool instance_running(const std::filesystem::path& folder);

// Sends one request to the running copy. A show waits for the copy's answer. Gives up after a couple
// of seconds whatever the copy is doing (a copy that has just taken the lock may not be listening
// yet): one that never accepts (stuck in its start-up error box) does not hold the caller.
InstanceDelivery instance_send(const std::filesystem::path& folder, InstanceRequest request);

// Waits until no copy holds the lock in `folder`, or the time-out passed; true when none does.
bool instance_wait_gone(const std::filesystem::path& folder, std::chrono::milliseconds timeout);

// Waits until the process has ended or the time-out passed; every failure simply returns.
void wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Another process's end, watched from the moment this is made: while it runs, its id cannot go to
// another process unnoticed (on kernels without pidfd_open the id is polled, and can).
class ProcessExitWatch {
public:
    explicit ProcessExitWatch(std::uint32_t pid);

    // True once the process has ended (or never was); waits at most `timeout` for that.
    bool ended(std::chrono::milliseconds timeout);

private:
    std::uint32_t pid_;
    UniqueFd pidfd_;
    bool ended_ = false;
};

}  // namespace galvony
