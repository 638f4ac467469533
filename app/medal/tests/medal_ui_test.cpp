// The Medal sign-in on a real main window (offscreen): MedalState's callbacks start the workers,
// whose results come back through the UI thread, against the fake Medal API and the test keyring.
#include "medal_ui.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <ostream>
#include <thread>

#include "galvony/medal/categories.h"
#include "galvony/medal/credentials.h"
#include "galvony/platform/secret_store.h"
#include "galvony/testing/process.h"
#include "medal_fakes.h"
#include "medal_ui_fixture.h"
#include "ui_test_support.h"
#include "ui_window.h"

namespace galvony {
namespace {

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
        cleanups.finish(std::chrono::steady_clock::now() + 4s);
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
    // No provider is offered until the service's list arrives: none moves under the pointer then.
    auto* providers = state.providers();
    ASSERT_NE(providers, nullptr);
    EXPECT_EQ(providers->rowCount(), 0);
    const auto names = providers->roleNames();
    const int name_role = names.key("name");
    const int icon_role = names.key("icon");

    // The service refuses the stored session: signed out locally.
    ASSERT_TRUE(wait_for([&] { return state.state() == 0; }));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(uploads_resets, 1);
    held.open();
    ASSERT_TRUE(wait_for([&] { return state.providers()->rowCount() == 2; }));
    // In the service's order, each with its logo where one is known.
    EXPECT_EQ(state.providers()->index(0, 0).data(name_role).toString(), "steam");
    EXPECT_FALSE(state.providers()->index(0, 0).data(icon_role).toString().isEmpty());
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

// The service's names with a line feed and a tab in them, an account's and the sign-in providers': the settings
// page draws each on one line, each of them a space, and a tool reads it so; a provider's button still hands the
// service back its key as it was listed.
TEST_F(MedalUi, NamesFromTheServiceShowOnOneLine) {
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    init();
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u1","userName":"Ann\tthe\nfirst"})")});
    world.api.on("GET", "/auth-providers", {json_reply(200, R"([{"name":"new\nprov"},{"name":"tab\tprov"}])")});
    world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    world.api.on("POST", "/connections", {error_reply(503, "later")});
    auto& state = window->medal();
    window->props().set_view_state(2);
    window->show();
    QQuickItem* const page = window->quick_window().contentItem();

    state.start_sign_in();
    ASSERT_TRUE(wait_for([&] { return !state.account_name().isEmpty(); }));
    ASSERT_TRUE(wait_for([&] { return state.providers()->rowCount() == 2; }));
    ui::testing::settle();
    const auto names = ui::testing::find_items(page, "MedalAccountName");
    ASSERT_EQ(names.size(), 1u);
    ui::testing::expect_one_line_as_drawn(names.front(), "Ann the first");

    state.sign_out();
    ui::testing::settle();
    const auto buttons = ui::testing::find_items(page, "SignInProviderButton");
    ASSERT_EQ(buttons.size(), 2u);
    const std::pair<QString, QString> shown_and_key[] = {{"new prov", "new\nprov"}, {"tab prov", "tab\tprov"}};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const auto& [shown, key] = shown_and_key[i];
        SCOPED_TRACE(shown.toStdString());
        const auto labels = ui::testing::find_items(buttons[i], "SignInProviderLabel");
        ASSERT_EQ(labels.size(), 1u);
        ui::testing::expect_one_line_as_drawn(labels.front(), shown);
        const QRectF drawn = ui::testing::drawn_box(labels.front()->findChild<QQuickItem*>("TextLabelText"));
        EXPECT_TRUE(ui::testing::scene_rect(buttons[i]).contains(drawn)) << "drawn inside its own button";
        EXPECT_EQ(buttons[i]->property("name").toString(), key);
    }
    QMetaObject::invokeMethod(buttons.front(), "clicked");
    ASSERT_TRUE(wait_for([&] { return calls_to("POST /connections") == 1; }));
    EXPECT_EQ(world.api.requests().back().body, R"({"provider":"new\nprov"})");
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

struct ProvidersCase {
    const char* name;
    testing::FakeReply answer;
    // The providers offered once the answer came; none for the built-in list.
    std::optional<QStringList> offered;
};
void PrintTo(const ProvidersCase& c, std::ostream* out) { *out << c.name; }

class ProviderGrid : public MedalUi, public ::testing::WithParamInterface<ProvidersCase> {};

// While the service's list is on its way the form offers no provider, so no button moves to another
// provider under the pointer when it comes. When the service cannot say, the providers with a known
// logo are offered, in their own order.
TEST_P(ProviderGrid, ComesOnceTheServiceHasAnswered) {
    init();
    answer_when_open("GET", "/auth-providers", GetParam().answer);
    auto& state = window->medal();
    state.start_sign_in();
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));
    settle();
    ASSERT_NE(state.providers(), nullptr);
    EXPECT_EQ(state.providers()->rowCount(), 0) << "nothing offered before the answer";

    held.open();
    const int name_role = state.providers()->roleNames().key("name");
    const auto names = [&] {
        QStringList shown;
        for (int row = 0; row < state.providers()->rowCount(); ++row) {
            shown << state.providers()->index(row, 0).data(name_role).toString();
        }
        return shown;
    };
    ASSERT_TRUE(wait_for([&] { return !names().isEmpty(); }));
    settle();
    QStringList known;
    for (const std::string& key : medal::default_sign_in_providers()) known << QString::fromStdString(key);
    EXPECT_EQ(names(), GetParam().offered.value_or(known));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProviderGrid,
    ::testing::Values(ProvidersCase{"another_order",
                                    json_reply(200, R"([{"name":"xbox"},{"name":"steam"},{"name":"riot"}])"),
                                    QStringList{"xbox", "steam", "riot"}},
                      ProvidersCase{"refusal", error_reply(503, "later"), std::nullopt},
                      ProvidersCase{"empty_list", json_reply(200, "[]"), std::nullopt}),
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

}  // namespace
}  // namespace galvony
