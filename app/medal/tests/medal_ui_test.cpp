// The Medal sign-in on a real main window (offscreen): MedalState's callbacks start the workers,
// whose results come back through the UI thread, against the fake Medal API and the test keyring.
#include "medal_ui.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <thread>

#include "galvony/medal/credentials.h"
#include "galvony/platform/secret_store.h"
#include "galvony/testing/process.h"
#include "medal_fakes.h"
#include "medal_upload_script.h"
#include "ui_window.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using medal::MedalSession;
using medal::fakes::error_reply;
using medal::fakes::FakeWorld;
using medal::fakes::Gate;
using medal::fakes::json_reply;

const MedalSession k_session{"u1", "key1"};
const MedalSession k_next_session{"u2", "key2"};

// Runs the UI thread's events until `done` holds or `limit` has passed.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets the events of the next `duration` run: long enough for a result that should be dropped.
void settle(std::chrono::milliseconds duration = 300ms) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
}

class MedalUi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::have_env("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test world's keyring";
        ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        medal_ui_state() = MedalUiState{};
    }
    void TearDown() override {
        held.open();
        if (!IsSkipped()) (void)medal::cred_delete_session(*world.env.secrets);
    }

    MedalUiContext context() {
        MedalUiContext context;
        context.env = world.env;
        context.reset_uploads = [this](ui::MainWindow&) { ++uploads_resets; };
        context.show_notice = [this](ui::MainWindow&, const QString& text, int kind) {
            notices.emplace_back(text, kind);
        };
        context.cleanups = &cleanups;
        return context;
    }
    void init(Settings settings = {}) { medal_ui_init(*window, settings, context()); }

    // The clip editor stood in for: a clip of a second without an overlay, exported as a copy
    // halfway through which it reports once; temporary files in `temp`.
    MedalUiContext context_with_media(const std::filesystem::path& temp) {
        auto with_media = context();
        with_media.media.clip_duration = [](const std::filesystem::path&) -> Result<std::chrono::nanoseconds> {
            return std::chrono::nanoseconds(1s);
        };
        with_media.media.prepare_overlay =
            [](const std::filesystem::path&, const std::atomic<bool>&) -> Result<std::shared_ptr<const UploadOverlay>> {
            return std::shared_ptr<const UploadOverlay>();
        };
        with_media.media.export_clip = [](const UploadExportJob& job,
                                          const ExportProgressFn& progress) -> Expected<void, UploadExportError> {
            progress(0.5);
            std::filesystem::copy_file(job.clip, job.output);
            return {};
        };
        with_media.temp_path = [temp]() -> Result<std::filesystem::path> { return upload_temp_path(temp); };
        return with_media;
    }

    std::optional<MedalSession> stored() {
        auto session = medal::cred_load_session(*world.env.secrets);
        EXPECT_TRUE(session);
        return session ? *session : std::nullopt;
    }
    // The fake answers this request once `held` opens.
    void answer_when_open(const std::string& method, const std::string& target, testing::FakeReply reply) {
        world.api.on(method, target, [this, reply](const testing::RecordedRequest&) {
            held.pass();
            return reply;
        });
    }
    std::size_t calls_to(const std::string& call) {
        const auto calls = world.api.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    // Outlives the fake, whose answers may wait at it.
    Gate held;
    FakeWorld world;
    std::unique_ptr<ui::MainWindow> window;
    int uploads_resets = 0;
    std::vector<std::pair<QString, int>> notices;
    // What the user left on the service is put away on threads that use the fake; they are stopped
    // before it goes, as the program's are at its end.
    ServiceCleanups cleanups;
};

TEST_F(MedalUi, InitShowsTheSwitchAndTheStoredSession) {
    Settings settings;
    settings.medal_auto_upload = true;
    init(settings);
    EXPECT_TRUE(window->medal().auto_upload());
    EXPECT_EQ(window->medal().state(), 0);

    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    init();
    EXPECT_FALSE(window->medal().auto_upload());
    EXPECT_EQ(window->medal().state(), 3);
    // Nothing asked of the service yet.
    EXPECT_TRUE(world.api.requests().empty());

    const auto& callbacks = window->medal().callbacks;
    EXPECT_TRUE(callbacks.start_sign_in.installed());
    EXPECT_TRUE(callbacks.sign_in.installed());
    EXPECT_TRUE(callbacks.verify_code.installed());
    EXPECT_TRUE(callbacks.sign_in_with_provider.installed());
    EXPECT_TRUE(callbacks.sign_in_with_passkey.installed());
    EXPECT_TRUE(callbacks.cancel_sign_in.installed());
    EXPECT_TRUE(callbacks.sign_out.installed());
}

TEST_F(MedalUi, PasswordSignInEndsSignedIn) {
    init();
    world.api.on("POST", "/authentication", {json_reply(200, R"({"userId":"u1","key":"key1"})")});
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u1","displayName":"Ann"})")});
    auto& state = window->medal();
    state.set_message("earlier");
    state.sign_in("ann@example.com", "pw");
    EXPECT_TRUE(state.busy());
    EXPECT_EQ(state.message(), "");
    ASSERT_TRUE(wait_for([&] { return state.state() == 3; }));
    EXPECT_EQ(state.account_name(), "Ann");
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(stored(), k_session);
}

TEST_F(MedalUi, ASignInStepWhoseThreadCannotStartIsNotBusyForGood) {
    auto refusing = context();
    refusing.start_thread = [](std::string_view, std::function<void()>) -> Result<void> {
        return ErrorReport("Resource temporarily unavailable");
    };
    medal_ui_init(*window, {}, refusing);
    auto& state = window->medal();
    const QString why = "cannot start the sign-in thread: Resource temporarily unavailable";

    state.sign_in("ann@example.com", "pw");
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(state.message(), why);
    EXPECT_EQ(state.state(), 0);

    medal_ui_state().pending_challenge = medal::MfaChallenge{"ch", {medal::MfaFactor::totp()}, std::nullopt};
    state.set_state(1);
    state.set_message("");
    state.verify_code("123456", 0);
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(state.message(), why);
    EXPECT_EQ(state.state(), 1) << "the code can be sent again";
    EXPECT_TRUE(world.api.requests().empty());
}

TEST_F(MedalUi, AnOvertakenSignInChangesNothing) {
    init();
    // The first attempt's success is held back until the second has signed in.
    std::atomic<int> attempts{0};
    std::atomic<bool> first_answered{false};
    world.api.on("POST", "/authentication", [&](const testing::RecordedRequest&) {
        if (++attempts == 1) {
            held.pass();
            first_answered = true;
            return json_reply(200, R"({"userId":"u9","key":"key9"})");
        }
        return json_reply(200, R"({"userId":"u1","key":"key1"})");
    });
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u1","userName":"second"})")});
    auto& state = window->medal();

    state.sign_in("a@b.c", "one");
    ASSERT_TRUE(wait_for([&] { return attempts.load() == 1; }));
    state.sign_in("a@b.c", "two");
    ASSERT_TRUE(wait_for([&] { return state.state() == 3; }));
    held.open();
    ASSERT_TRUE(wait_for([&] { return first_answered.load(); }));
    // The late success's session is of no use to anyone.
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /users/u9/sessions/@current") == 1; }));
    settle();
    EXPECT_EQ(state.state(), 3);
    EXPECT_EQ(state.account_name(), "second");
    EXPECT_EQ(state.message(), "");
    // The late success did not replace the session the user signed in with.
    EXPECT_EQ(stored(), k_session);
    EXPECT_EQ(calls_to("DELETE /users/u1/sessions/@current"), 0u);
}

// A secret store that takes nothing and holds nothing.
class RefusingStore final : public SecretStore {
public:
    Result<void> write(std::string_view, std::string_view) override { return ErrorReport("bus gone"); }
    Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>(); }
    Result<void> remove(std::string_view) override { return {}; }
};

TEST_F(MedalUi, ASessionTheKeyringRefusesSignsNobodyIn) {
    RefusingStore refusing;
    auto refused = context();
    refused.env.secrets = &refusing;
    medal_ui_init(*window, {}, refused);
    world.api.on("POST", "/authentication", {json_reply(200, R"({"userId":"u1","key":"key1"})")});
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u1","displayName":"Ann"})")});
    auto& state = window->medal();
    state.sign_in("ann@example.com", "pw");
    ASSERT_TRUE(wait_for([&] { return !state.busy(); }));
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(state.message(), "Keyring: bus gone");
    EXPECT_EQ(state.account_name(), "");
}

TEST_F(MedalUi, SecondFactorAndAnExpiredCode) {
    init();
    world.api.on("POST", "/authentication",
                 {json_reply(200, R"({"mfaRequired":true,"challengeToken":"ch","allowedFactors":["PASSKEY"]})")});
    world.api.on("POST", "/authentication/mfa/verify/recovery", {error_reply(404, "gone")});
    auto& state = window->medal();
    state.set_totp_allowed(true);
    state.set_recovery_allowed(true);

    state.sign_in("a@b.c", "pw");
    ASSERT_TRUE(wait_for([&] { return state.state() == 1; }));
    EXPECT_FALSE(state.busy());
    EXPECT_FALSE(state.totp_allowed());
    EXPECT_FALSE(state.recovery_allowed());
    EXPECT_TRUE(state.passkey_allowed());
    EXPECT_EQ(state.mfa_method(), 1);

    state.verify_code("abcd-efgh", 1);
    EXPECT_TRUE(state.busy());
    ASSERT_TRUE(wait_for([&] { return state.state() == 0; }));
    EXPECT_EQ(state.message(), "Sign-in expired, try again");
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(world.api.requests().back().body, R"({"challengeToken":"ch","code":"abcd-efgh"})");

    // The attempt is over: a code now has nothing to check.
    const auto sent = world.api.requests().size();
    state.verify_code("1234", 0);
    state.sign_in_with_passkey();
    settle(100ms);
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(world.api.requests().size(), sent);
}

// A password sign-in whose answer asks for a second factor of the kinds `factors` lists.
void reach_second_factor(FakeWorld& world, ui::MedalState& state, const std::string& factors) {
    world.api.on("POST", "/authentication",
                 {json_reply(200, R"({"mfaRequired":true,"challengeToken":"ch","allowedFactors":)" + factors + "}")});
    state.sign_in("a@b.c", "pw");
    ASSERT_TRUE(wait_for([&] { return state.state() == 1 && !state.busy(); }));
}

struct CodeCase {
    const char* name;
    int method;
    const char* path;
    // How the service turns a wrong code away.
    int refusal;
};

class SecondFactorCode : public MedalUi, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(SecondFactorCode, AWrongCodeCanBeTypedAgainAndTheRightOneSignsIn) {
    const CodeCase& c = GetParam();
    init();
    world.api.on("POST", c.path, {error_reply(c.refusal, "invalid code"), json_reply(200, "{}")});
    world.api.on("POST", "/authentication/complete", {json_reply(200, R"({"userId":"u1","key":"key1"})")});
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u1","userName":"Ann"})")});
    auto& state = window->medal();
    ASSERT_NO_FATAL_FAILURE(reach_second_factor(world, state, R"(["TOTP","RECOVERY_CODE"])"));

    state.verify_code("111111", c.method);
    EXPECT_TRUE(state.busy());
    ASSERT_TRUE(wait_for([&] { return !state.busy(); }));
    EXPECT_EQ(state.state(), 1) << "still asking for the code";
    EXPECT_EQ(state.message(), "Wrong code");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(calls_to("POST /authentication/complete"), 0u);

    state.verify_code("222222", c.method);
    EXPECT_TRUE(state.busy());
    EXPECT_EQ(state.message(), "") << "the old message goes as the new code is sent";
    ASSERT_TRUE(wait_for([&] { return state.state() == 3; }));
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(state.message(), "");
    EXPECT_EQ(state.account_name(), "Ann");
    EXPECT_EQ(stored(), k_session);

    std::vector<std::string> codes;
    for (const auto& request : world.api.requests()) {
        if (request.target == std::string("/api") + c.path) codes.push_back(request.body);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{R"({"challengeToken":"ch","code":"111111"})",
                                               R"({"challengeToken":"ch","code":"222222"})"}));
}

INSTANTIATE_TEST_SUITE_P(Methods, SecondFactorCode,
                         ::testing::Values(CodeCase{"authenticator", 0, "/authentication/mfa/verify/totp", 400},
                                           CodeCase{"recovery", 1, "/authentication/mfa/verify/recovery", 403}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PasskeyCase {
    const char* name;
    // The service's answers while the user is at the passkey page; the last repeats.
    std::vector<testing::FakeReply> answers;
    int state;
    const char* message;
    bool signed_in;
};

class SecondFactorPasskey : public MedalUi, public ::testing::WithParamInterface<PasskeyCase> {};

TEST_P(SecondFactorPasskey, TheWaitEndsSignedInOrBackAtTheStepWithWhy) {
    const PasskeyCase& c = GetParam();
    init();
    world.api.on("POST", "/authentication/complete", c.answers);
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u1","displayName":"Ann"})")});
    auto& state = window->medal();
    ASSERT_NO_FATAL_FAILURE(reach_second_factor(world, state, R"(["PASSKEY"])"));
    ASSERT_TRUE(state.passkey_allowed());

    state.sign_in_with_passkey();
    EXPECT_EQ(state.state(), 2) << "waiting for the browser";
    // A wait that never ends polls for two minutes of the fake clock: sixty requests.
    ASSERT_TRUE(wait_for([&] { return state.state() != 2; }, 60s));
    EXPECT_EQ(state.state(), c.state);
    EXPECT_EQ(state.message(), c.message);
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(stored(), c.signed_in ? std::optional(k_session) : std::nullopt);
    EXPECT_EQ(state.account_name(), c.signed_in ? "Ann" : "");
    EXPECT_GE(calls_to("POST /authentication/complete"), 2u);
    if (c.signed_in) return;

    // The step still holds the challenge: the next try can succeed.
    world.api.on("POST", "/authentication/complete", {json_reply(200, R"({"userId":"u1","key":"key1"})")});
    state.sign_in_with_passkey();
    EXPECT_EQ(state.message(), "");
    ASSERT_TRUE(wait_for([&] { return state.state() == 3; }));
    EXPECT_EQ(stored(), k_session);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SecondFactorPasskey,
    ::testing::Values(PasskeyCase{"confirmed",
                                  {error_reply(401, "not yet"), json_reply(200, R"({"userId":"u1","key":"key1"})")},
                                  3,
                                  "",
                                  true},
                      PasskeyCase{"never_confirmed", {error_reply(401, "not yet")}, 1, "Timed out", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MedalUi, CancellingTheBrowserWaitReturnsToTheForm) {
    // The browser wait really polls here, so a cancel has something to stop.
    world.env.clock = &medal::system_clock();
    init();
    world.api.on("POST", "/connections", {json_reply(200, R"({"loginUrl":"https://x.invalid/","callbackId":5})")});
    world.api.on("GET", "/connections/5", {error_reply(404, "pending")});
    auto& state = window->medal();

    state.sign_in_with_provider("steam");
    EXPECT_EQ(state.state(), 2);
    ASSERT_TRUE(wait_for([&] { return calls_to("POST /connections") == 1; }));
    const Errand attempt = medal_ui_state().sign_in_attempt.get();
    EXPECT_TRUE(attempt.current());
    state.cancel_sign_in();
    EXPECT_FALSE(attempt.current()) << "what it still brings changes nothing";
    EXPECT_EQ(state.state(), 0);
    settle(500ms);
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(state.message(), "");
    // The wait stopped at its next look at the flag instead of polling on.
    settle(2000ms);
    EXPECT_LE(calls_to("GET /connections/5"), 1u);
}

struct CancelCase {
    const char* name;
    // Starts a sign-in whose step signs user u7 in on the service with key7, as far as reading the account.
    std::function<void(FakeWorld&, ui::MedalState&)> start;
};

class CancelledSignIn : public MedalUi, public ::testing::WithParamInterface<CancelCase> {};

// The user cancels after the service has signed them in, while the account is still being read: the
// late result changes nothing, and the session it brought is neither kept nor left open on the service.
TEST_P(CancelledSignIn, StoresNothingAndEndsTheSessionOnTheService) {
    init();
    answer_when_open("GET", "/users/@me", json_reply(200, R"({"userId":"u7","userName":"seven"})"));
    world.api.on("DELETE", "/users/u7/sessions/@current", {json_reply(204, "")});
    auto& state = window->medal();
    ASSERT_NO_FATAL_FAILURE(GetParam().start(world, state));
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));

    state.cancel_sign_in();
    EXPECT_EQ(state.state(), 0);
    held.open();
    EXPECT_TRUE(wait_for([&] { return calls_to("DELETE /users/u7/sessions/@current") == 1; }));
    EXPECT_EQ(world.api.requests().back().header("X-Authentication"), "u7,key7");
    settle();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(state.account_name(), "");
    EXPECT_EQ(state.message(), "");
    EXPECT_FALSE(state.busy());
    EXPECT_EQ(calls_to("DELETE /users/u7/sessions/@current"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CancelledSignIn,
    ::testing::Values(CancelCase{"provider",
                                 [](FakeWorld& world, ui::MedalState& state) {
                                     world.api.on(
                                         "POST", "/connections",
                                         {json_reply(200, R"({"loginUrl":"https://x.invalid/","callbackId":5})")});
                                     world.api.on(
                                         "GET", "/connections/5",
                                         {json_reply(200, R"({"status":"success","userId":"u7","token":"key7"})")});
                                     state.sign_in_with_provider("steam");
                                     EXPECT_EQ(state.state(), 2);
                                 }},
                      CancelCase{"code",
                                 [](FakeWorld& world, ui::MedalState& state) {
                                     ASSERT_NO_FATAL_FAILURE(reach_second_factor(world, state, R"(["TOTP"])"));
                                     world.api.on("POST", "/authentication/mfa/verify/totp", {json_reply(200, "{}")});
                                     world.api.on("POST", "/authentication/complete",
                                                  {json_reply(200, R"({"userId":"u7","key":"key7"})")});
                                     state.verify_code("123456", 0);
                                     EXPECT_TRUE(state.busy());
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

struct LeftCase {
    const char* name;
    bool cancel;  // the user cancels
    bool close;   // the program closes
};

class LeftWhileTheAccountIsRead : public MedalUi, public ::testing::WithParamInterface<LeftCase> {};

// The service has signed user u7 in through the browser and sends the account's record a few bytes a
// second. The user cancels, or closes the program, or both: the worker stops reading the account and
// ends the session on the service at once; a closing program lets that sign-out reach the service
// within its grace. The session is never stored.
TEST_P(LeftWhileTheAccountIsRead, EndsTheSessionAtOnce) {
    const LeftCase& c = GetParam();
    init();
    world.api.on("POST", "/connections", {json_reply(200, R"({"loginUrl":"https://x.invalid/","callbackId":5})")});
    world.api.on("GET", "/connections/5", {json_reply(200, R"({"status":"success","userId":"u7","token":"key7"})")});
    auto dripping = json_reply(200, R"({"userId":"u7","userName":")" + std::string(200, 's') + R"("})");
    dripping.pace = testing::FakeReply::Pace{4, 1s};
    world.api.on("GET", "/users/@me", {dripping});
    world.api.on("DELETE", "/users/u7/sessions/@current", {json_reply(204, "")});
    auto& state = window->medal();

    state.sign_in_with_provider("steam");
    ASSERT_TRUE(wait_for([&] { return calls_to("GET /users/@me") == 1; }));
    if (c.cancel) state.cancel_sign_in();
    if (c.close) {
        cleanups.finish(k_cleanup_grace_at_exit);
        EXPECT_EQ(calls_to("DELETE /users/u7/sessions/@current"), 1u) << "reached the service before the close";
    }
    EXPECT_TRUE(wait_for([&] { return calls_to("DELETE /users/u7/sessions/@current") == 1; }));
    EXPECT_EQ(world.api.requests().back().header("X-Authentication"), "u7,key7");
    settle();
    EXPECT_EQ(calls_to("GET /users/@me"), 1u) << "the read was not tried again";
    EXPECT_EQ(calls_to("DELETE /users/u7/sessions/@current"), 1u);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(state.account_name(), "");
    EXPECT_EQ(state.message(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, LeftWhileTheAccountIsRead,
                         ::testing::Values(LeftCase{"cancelled", true, false},
                                           LeftCase{"cancelled_then_closed", true, true},
                                           LeftCase{"closed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MedalUi, ProviderErrorReturnsToTheFormWithTheMessage) {
    init();
    world.api.on("POST", "/connections", {error_reply(400, "unknown provider")});
    auto& state = window->medal();
    state.sign_in_with_provider("nope");
    ASSERT_TRUE(wait_for([&] { return state.state() == 0; }));
    EXPECT_EQ(state.message(), "unknown provider");
}

TEST_F(MedalUi, SignOutIsLocalAtOnceThenOnTheService) {
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    init();
    world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    auto& state = window->medal();
    state.set_account_name("Ann");
    state.set_message("old");
    window->props().set_delete_upload_id("cid-1");
    state.sign_out();
    EXPECT_EQ(window->props().delete_upload_id(), "") << "no \"Delete from Medal?\" for the account that went";
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(state.account_name(), "");
    EXPECT_EQ(state.message(), "");
    EXPECT_EQ(uploads_resets, 1);
    EXPECT_EQ(stored(), std::nullopt);
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /users/u1/sessions/@current") == 1; }));
    EXPECT_EQ(world.api.requests().back().header("X-Authentication"), "u1,key1");
}

TEST_F(MedalUi, StartSignInOnceWithProvidersAndARefusedSession) {
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    init();
    answer_when_open("GET", "/auth-providers", json_reply(200, R"([{"name":"steam"},{"name":"someday"}])"));
    world.api.on("GET", "/users/@me", {error_reply(401, "who")});
    auto& state = window->medal();

    state.start_sign_in();
    EXPECT_EQ(state.state(), 3);
    // The built-in list stands until the service's arrives.
    auto* providers = state.providers();
    ASSERT_EQ(providers->rowCount(), 11);
    const auto names = providers->roleNames();
    const int name_role = names.key("name");
    const int icon_role = names.key("icon");
    EXPECT_EQ(providers->index(0, 0).data(name_role).toString(), "apple");
    EXPECT_EQ(providers->index(10, 0).data(name_role).toString(), "xbox");
    EXPECT_FALSE(providers->index(0, 0).data(icon_role).toString().isEmpty());

    // The service refuses the stored session: signed out locally.
    ASSERT_TRUE(wait_for([&] { return state.state() == 0; }));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(uploads_resets, 1);
    held.open();
    ASSERT_TRUE(wait_for([&] { return state.providers()->rowCount() == 2; }));
    EXPECT_EQ(state.providers()->index(1, 0).data(name_role).toString(), "someday");
    EXPECT_EQ(state.providers()->index(1, 0).data(icon_role).toString(), "");
    // The rows were replaced in the model the page already shows; the other lists are untouched.
    EXPECT_EQ(state.providers(), providers);
    EXPECT_EQ(state.game_results()->rowCount(), 0);

    const auto sent = world.api.requests().size();
    state.start_sign_in();
    settle(100ms);
    EXPECT_EQ(world.api.requests().size(), sent);
}

struct LateReadCase {
    const char* name;
    testing::FakeReply late;
};

class LateAccountRead : public MedalUi, public ::testing::WithParamInterface<LateReadCase> {
protected:
    std::atomic<bool> late_answered{false};
};

// The service is slow to read the stored account at start-up; meanwhile the user signs out and in as
// someone else. The late answer, a name or a refusal, was for a session that is gone: the card keeps the
// new account's name, and the new session stays stored and open on the service.
TEST_P(LateAccountRead, ForAnEarlierSessionChangesNothing) {
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    init();
    world.api.on("GET", "/users/@me", [this](const testing::RecordedRequest& request) {
        if (request.header("X-Authentication") == "u2,key2") {
            return json_reply(200, R"({"userId":"u2","userName":"second"})");
        }
        held.pass();
        late_answered = true;
        return GetParam().late;
    });
    world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    world.api.on("POST", "/authentication", {json_reply(200, R"({"userId":"u2","key":"key2"})")});
    auto& state = window->medal();

    state.start_sign_in();
    EXPECT_EQ(state.state(), 3);
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));
    state.sign_out();
    EXPECT_EQ(state.state(), 0);
    state.sign_in("two@example.com", "pw");
    ASSERT_TRUE(wait_for([&] { return state.state() == 3 && state.account_name() == "second"; }));
    held.open();
    ASSERT_TRUE(wait_for([&] { return late_answered.load(); }));
    settle(500ms);
    EXPECT_EQ(state.state(), 3);
    EXPECT_EQ(state.account_name(), "second");
    EXPECT_EQ(stored(), (MedalSession{"u2", "key2"}));
    EXPECT_EQ(calls_to("DELETE /users/u2/sessions/@current"), 0u);
    EXPECT_EQ(uploads_resets, 1) << "only the user's own sign-out";
}

INSTANTIATE_TEST_SUITE_P(Answers, LateAccountRead,
                         ::testing::Values(LateReadCase{"name",
                                                        json_reply(200, R"({"userId":"u1","userName":"first"})")},
                                           LateReadCase{"refusal", error_reply(401, "who")}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that lists every provider it could ever have: the form offers the first few dozen.
TEST_F(MedalUi, AHugeProviderListShowsItsFirstFewDozen) {
    init();
    std::string answer = "[";
    for (int i = 0; i < 200'000; ++i) {
        answer += (i ? "," : "") + std::string(R"({"name":"p)") + std::to_string(i) + R"("})";
    }
    world.api.on("GET", "/auth-providers", {json_reply(200, answer + "]")});
    auto& state = window->medal();
    state.start_sign_in();
    const int name_role = state.providers()->roleNames().key("name");
    ASSERT_TRUE(wait_for([&] {
        return calls_to("GET /auth-providers") == 1 && state.providers()->index(0, 0).data(name_role) == "p0";
    }));
    QStringList names;
    for (int row = 0; row < state.providers()->rowCount(); ++row) {
        names << state.providers()->index(row, 0).data(name_role).toString();
    }
    QStringList wanted;
    for (int i = 0; i < 36; ++i) wanted << QStringLiteral("p%1").arg(i);
    EXPECT_EQ(names, wanted);
}

TEST_F(MedalUi, AutomaticUploadOutcomesAreNotices) {
    init();
    std::vector<std::string> uploaded;
    medal_ui_state().context.uploaded = [&](ui::MainWindow&, const medal::MedalContent& content) {
        uploaded.push_back(content.contentId);
    };
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    window->medal().set_state(3);
    medal::MedalContent content;
    content.contentId = "c1";

    ui_auto_upload_done(*window, {UploadOutcome::Uploaded{content, k_session}});
    ui_auto_upload_done(*window, {UploadOutcome::Cancelled{}});
    ui_auto_upload_done(*window, {UploadOutcome::Failed{"Export failed: empty selection", k_session}});
    EXPECT_EQ(window->medal().state(), 3);
    ui_auto_upload_done(*window, {UploadOutcome::NotSignedIn{k_session}});

    EXPECT_EQ(notices, (std::vector<std::pair<QString, int>>{
                           {"Uploaded to Medal", 0},
                           {"Medal upload failed: Export failed: empty selection", 2},
                           {"Medal upload failed: Not signed in", 2},
                       }));
    EXPECT_EQ(uploaded, std::vector<std::string>{"c1"});
    EXPECT_EQ(window->medal().state(), 0);
    EXPECT_EQ(stored(), std::nullopt);

    // Without a notice hook the window shows it at once.
    medal_ui_state().context.show_notice = nullptr;
    ui_auto_upload_done(*window, {UploadOutcome::Failed{"down"}});
    EXPECT_EQ(window->props().notice_text(), "Medal upload failed: down");
    EXPECT_EQ(window->props().notice_kind(), 2);
    EXPECT_TRUE(window->props().notice_visible());
}

// The user signed out, or in as someone else, before an automatic upload's outcome came: it is none of the
// next account's, and shows nothing, lists nothing and signs nobody out.
TEST_F(MedalUi, AnAutomaticUploadOfAnAccountSignedOutShowsNothingToTheNext) {
    init();
    std::vector<std::string> uploaded;
    medal_ui_state().context.uploaded = [&](ui::MainWindow&, const medal::MedalContent& content) {
        uploaded.push_back(content.contentId);
    };
    medal::MedalContent content;
    content.contentId = "c1";
    struct Case {
        const char* name;
        std::optional<MedalSession> stored_now;
        UploadOutcome outcome;
    };
    const Case cases[] = {
        {"uploaded, then someone else signed in", k_next_session, {UploadOutcome::Uploaded{content, k_session}}},
        {"refused, then someone else signed in", k_next_session, {UploadOutcome::NotSignedIn{k_session}}},
        {"failed, then someone else signed in", k_next_session, {UploadOutcome::Failed{"down", k_session}}},
        {"failed, then signed out", std::nullopt, {UploadOutcome::Failed{"down", k_session}}},
        {"nobody was signed in, then someone was", k_next_session, {UploadOutcome::NotSignedIn{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored_now) {
            ASSERT_TRUE(medal::cred_save_session(*c.stored_now, *world.env.secrets));
        } else {
            ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
        }
        window->medal().set_state(c.stored_now ? 3 : 0);
        ui_auto_upload_done(*window, c.outcome);
        EXPECT_TRUE(notices.empty()) << notices.front().first.toStdString();
        EXPECT_TRUE(uploaded.empty());
        EXPECT_EQ(uploads_resets, 0);
        EXPECT_EQ(stored(), c.stored_now);
        EXPECT_EQ(window->medal().state(), c.stored_now ? 3 : 0);
        notices.clear();
    }
}

TEST_F(MedalUi, TheSaveFlowsHookUploadsOnItsOwnThread) {
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal_ui_init(*window, Settings{}, context_with_media(temp.path()));
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    // The service is not in the mood: the hook's worth is that the outcome comes back as a notice.
    world.api.on("GET", "/capabilities", {json_reply(200, R"({"uploadImportedClips":false})")});

    std::vector<int> running;  // the count of automatic uploads, as it changes
    QObject::connect(&window->medal(), &ui::MedalState::auto_uploads_running_changed, window.get(),
                     [&] { running.push_back(window->medal().auto_uploads_running()); });
    auto hook = auto_upload_hook(*window);
    std::thread save_thread([&] { hook(clip, std::string("Game"), Placement{}); });
    save_thread.join();
    ASSERT_TRUE(wait_for([&] { return !notices.empty(); }));
    EXPECT_EQ(notices[0], std::make_pair(QString("Medal upload failed: verify your phone number on web.invalid "
                                                 "before uploading"),
                                         2));
    // Counted while it ran, so that closing without a tray waits for it.
    EXPECT_EQ(running, (std::vector<int>{1, 0}));
}

TEST_F(MedalUi, TheUploadDialogsExportThenUploadReportsOnTheUiThread) {
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    medal::fakes::script_upload(world, storage);
    medal_ui_init(*window, Settings{}, context_with_media(temp.path()));

    std::vector<std::pair<std::uint32_t, bool>> reports;
    std::optional<UploadOutcome> done;
    ExportUploadJob job{clip, 0s, 1s, std::nullopt, "Title", "", 1, k_session, {}, nullptr};
    ASSERT_TRUE(medal_export_upload_start(
        *window, job, std::make_shared<std::atomic<bool>>(false),
        [&](ui::MainWindow&, std::uint32_t percent, bool uploading) { reports.emplace_back(percent, uploading); },
        [&](ui::MainWindow&, const UploadOutcome& outcome) { done = outcome; }));
    ASSERT_TRUE(wait_for([&] { return done.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<UploadOutcome::Uploaded>(done->value));
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), std::make_pair(50u, false));
    EXPECT_EQ(reports.back(), std::make_pair(100u, true));
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

struct StopCase {
    const char* name;
    enum class Held { capabilities, creation, storage } held;  // the step of the run the service holds
    bool close;                                                // the program closes right after the sign-out
};

class SignedOutDuringAnAutomaticUpload : public MedalUi, public ::testing::WithParamInterface<StopCase> {};

// Automatic upload on: the user signs out while the service holds a step of the account's upload, and signs in
// as someone else. The run stops; the clip it made is deleted with the old session, and only then does that
// session end on the service (within its grace when the program closes at once). The next account hears
// nothing of it.
TEST_P(SignedOutDuringAnAutomaticUpload, StopsAndDeletesWhatItMadeBeforeTheSessionEnds) {
    using Held = StopCase::Held;
    const StopCase& c = GetParam();
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal_ui_init(*window, Settings{}, context_with_media(temp.path()));
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    auto& state = window->medal();
    state.set_state(3);
    medal::fakes::StorageFake storage;
    medal::fakes::script_upload(world, storage);
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    std::function<bool()> reached = [this] { return held.waiting() == 1; };
    switch (c.held) {
        case Held::capabilities:
            answer_when_open("GET", "/capabilities", json_reply(200, "{}"));
            break;
        case Held::creation: {
            // Slow after the sign-out too: a creation cut short would end before its answer.
            auto created = json_reply(200, R"({"contentId":12345})");
            created.delay = 2s;
            answer_when_open("POST", "/users/u1/content", created);
            break;
        }
        case Held::storage: {
            auto silent = json_reply(200, "{}");
            silent.delay = 60s;
            storage.fail_put({medal::fakes::StorageFake::Fault::Kind::status, 0, silent});
            reached = [&storage] {
                const auto requests = storage.requests();
                return std::any_of(requests.begin(), requests.end(), [](const testing::RecordedRequest& request) {
                    return request.method == "PUT" && request.complete;
                });
            };
            break;
        }
    }
    const bool made = c.held != Held::capabilities;

    auto_upload_hook (*window)(clip, std::nullopt, Placement{});
    ASSERT_TRUE(wait_for(reached, 30s));
    state.sign_out();
    ASSERT_TRUE(medal::cred_save_session(k_next_session, *world.env.secrets));
    state.set_state(3);
    held.open();
    if (c.close) {
        cleanups.finish(30s);
        EXPECT_EQ(calls_to("DELETE /users/u1/sessions/@current"), 1u) << "reached the service before the close";
    }
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /users/u1/sessions/@current") == 1; }, 30s));
    ASSERT_TRUE(wait_for([&] { return state.auto_uploads_running() == 0; }, 30s));
    settle();

    std::vector<std::string> deletions;  // what was deleted, with whose session
    for (const auto& request : world.api.requests()) {
        if (request.method == "DELETE")
            deletions.push_back(request.target + " as " + request.header("X-Authentication").value_or("nobody"));
    }
    std::vector<std::string> wanted;
    if (made) wanted.push_back("/api/content/12345 as u1,key1");
    wanted.push_back("/api/users/u1/sessions/@current as u1,key1");
    EXPECT_EQ(deletions, wanted);
    EXPECT_EQ(calls_to("POST /users/u1/content"), made ? 1u : 0u);
    EXPECT_EQ(calls_to("POST /tasks/99/checksum"), 0u) << "nothing was published";
    EXPECT_TRUE(notices.empty()) << notices.front().first.toStdString();
    EXPECT_EQ(stored(), k_next_session);
    EXPECT_EQ(state.state(), 3);
}

INSTANTIATE_TEST_SUITE_P(Steps, SignedOutDuringAnAutomaticUpload,
                         ::testing::Values(StopCase{"capabilities", StopCase::Held::capabilities, false},
                                           StopCase{"creation", StopCase::Held::creation, false},
                                           StopCase{"storage", StopCase::Held::storage, false},
                                           StopCase{"storage_then_closed", StopCase::Held::storage, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galvony
