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

    // guards workers, holds, uses, finishing, closed, every Worker::done and every SessionUse::sign_out_
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::vector<Worker> workers;
    std::vector<const Hold*> holds;
    std::vector<SessionUse*> uses;
    bool finishing = false;  // the program closes: held sign-ins are cancelled
    bool closed = false;     // it waits no more: nothing starts
    std::atomic<bool> stop{false};

    std::size_t stopped_uses() const {
        return static_cast<std::size_t>(
            std::count_if(uses.begin(), uses.end(), [](const SessionUse* use) { return use->sign_out_.has_value(); }));
    }

    bool all_ended() const {
        return holds.empty() && stopped_uses() == 0 &&
               std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return *w.done; });
    }

    // Stops the uses of the session and leaves its end to them; false when none is under way.
    bool hand_to_uses(const medal::NetEnvironment& env, const medal::MedalSession& session) {
        std::lock_guard lock(mutex);
        bool used = false;
        for (SessionUse* use : uses) {
            if (use->session_ != session) continue;
            use->sign_out_ = env;
            use->stop_ = true;
            used = true;
        }
        return used;
    }

    // Takes back from the stopped uses the sessions their sign-outs handed them, each once: a use that ends
    // afterwards ends none.
    std::vector<std::pair<medal::NetEnvironment, medal::MedalSession>> take_handed_sessions() {
        std::vector<std::pair<medal::NetEnvironment, medal::MedalSession>> handed;
        for (SessionUse* use : uses) {
            if (!use->sign_out_) continue;
            handed.emplace_back(*use->sign_out_, use->session_);
            for (SessionUse* other : uses) {
                if (other->session_ == use->session_) other->sign_out_.reset();
            }
        }
        return handed;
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

// Runs `job` with the stop flag on a thread of its own, unless the program has stopped waiting. The caller
// holds the state's mutex.
template <class Job>
void launch_locked(const std::shared_ptr<ServiceCleanups::State>& state, Job job) {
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

// Ends on the service the sessions that sign-outs handed to uses still under way; false when there was none.
// The caller holds the state's mutex.
bool end_handed_sessions_locked(const std::shared_ptr<ServiceCleanups::State>& state) {
    auto handed = state->take_handed_sessions();
    for (auto& [env, session] : handed) {
        launch_locked(state, [env = std::move(env), session = std::move(session)](const std::atomic<bool>& stop) {
            medal_sign_out_run(env, session, &stop);
        });
    }
    return !handed.empty();
}

template <class Job>
void launch(const std::shared_ptr<ServiceCleanups::State>& state, Job job) {
    state->join_finished();
    std::lock_guard lock(state->mutex);
    launch_locked(state, std::move(job));
}

void launch_sign_out(const std::shared_ptr<ServiceCleanups::State>& state, const medal::NetEnvironment& env,
                     medal::MedalSession session) {
    launch(state, [env, session = std::move(session)](const std::atomic<bool>& stop) {
        medal_sign_out_run(env, session, &stop);
    });
}

// Every session the user leaves ends here, so that none ends under an upload that still uses it.
void end_session_after_uses(const std::shared_ptr<ServiceCleanups::State>& state, const medal::NetEnvironment& env,
                            medal::MedalSession session) {
    if (!state->hand_to_uses(env, session)) launch_sign_out(state, env, std::move(session));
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
    end_session_after_uses(state_, env, std::move(session));
}

ServiceCleanups::SessionUse::SessionUse(std::shared_ptr<State> state, medal::MedalSession session)
    : state_(std::move(state)), session_(std::move(session)) {
    std::lock_guard lock(state_->mutex);
    state_->uses.push_back(this);
}

ServiceCleanups::SessionUse::~SessionUse() {
    state_->join_finished();
    {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->uses, this);
        const bool last = std::none_of(state_->uses.begin(), state_->uses.end(),
                                       [this](const SessionUse* other) { return other->session_ == session_; });
        // The session ends only after what this run left is gone; another use of it that is still under way
        // ends it in its turn. Launched before a closing program can see this use gone.
        std::optional<medal::NetEnvironment> sign_out = last ? std::move(sign_out_) : std::nullopt;
        if (left_ || sign_out) {
            launch_locked(state_, [left = std::move(left_), sign_out = std::move(sign_out),
                                   session = session_](const std::atomic<bool>& stop) mutable {
                if (left) (void)medal::medal_delete_content(left->client, left->content_id, &stop);
                if (sign_out) medal_sign_out_run(*sign_out, session, &stop);
            });
        }
    }
    state_->ended.notify_all();
}

ServiceCleanups::ServiceCleanups() : state_(std::make_shared<State>()) {}

ServiceCleanups::~ServiceCleanups() { finish(std::chrono::steady_clock::now()); }

void ServiceCleanups::start(UnfinishedUpload upload) {
    launch(state_, [upload = std::move(upload)](const std::atomic<bool>& stop) mutable {
        (void)medal::medal_delete_content(upload.client, upload.content_id, &stop);
    });
}

void ServiceCleanups::end_session(const medal::NetEnvironment& env, medal::MedalSession session) {
    end_session_after_uses(state_, env, std::move(session));
}

std::unique_ptr<ServiceCleanups::SessionUse> ServiceCleanups::use_session(medal::MedalSession session) {
    return std::make_unique<SessionUse>(state_, std::move(session));
}

std::shared_ptr<const ServiceCleanups::Hold> ServiceCleanups::hold(std::shared_ptr<std::atomic<bool>> cancel) {
    return std::make_shared<const Hold>(state_, std::move(cancel));
}

void ServiceCleanups::finish(std::chrono::steady_clock::time_point by) {
    State& state = *state_;
    std::vector<State::Worker> workers;
    {
        std::unique_lock lock(state.mutex);
        state.finishing = true;
        for (const Hold* held : state.holds) held->cancel().store(true);
        const auto now = std::chrono::steady_clock::now();
        const auto halfway = by > now ? now + (by - now) / 2 : by;
        state.ended.wait_until(lock, halfway, [&state] { return state.all_ended(); });
        // A quit never undoes a sign-out: the sessions handed to uses the service still holds end now, which
        // gives up the clips those uses made, and get the other half.
        end_handed_sessions_locked(state_);
        state.ended.wait_until(lock, by, [&state] { return state.all_ended(); });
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
    return state_->holds.size() + state_->stopped_uses() +
           static_cast<std::size_t>(std::count_if(state_->workers.begin(), state_->workers.end(),
                                                  [](const State::Worker& worker) { return !*worker.done; }));
}

ServiceCleanups& service_cleanups() {
    static ServiceCleanups cleanups;
    return cleanups;
}

}  // namespace galvony
