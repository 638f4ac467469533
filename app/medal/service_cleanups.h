#pragma once

// Putting away on the service what the user has left there: the clips that failed uploads made, and the
// sessions of sign-ins the user left or of accounts signed out. What the user sees comes first; the
// requests, which a slow service may hold for minutes, follow on threads of their own, so they hold
// neither the window nor what the user does next. A closing program gives them a grace.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "galvony/medal/client.h"
#include "galvony/medal/net_env.h"
#include "galvony/medal/session.h"

namespace galvony {

// A clip that a failed upload made on the service and could not finish, with the client whose
// session made it.
struct UnfinishedUpload {
    medal::MedalClient client;
    std::string content_id;
};

class ServiceCleanups {
public:
    struct State;

    // A sign-in step under way, which may yet bring a session that nobody will keep. Its worker holds it
    // until it has handed on what it got.
    class Hold {
    public:
        Hold(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> cancel);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // A session the user has left: ended on the service as end_session does, also while the
        // program closes, within its grace.
        void end_session(const medal::NetEnvironment& env, medal::MedalSession session) const;

        std::atomic<bool>& cancel() const { return *cancel_; }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<std::atomic<bool>> cancel_;
    };

    // An automatic upload under way with an account's session. A sign-out of that account (end_session)
    // stops it and leaves the session to it: once the run is over, the clip it left on the service is
    // deleted with that session, and then the session ends (a closing program that cannot wait for the
    // run ends the session itself). Its run holds it until it ends.
    class SessionUse {
    public:
        SessionUse(std::shared_ptr<State> state, medal::MedalSession session);
        ~SessionUse();
        SessionUse(const SessionUse&) = delete;
        SessionUse& operator=(const SessionUse&) = delete;

        // Set by a sign-out of the account.
        const std::atomic<bool>& stop() const { return stop_; }
        // A clip the run made and could not finish: deleted when the use ends.
        void leave(UnfinishedUpload upload) { left_ = std::move(upload); }

    private:
        friend struct ServiceCleanups::State;
        std::shared_ptr<State> state_;
        medal::MedalSession session_;
        std::atomic<bool> stop_{false};
        std::optional<medal::NetEnvironment> sign_out_;  // under State::mutex; set by a sign-out
        std::optional<UnfinishedUpload> left_;
    };

    ServiceCleanups();
    // Stops what still runs and joins it.
    ~ServiceCleanups();
    ServiceCleanups(const ServiceCleanups&) = delete;
    ServiceCleanups& operator=(const ServiceCleanups&) = delete;

    // Deletes the clip on a thread of its own: one DELETE, retried as any retryable request, its
    // outcome dropped.
    void start(UnfinishedUpload upload);

    // Ends the session on the service on a thread of its own: one sign-out, retried as any retryable
    // request, its outcome dropped. While uses of the session are under way, they are stopped and the
    // last of them ends it instead, after its clean-up.
    void end_session(const medal::NetEnvironment& env, medal::MedalSession session);

    // Registers a use of the session, for as long as the use lives.
    std::unique_ptr<SessionUse> use_session(medal::MedalSession session);

    // Holds the sign-in step whose worker listens to `cancel`. A closing program sets the flag, as it
    // leaves the sign-in just as a Cancel does, and waits within its grace for the hold to go.
    std::shared_ptr<const Hold> hold(std::shared_ptr<std::atomic<bool>> cancel);

    // The program is closing: cancels the sign-ins held, waits until `by` for them, for the uses a
    // sign-out stopped and for the clean-ups under way, those they start meanwhile included. A session
    // handed to a use still under way halfway there ends then, giving up the clip the use made. Then it
    // stops the rest (each hears it within about a tenth of a second) and joins every thread. Nothing
    // starts once it stops waiting, and nothing starts when the system gives no thread.
    void finish(std::chrono::steady_clock::time_point by);

    // Clean-ups, held sign-ins and stopped uses under way.
    std::size_t running() const;

private:
    std::shared_ptr<State> state_;
};

// The program's own, finished at shutdown.
ServiceCleanups& service_cleanups();

}  // namespace galvony
