#include "service_cleanups.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "galvony/medal/content.h"
#include "galvony/platform/thread_name.h"
#include "medal_threads.h"

namespace galvony {

// Shared with the workers and the holds, which may outlive the object that made them.
struct ServiceCleanups::State {
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done;  // under mutex
    };

    mutable std::mutex mutex;  // guards workers, holds, finishing, closed and every Worker::done
    std::condition_variable ended;
    std::vector<Worker> workers;
    std::vector<const Hold*> holds;
    bool finishing = false;  // the program closes: held sign-ins are cancelled
    bool closed = false;     // it waits no more: nothing starts
    std::atomic<bool> stop{false};

    bool all_ended() const {
        return holds.empty() && std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return *w.done; });
    }

    void join_finished() {
        std::vector<Worker> finished;
        {
            std::lock_guard lock(mutex);
            const auto first_done =
                std::stable_partition(workers.begin(), workers.end(), [](const Worker& w) { return !*w.done; });
            std::move(first_done, workers.end(), std::back_inserter(finished));
            workers.erase(first_done, workers.end());
        }
        for (auto& worker : finished) worker.thread.join();
    }
};

namespace {

// Runs `job` with the stop flag on a thread of its own, unless the program has stopped waiting.
template <class Job>
void launch(const std::shared_ptr<ServiceCleanups::State>& state, Job job) {
    state->join_finished();
    std::lock_guard lock(state->mutex);
    if (state->closed) return;
    auto done = std::make_shared<bool>(false);
    try {
        std::thread thread([state, job = std::move(job), done]() mutable {
            set_current_thread_name(k_medal_thread);
            {
                // What the job holds (a client, a session) goes with it, before the thread counts as done.
                Job owned = std::move(job);
                owned(state->stop);
            }
            std::lock_guard hold(state->mutex);
            *done = true;
            state->ended.notify_all();
        });
        state->workers.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
        // No thread: what was left stays on the service, as after any failed request.
    }
}

void launch_sign_out(const std::shared_ptr<ServiceCleanups::State>& state, const medal::NetEnvironment& env,
                     medal::MedalSession session) {
    launch(state, [env, session = std::move(session)](const std::atomic<bool>& stop) {
        medal_sign_out_run(env, session, &stop);
    });
}

}  // namespace

ServiceCleanups::Hold::Hold(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> cancel)
    : state_(std::move(state)), cancel_(std::move(cancel)) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing) {
        cancel_->store(true);
    }
    if (!state_->closed) {
        state_->holds.push_back(this);
    }
}

ServiceCleanups::Hold::~Hold() {
    {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->holds, this);
    }
    state_->ended.notify_all();
}

void ServiceCleanups::Hold::end_session(const medal::NetEnvironment& env, medal::MedalSession session) const {
    launch_sign_out(state_, env, std::move(session));
}

ServiceCleanups::ServiceCleanups() : state_(std::make_shared<State>()) {}

ServiceCleanups::~ServiceCleanups() { finish(std::chrono::milliseconds(0)); }

void ServiceCleanups::start(UnfinishedUpload upload) {
    launch(state_, [upload = std::move(upload)](const std::atomic<bool>& stop) mutable {
        (void)medal::medal_delete_content(upload.client, upload.content_id, &stop);
    });
}

void ServiceCleanups::end_session(const medal::NetEnvironment& env, medal::MedalSession session) {
    launch_sign_out(state_, env, std::move(session));
}

std::shared_ptr<const ServiceCleanups::Hold> ServiceCleanups::hold(std::shared_ptr<std::atomic<bool>> cancel) {
    return std::make_shared<const Hold>(state_, std::move(cancel));
}

void ServiceCleanups::finish(std::chrono::milliseconds grace) {
    State& state = *state_;
    std::vector<State::Worker> workers;
    {
        std::unique_lock lock(state.mutex);
        state.finishing = true;
        for (const Hold* held : state.holds) held->cancel().store(true);
        state.ended.wait_for(lock, grace, [&state] { return state.all_ended(); });
        state.closed = true;
        state.holds.clear();
        workers = std::move(state.workers);
        state.workers.clear();
    }
    state.stop = true;
    for (auto& worker : workers) worker.thread.join();
}

std::size_t ServiceCleanups::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->holds.size() +
           static_cast<std::size_t>(std::count_if(state_->workers.begin(), state_->workers.end(),
                                                  [](const State::Worker& worker) { return !*worker.done; }));
}

ServiceCleanups& service_cleanups() {
    static ServiceCleanups cleanups;
    return cleanups;
}

}  // namespace galvony
