#include "service_cleanups.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "galvony/medal/content.h"
#include "galvony/platform/thread_name.h"
#include "medal_threads.h"

namespace galvony {

ServiceCleanups::~ServiceCleanups() { finish(std::chrono::milliseconds(0)); }

void ServiceCleanups::start(UnfinishedUpload upload) {
    join_finished();
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    auto done = std::make_shared<bool>(false);
    try {
        std::thread thread([this, upload = std::move(upload), done]() mutable {
            set_current_thread_name(k_medal_thread);
            {
                // The client goes with the deletion, before the thread counts as done.
                UnfinishedUpload owned = std::move(upload);
                (void)medal::medal_delete_content(owned.client, owned.content_id, &stop_);
            }
            std::lock_guard hold(mutex_);
            *done = true;
            ended_.notify_all();
        });
        workers_.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
        // No thread: the clip stays on the service, as after any failed deletion.
    }
}

void ServiceCleanups::finish(std::chrono::milliseconds grace) {
    std::vector<Worker> workers;
    {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        ended_.wait_for(lock, grace, [this] {
            return std::all_of(workers_.begin(), workers_.end(), [](const Worker& worker) { return *worker.done; });
        });
        workers = std::move(workers_);
        workers_.clear();
    }
    stop_ = true;
    for (auto& worker : workers) worker.thread.join();
}

std::size_t ServiceCleanups::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const Worker& worker) { return !*worker.done; }));
}

void ServiceCleanups::join_finished() {
    std::vector<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        const auto first_done =
            std::stable_partition(workers_.begin(), workers_.end(), [](const Worker& worker) { return !*worker.done; });
        std::move(first_done, workers_.end(), std::back_inserter(finished));
        workers_.erase(first_done, workers_.end());
    }
    for (auto& worker : finished) worker.thread.join();
}

ServiceCleanups& service_cleanups() {
    static ServiceCleanups cleanups;
    return cleanups;
}

}  // namespace galvony
