/*
 * Runs the service calls for signing in and out, listing, deleting and thumbnails as blocking jobs
 * that build their own client from the environment. A sign-in takes one or two steps: the first
 * yields a session or a challenge, the second answers the challenge, and success in either leads
 * to medal_finish_sign_in, which adds the account name. Storing or forgetting a session moves a
 * process-wide counter, by which a longer job can tell that the account it began with has changed.
 * start_medal_thread puts a job on a detached thread.
 */
#include "medal_threads.h"

#include <chrono>

#include "galvony/medal/client.h"
#include "galvony/medal/credentials.h"
#include "galvony/medal/http.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/thread_name.h"

namespace galvony {

using medal::MedalClient;
using medal::MedalError;
using medal::MedalResult;
using medal::MedalSession;
using medal::NetEnvironment;

namespace {

using namespace std::chrono_literals;

constexpr auto k_passkey_limit = 120s;
constexpr auto k_provider_limit = 300s;
constexpr std::uint64_t k_page_size = 30;
constexpr std::uint32_t k_thumbnail_width = 320;
constexpr std::uint64_t k_thumbnail_max_bytes = 2 * 1024 * 1024;
constexpr auto k_thumbnail_timeout = 20s;

// Called without a session to sign in, list providers or fetch thumbnails, and with one for what
// acts on an account.
MedalResult<MedalClient> client_for(const NetEnvironment& env, std::optional<MedalSession> session) {
    return medal::medal_client_new(env, std::move(session));
}

// A first step that signed in is finished here; a challenge goes back to the UI as it is.
SignInResult finish_first_step(const NetEnvironment& env, MedalResult<medal::SignInOutcome> outcome,
                               const std::atomic<bool>& cancel) {
    if (!outcome) return SignInFinished(std::move(outcome).error());
    // The challenge has to be taken out first: std::get below throws when the outcome does not
    // hold a session.
    if (auto* challenge = std::get_if<medal::MfaChallenge>(&*outcome)) return std::move(*challenge);
    return SignInFinished(medal_finish_sign_in(env, std::get<MedalSession>(*outcome), cancel));
}

SignInFinished finish_second_step(const NetEnvironment& env, MedalResult<MedalSession> session,
                                  const std::atomic<bool>& cancel) {
    if (!session) return std::move(session).error();
    return medal_finish_sign_in(env, *session, cancel);
}

}  // namespace

// Cancelled carries no session, while the other two keep the one the request was sent with, so
// whoever handles the outcome can tell which account it concerns. It is none when the failure came
// before a session was read, as when loading the stored session fails.
UploadOutcome upload_outcome_from(const MedalError& error, const std::optional<medal::MedalSession>& sent_with) {
    if (error.is<MedalError::NotSignedIn>()) return {UploadOutcome::NotSignedIn{sent_with}};
    if (error.is<MedalError::Cancelled>()) return {UploadOutcome::Cancelled{}};
    return {UploadOutcome::Failed{medal::medal_error_display(error), sent_with}};
}

std::string medal_account_name(const medal::MedalUser& user) {
    if (user.userName) return one_line(*user.userName);
    if (user.displayName) return one_line(*user.displayName);
    return one_line(user.userId);
}

SignedIn medal_finish_sign_in(const NetEnvironment& env, const MedalSession& session, const std::atomic<bool>& cancel) {
    // The sign-in has already succeeded, so a missing client or a failed or cancelled profile
    // request only leaves the name empty.
    SignedIn signed_in{session, {}};
    auto client = client_for(env, session);
    if (!client) return signed_in;
    if (auto user = medal::medal_me(*client, &cancel)) signed_in.account_name = medal_account_name(*user);
    return signed_in;
}

SignInResult medal_sign_in_run(const NetEnvironment& env, std::string_view login, std::string_view password,
                               const std::atomic<bool>& cancel) {
    auto client = client_for(env, std::nullopt);
    if (!client) return SignInFinished(std::move(client).error());
    // The flag is not passed to medal_sign_in; it reaches only the name lookup that follows.
    return finish_first_step(env, medal::medal_sign_in(*client, login, password), cancel);
}

SignInResult medal_provider_sign_in_run(const NetEnvironment& env, std::string_view provider,
                                        const std::atomic<bool>& cancel) {
    auto client = client_for(env, std::nullopt);
    if (!client) return SignInFinished(std::move(client).error());
    return finish_first_step(env, medal::medal_sign_in_with_provider(*client, provider, k_provider_limit, cancel),
                             cancel);
}

SignInFinished medal_passkey_run(const NetEnvironment& env, const medal::MfaChallenge& challenge,
                                 const std::atomic<bool>& cancel) {
    auto client = client_for(env, std::nullopt);
    if (!client) return std::move(client).error();
    return finish_second_step(env, medal::medal_sign_in_passkey(*client, challenge, k_passkey_limit, cancel), cancel);
}

SignInFinished medal_verify_code_run(const NetEnvironment& env, const medal::MfaChallenge& challenge,
                                     const medal::MfaFactor& factor, std::string_view code,
                                     const std::atomic<bool>& cancel) {
    auto client = client_for(env, std::nullopt);
    if (!client) return std::move(client).error();
    return finish_second_step(env, medal::medal_verify_mfa(*client, challenge, factor, code), cancel);
}

MedalResult<std::vector<std::string>> medal_auth_providers_run(const NetEnvironment& env) {
    auto client = client_for(env, std::nullopt);
    if (!client) return std::move(client).error();
    return medal::medal_auth_providers(*client);
}

MedalResult<medal::MedalCapabilities> medal_capabilities_run(const NetEnvironment& env, const MedalSession& session,
                                                             const std::atomic<bool>* stop) {
    auto client = client_for(env, session);
    if (!client) return std::move(client).error();
    return medal::medal_capabilities(*client, stop);
}

MedalResult<medal::MedalUser> medal_profile_run(const NetEnvironment& env, const MedalSession& session) {
    auto client = client_for(env, session);
    if (!client) return std::move(client).error();
    return medal::medal_me(*client);
}

medal::GameCategoryResult medal_search_games_run(const NetEnvironment& env, const MedalSession& session,
                                                 std::string_view query, const std::atomic<bool>* stop) {
    auto client = client_for(env, session);
    if (!client) return medal::GameCategoryFailed{std::move(client).error()};
    return medal::medal_game_category(*client, query, stop);
}

MedalResult<medal::ContentPage> medal_load_uploads_run(const NetEnvironment& env, const MedalSession& session,
                                                       std::uint64_t offset, const std::atomic<bool>* stop) {
    auto client = client_for(env, session);
    if (!client) return std::move(client).error();
    return medal::medal_list_content(*client, offset, k_page_size, stop);
}

MedalResult<void> medal_delete_upload_run(const NetEnvironment& env, const MedalSession& session,
                                          std::string_view content_id) {
    auto client = client_for(env, session);
    if (!client) return std::move(client).error();
    return medal::medal_delete_content(*client, content_id);
}

namespace {

std::atomic<std::uint64_t>& session_changes() {
    static std::atomic<std::uint64_t> changes{0};
    return changes;
}

}  // namespace

medal::MedalResult<void> medal_store_session(const MedalSession& session, SecretStore& secrets) {
    // Counted before the save, so a run that already reads the new session also sees the moved
    // count. The other order would let it take the new account for the one it started with. A save
    // that fails counts too.
    session_changes().fetch_add(1);
    return medal::cred_save_session(session, secrets);
}

medal::MedalResult<void> medal_forget_session(SecretStore& secrets) {
    // Counted first, as in storing. With the count at 4 when a clip was saved, a sign-out makes it
    // 5 and storing a new session 6, so that clip's upload is cancelled even if the same account
    // came back.
    session_changes().fetch_add(1);
    return medal::cred_delete_session(secrets);
}

// Good only for telling equal from different within one process, since it starts at 0 in each.
std::uint64_t medal_session_changes() { return session_changes().load(); }

void medal_sign_out_run(const NetEnvironment& env, const MedalSession& session, const std::atomic<bool>* stop) {
    auto client = client_for(env, session);
    // A failure is dropped, and moving the count is left to medal_forget_session.
    if (client) (void)medal::medal_sign_out(*client, stop);
}

void medal_thumbnails_run(const NetEnvironment& env, const std::vector<ThumbnailWork>& work,
                          const std::atomic<bool>& stop,
                          const std::function<bool(const std::string& content_id, DecodedImage image)>& post) {
    auto client = client_for(env, std::nullopt);
    if (!client) return;
    for (const auto& item : work) {
        // Tested between items and handed to the request as well, so a stop can end both the loop
        // and a download under way.
        if (stop.load()) return;
        auto bytes = medal::http_get_with_redirects(client->http, item.url, "image/*", k_thumbnail_max_bytes,
                                                    k_thumbnail_timeout, client->base_url, &stop);
        // A picture that fails to load or decode costs only itself; the loop goes on with the
        // next.
        if (!bytes) continue;
        auto image = decode_image_rgb(*bytes, k_thumbnail_width);
        if (!image) continue;
        // False from post ends the whole run, unlike a failed picture.
        if (!post(item.content_id, std::move(*image))) return;
    }
}

Result<void> start_medal_thread(std::string_view name, std::function<void()> body) {
    // Nobody joins a detached thread, so the body must own what it uses or refer only to what
    // outlives it.
    auto started = start_detached_thread(name, std::move(body));
    if (!started) return ErrorReport(started.error().message());
    return {};
}

}  // namespace galvony
