#pragma once

// Deleting the clips that failed uploads left on the service. The failure is shown first; the
// deletion, which a slow service may hold for minutes, follows on a thread of its own, so it holds
// neither the dialog nor a new upload.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "galvony/medal/client.h"

namespace galvony {

// A clip that a failed upload made on the service and could not finish, with the client whose
// session made it.
struct UnfinishedUpload {
    medal::MedalClient client;
    std::string content_id;
};

// How long a closing program waits for deletions under way before it stops them.
inline constexpr std::chrono::milliseconds k_cleanup_grace_at_exit{2000};

class ServiceCleanups {
public:
    ServiceCleanups() = default;
    // Stops what still runs and joins it.
    ~ServiceCleanups();
    ServiceCleanups(const ServiceCleanups&) = delete;
    ServiceCleanups& operator=(const ServiceCleanups&) = delete;

    // Deletes the clip on a thread of its own: one DELETE, retried as any retryable request, its
    // outcome dropped. Nothing happens once `finish` has begun, or when the system gives no thread.
    void start(UnfinishedUpload upload);

    // The program is closing: waits up to `grace` for the deletions under way, then stops the rest
    // (each hears it within about a tenth of a second) and joins every thread. Later starts do nothing.
    void finish(std::chrono::milliseconds grace = k_cleanup_grace_at_exit);

    // Deletions under way.
    std::size_t running() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done;  // under mutex_
    };
    void join_finished();

    mutable std::mutex mutex_;  // guards workers_, finishing_ and every Worker::done
    std::condition_variable ended_;
    std::vector<Worker> workers_;
    bool finishing_ = false;
    std::atomic<bool> stop_{false};
};

// The program's own, finished at shutdown.
ServiceCleanups& service_cleanups();

}  // namespace galvony
