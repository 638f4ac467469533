#pragma once

// The work of the Medal actions the UI starts, one short-lived thread each. The bodies here run on
// the calling thread and return their one result; the bridge runs them on named threads and hands
// the result to the UI thread. Nothing here touches the UI.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "galvony/medal/categories.h"
#include "galvony/medal/content.h"
#include "galvony/medal/errors.h"
#include "galvony/medal/net_env.h"
#include "galvony/medal/session.h"
#include "galvony/medal/signin.h"
#include "galvony/platform/error.h"
#include "image_decode.h"

namespace galvony {

// A sign-in step that signed the user in: the service's session, not stored yet, and the account's name.
struct SignedIn {
    medal::MedalSession session;
    std::string account_name;
};

// The end of a sign-in step: signed in, or why not.
using SignInFinished = medal::MedalResult<SignedIn>;

// What a password or linked-account sign-in ends with: a second factor to pass, or finished.
using SignInResult = std::variant<medal::MfaChallenge, SignInFinished>;

// What an upload ends with, manual or automatic.
struct UploadOutcome {
    struct Uploaded {
        medal::MedalContent content;
        // The session the upload went out with: the clip is that account's.
        medal::MedalSession sent_with;
        bool operator==(const Uploaded&) const = default;
    };
    struct NotSignedIn {
        // The session the upload went out with; none when none was stored.
        std::optional<medal::MedalSession> sent_with;
        bool operator==(const NotSignedIn&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Failed {
        std::string message;
        // The session the run was for; none when it had none.
        std::optional<medal::MedalSession> sent_with{};
        bool operator==(const Failed&) const = default;
    };
    using Value = std::variant<Uploaded, NotSignedIn, Cancelled, Failed>;
    Value value;

    bool operator==(const UploadOutcome&) const = default;
};

// NotSignedIn and Cancelled keep their kind; every other error is Failed with its display text. Both
// outcomes that can say so carry the session the request went out with.
UploadOutcome upload_outcome_from(const medal::MedalError& error, const std::optional<medal::MedalSession>& sent_with);

// The name the account goes by: userName, else displayName, else userId.
std::string medal_account_name(const medal::MedalUser& user);

// Completes every successful sign-in step: the account is read for its name; an unreadable account
// gives an empty name, and so does a read that `cancel` stops. Nothing is stored: only the UI thread
// knows whether the user still waits for this sign-in, so the session is stored there, when the result
// is applied.
SignedIn medal_finish_sign_in(const medal::NetEnvironment& env, const medal::MedalSession& session,
                              const std::atomic<bool>& cancel);

// The sign-in steps. `cancel` ends the browser waits and the account read; a request that may bring a
// session is finished first, so that the session can be ended.
SignInResult medal_sign_in_run(const medal::NetEnvironment& env, std::string_view login, std::string_view password,
                               const std::atomic<bool>& cancel);
SignInResult medal_provider_sign_in_run(const medal::NetEnvironment& env, std::string_view provider,
                                        const std::atomic<bool>& cancel);
SignInFinished medal_passkey_run(const medal::NetEnvironment& env, const medal::MfaChallenge& challenge,
                                 const std::atomic<bool>& cancel);
SignInFinished medal_verify_code_run(const medal::NetEnvironment& env, const medal::MfaChallenge& challenge,
                                     const medal::MfaFactor& factor, std::string_view code,
                                     const std::atomic<bool>& cancel);

medal::MedalResult<std::vector<std::string>> medal_auth_providers_run(const medal::NetEnvironment& env);
// A set `stop` (the user has left what asked) ends these at once, with Cancelled.
medal::MedalResult<medal::MedalCapabilities> medal_capabilities_run(const medal::NetEnvironment& env,
                                                                    const medal::MedalSession& session,
                                                                    const std::atomic<bool>* stop = nullptr);
medal::MedalResult<medal::MedalUser> medal_profile_run(const medal::NetEnvironment& env,
                                                       const medal::MedalSession& session);
medal::GameCategoryResult medal_search_games_run(const medal::NetEnvironment& env, const medal::MedalSession& session,
                                                 std::string_view query, const std::atomic<bool>* stop = nullptr);
// One page of the user's uploads from `offset`, 30 at most.
medal::MedalResult<medal::ContentPage> medal_load_uploads_run(const medal::NetEnvironment& env,
                                                              const medal::MedalSession& session, std::uint64_t offset,
                                                              const std::atomic<bool>* stop = nullptr);
medal::MedalResult<void> medal_delete_upload_run(const medal::NetEnvironment& env, const medal::MedalSession& session,
                                                 std::string_view content_id);
// Ends the session on the service; the answer does not matter. A set `stop` ends it.
void medal_sign_out_run(const medal::NetEnvironment& env, const medal::MedalSession& session,
                        const std::atomic<bool>* stop = nullptr);

// Every change the program makes to the stored session (a sign-in kept, a sign-out, a refused session let go)
// goes through these two, and is counted before it is made: a worker that reads the stored session and then
// finds the count still at a value it took earlier has read the account of that earlier moment.
medal::MedalResult<void> medal_store_session(const medal::MedalSession& session, SecretStore& secrets);
medal::MedalResult<void> medal_forget_session(SecretStore& secrets);
std::uint64_t medal_session_changes();

// One thumbnail to fetch: the row's content id and the picture's address.
struct ThumbnailWork {
    std::string content_id;
    std::string url;
};

// Fetches each picture and hands it on, 320 pixels wide, in order. A picture that cannot be had is
// skipped. Stops, a fetch under way too, once `stop` is set (the list was reloaded or left), and when a
// hand-over fails (nobody takes results any more).
void medal_thumbnails_run(const medal::NetEnvironment& env, const std::vector<ThumbnailWork>& work,
                          const std::atomic<bool>& stop,
                          const std::function<bool(const std::string& content_id, DecodedImage image)>& post);

// Runs `body` on a detached thread with that name (none: the thread keeps the process's name). An
// error when the system gives no thread.
Result<void> start_medal_thread(std::string_view name, std::function<void()> body);
using MedalThreadStarter = std::function<Result<void>(std::string_view name, std::function<void()> body)>;

inline constexpr std::string_view k_medal_thread = "galvony-medal";
inline constexpr std::string_view k_thumbs_thread = "galvony-thumbs";
inline constexpr std::string_view k_auto_upload_thread = "galvony-auto-upload";

}  // namespace galvony
