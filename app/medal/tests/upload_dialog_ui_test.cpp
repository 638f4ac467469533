// The upload dialog's handlers on a real main window (offscreen): opening, the capabilities answer,
// the game search, the start of an upload and its outcomes, against the fake Medal API and the test
// keyring. The editor's open clip is a session record without a player.
#include "upload_dialog_ui.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <sstream>

#include "editor_state.h"
#include "galvony/medal/credentials.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/ui_wait.h"
#include "galvony/testing/work_stop.h"
#include "medal_fakes.h"
#include "medal_ui.h"
#include "medal_upload_script.h"
#include "medal_workers.h"
#include "ui_test_support.h"
#include "ui_window.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using medal::MedalCategory;
using medal::MedalError;
using medal::MedalSession;
using medal::fakes::error_reply;
using medal::fakes::FakeWorld;
using medal::fakes::json_reply;
using testing::settle;
using testing::wait_for;

const MedalSession k_session{"u1", "key1"};
const std::filesystem::path k_clip_path = "/clips/Rocket League 2026-01-02 10-11-12.mp4";

class UploadDialogUi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::have_env("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test world's keyring";
        ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        medal_ui_state() = MedalUiState{};
        editor_ui_state().session.reset();
        editor_ui_state().hooks = {};
        editor_ui_state().hooks.library_refresh = [this](ui::MainWindow&) { ++library_refreshes; };

        MedalUiContext context;
        context.env = world.env;
        context.reset_uploads = [this](ui::MainWindow&) { ++uploads_resets; };
        context.show_notice = [this](ui::MainWindow&, const QString& text, int kind) {
            notices.emplace_back(text, kind);
        };
        context.uploaded = [this](ui::MainWindow&, const medal::MedalContent& content) {
            uploaded.push_back(content.contentId);
        };
        context.cleanups = &cleanups;
        context.start_thread = workers.starter();
        medal_ui_init(*window, Settings{}, std::move(context));
        upload_dialog_ui_init(*window);
    }
    void TearDown() override {
        held.open();
        held_too.open();
        // A worker the window started (the sign-in page's list of providers, say) may not have run yet.
        EXPECT_TRUE(wait_for([&] { return workers.idle(); }, 30s)) << "a Medal worker still runs";
        editor_ui_state().session.reset();
        if (!IsSkipped()) (void)medal::cred_delete_session(*world.env.secrets);
    }

    void sign_in() { ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets)); }
    void open_clip(const std::filesystem::path& path = k_clip_path) {
        editor_ui_state().session.emplace();
        editor_ui_state().session->path = path;
        window->props().set_view_state(1);
    }
    std::size_t calls_to(const std::string& call) {
        const auto calls = world.api.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    std::vector<QString> game_names() {
        auto* model = state().game_results();
        const int role = model->roleNames().key("name");
        std::vector<QString> names;
        for (int i = 0; i < model->rowCount(); ++i) names.push_back(model->index(i, 0).data(role).toString());
        return names;
    }
    ui::MedalState& state() { return window->medal(); }
    // The editor's export stood in by a copy of the clip into the given folder; each job is kept.
    void stand_in_export(const testing::TempDir& temp) {
        auto& context = medal_ui_state().context;
        context.media.clip_duration = [](const std::filesystem::path&) -> Result<std::chrono::nanoseconds> {
            return std::chrono::nanoseconds(1s);
        };
        context.media.prepare_overlay = [](const std::filesystem::path&,
                                           const std::atomic<bool>&) -> Result<std::shared_ptr<const UploadOverlay>> {
            return std::shared_ptr<const UploadOverlay>();
        };
        context.media.export_clip = [this](const UploadExportJob& job,
                                           const ExportProgressFn& progress) -> Expected<void, UploadExportError> {
            exports.push_back(job);
            progress(0.5);
            std::filesystem::copy_file(job.clip, job.output);
            return {};
        };
        context.temp_path = [&temp]() -> Result<std::filesystem::path> { return upload_temp_path(temp.path()); };
    }
    // A signed-in user's form, shown, ready to upload `clip` through the stood-in export.
    void ready_to_upload(const std::filesystem::path& clip, const testing::TempDir& temp) {
        stand_in_export(temp);
        sign_in();
        open_clip(clip);
        window->show();
        state().set_upload_state(2);
    }

    // Outlive the fake, whose answers may wait at them.
    medal::fakes::Gate held{30s};
    medal::fakes::Gate held_too{30s};
    FakeWorld world;
    std::unique_ptr<ui::MainWindow> window;
    int uploads_resets = 0;
    int library_refreshes = 0;
    std::vector<std::pair<QString, int>> notices;
    std::vector<std::string> uploaded;
    // What the user left on the service is put away on threads that use the fake; they are stopped
    // before it goes, as the program's are at its end.
    ServiceCleanups cleanups;
    medal::fakes::MedalWorkers workers;
    std::vector<UploadExportJob> exports;
};

TEST_F(UploadDialogUi, OpeningWithoutASessionGoesToTheSettingsPage) {
    const auto& callbacks = state().callbacks;
    for (const auto* installed : {&callbacks.open_upload_dialog, &callbacks.start_upload, &callbacks.cancel_upload,
                                  &callbacks.open_uploaded_clip, &callbacks.open_medal_site}) {
        EXPECT_TRUE(installed->installed());
    }
    EXPECT_TRUE(callbacks.search_games.installed());

    open_clip();
    window->props().set_editor_playing(true);
    state().open_upload_dialog();
    EXPECT_FALSE(window->props().editor_playing());
    EXPECT_EQ(state().upload_state(), 0);
    EXPECT_FALSE(editor_ui_state().session) << "the editor was closed";
    EXPECT_EQ(library_refreshes, 1);
    EXPECT_EQ(window->props().view_state(), 2);

    // While an export runs the editor stays, and only the library page gives way to the settings.
    open_clip();
    window->props().set_exporting(true);
    state().open_upload_dialog();
    EXPECT_TRUE(editor_ui_state().session);
    EXPECT_EQ(window->props().view_state(), 1);
    EXPECT_EQ(library_refreshes, 1);
    settle(100ms);
    EXPECT_EQ(calls_to("GET /capabilities"), 0u);
}

TEST_F(UploadDialogUi, OpeningResetsTheFormAndTheCapabilitiesDecideTheState) {
    struct Case {
        const char* capabilities;
        int upload_state;
        double limit;
    };
    const Case cases[] = {
        {R"({"uploadImportedClips":true,"uploadedContentMaxDurationSeconds":60})", 2, 64},
        {R"({"uploadImportedClips":false})", 3, 1200},
        {"{}", 2, 1200},
        {R"({"uploadedContentMaxDurationSeconds":0})", 2, 1200},
    };
    sign_in();
    open_clip("/clips/Galvony 2026-01-02 10-11-12.mp4");  // saved without a game: no guess
    window->props().set_editor_clip_title("My clip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        world.api.on("GET", "/capabilities", {json_reply(200, c.capabilities)});
        state().set_upload_state(0);
        state().set_game_query("old");
        state().set_upload_game_id("old");
        state().set_upload_privacy(2);
        state().set_upload_link("https://old");
        state().set_upload_message("old");
        state().set_upload_progress(0.5f);
        state().open_upload_dialog();
        EXPECT_EQ(state().upload_state(), 1);
        EXPECT_EQ(state().upload_title(), "My clip");
        EXPECT_EQ(state().game_query(), "");
        EXPECT_EQ(state().upload_game_id(), "");
        EXPECT_EQ(state().upload_privacy(), 0);
        EXPECT_EQ(state().upload_link(), "");
        EXPECT_EQ(state().upload_message(), "");
        EXPECT_EQ(state().upload_progress(), 0.0f);
        ASSERT_TRUE(wait_for([&] { return state().upload_state() != 1; }));
        EXPECT_EQ(state().upload_state(), c.upload_state);
        EXPECT_EQ(medal_ui_state().upload_length_limit, c.limit);
        EXPECT_EQ(world.api.requests().back().header("X-Authentication"), "u1,key1");
    }
    EXPECT_EQ(calls_to("GET /categories/search?q=Galvony&context=MAIN_SEARCH&limit=10"), 0u);
}

TEST_F(UploadDialogUi, TheClipsGameIsSearchedAsSoonAsTheFormIsReady) {
    sign_in();
    open_clip();
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    world.api.on("GET", "/categories/slug/rocket-league",
                 {json_reply(200, R"({"categoryId":"rl","categoryName":"Rocket League","isGame":true})")});
    state().open_upload_dialog();
    ASSERT_TRUE(wait_for([&] { return state().upload_game_id() == "rl"; }));
    EXPECT_EQ(state().game_query(), "Rocket League");
    EXPECT_EQ(state().game_results()->rowCount(), 0);
}

// A name renamed by hand may hold a tab or a line feed: the game is searched for as the clip's card
// shows its name, each of them a space.
TEST_F(UploadDialogUi, TheGameOfANameWithATabIsSearchedAsItsCardShowsIt) {
    sign_in();
    open_clip("/clips/Some\tGame\nTwo 2026-01-02 10-11-12.mp4");
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    state().open_upload_dialog();
    // No game of that exact name: the list is searched.
    ASSERT_TRUE(wait_for(
        [&] { return calls_to("GET /categories/search?q=Some%20Game%20Two&context=MAIN_SEARCH&limit=10") == 1; }));
    EXPECT_EQ(state().game_query(), "Some Game Two");
}

// Game names from the service with a line feed and a tab in them: each row of the result list is drawn on one
// line, and so is the chosen game's name in the field, each of them a space, as a tool reads them.
TEST_F(UploadDialogUi, GameNamesFromTheServiceShowOnOneLine) {
    sign_in();
    open_clip("/clips/Galvony 2026-01-02 10-11-12.mp4");
    window->show();
    state().set_upload_state(2);
    QQuickItem* const dialog = window->quick_window().contentItem();
    world.api.on("GET", "/categories/slug/ab", {error_reply(404, "none")});
    world.api.on("GET", "/categories/search?q=ab&context=MAIN_SEARCH&limit=10",
                 {json_reply(200, R"({"items":[{"categoryId":"1","categoryName":"Abc\tde\nfg"}]})")});
    state().search_games("ab");
    ASSERT_TRUE(wait_for([&] { return state().game_results()->rowCount() == 1; }));
    ui::testing::settle();
    const auto rows = ui::testing::find_items(dialog, "GameResultName");
    ASSERT_EQ(rows.size(), 1u);
    ui::testing::expect_one_line_as_drawn(rows.front(), "Abc de fg");

    world.api.on("GET", "/categories/slug/rocket-league-two",
                 {json_reply(200, R"({"categoryId":"rl","categoryName":"Rocket\tLeague\nTwo","isGame":true})")});
    state().search_games("Rocket League Two");
    ASSERT_TRUE(wait_for([&] { return state().upload_game_id() == "rl"; }));
    ui::testing::settle();
    const auto fields = ui::testing::find_items(dialog, "game_input");
    ASSERT_EQ(fields.size(), 1u);
    ui::testing::expect_one_line_as_drawn(fields.front(), "Rocket League Two");
}

TEST_F(UploadDialogUi, CapabilityErrorsAndLateAnswers) {
    sign_in();
    open_clip();
    state().set_upload_state(1);
    ui_capabilities_loaded(*window, k_session, MedalError::api(500, "Service down"));
    EXPECT_EQ(state().upload_state(), 2);
    EXPECT_EQ(state().upload_message(), "Service down");
    EXPECT_EQ(medal_ui_state().upload_length_limit, 0);

    // The dialog was closed before the answer came.
    state().set_upload_state(0);
    ui_capabilities_loaded(*window, k_session, medal::MedalCapabilities{false, 60.0});
    EXPECT_EQ(state().upload_state(), 0);
    EXPECT_EQ(medal_ui_state().upload_length_limit, 0);

    state().set_upload_state(1);
    ui_capabilities_loaded(*window, k_session, MedalError(MedalError::NotSignedIn{}));
    EXPECT_EQ(state().upload_state(), 0);
    EXPECT_EQ(uploads_resets, 1);
    EXPECT_EQ(window->props().view_state(), 2);
    auto stored = medal::cred_load_session(*world.env.secrets);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::nullopt);
}

// The service holds the capabilities request of one opening of the dialog; the user closes the dialog, maybe signs
// out and in as someone else, and opens it again. Then the first request is answered: a refusal (its session was
// ended by the sign-out) or an account that may not upload. The answer is of an opening the user left: it signs
// nobody out and decides nothing, and the dialog waits for its own answer.
struct EarlierOpeningCase {
    const char* name;
    bool other_account;
    testing::FakeReply first_answer;
};

void PrintTo(const EarlierOpeningCase& c, std::ostream* out) { *out << c.name; }

class EarlierOpening : public UploadDialogUi, public ::testing::WithParamInterface<EarlierOpeningCase> {};

TEST_P(EarlierOpening, AnswersNothingOfTheOpeningAfterIt) {
    const EarlierOpeningCase& c = GetParam();
    sign_in();
    state().set_state(3);
    open_clip("/clips/Galvony 2026-01-02 10-11-12.mp4");  // saved without a game: no search
    std::atomic<int> asked{0};
    std::atomic<bool> first_answered{false};
    world.api.on("GET", "/capabilities", [&, first_answer = c.first_answer](const testing::RecordedRequest&) {
        if (asked.fetch_add(1) == 0) {
            held.pass();
            first_answered = true;
            return first_answer;
        }
        held_too.pass();
        return json_reply(200, "{}");
    });
    world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    world.api.on("POST", "/authentication", {json_reply(200, R"({"userId":"u2","key":"key2"})")});
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u2","userName":"second"})")});

    state().open_upload_dialog();
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));
    state().set_upload_state(0);  // Cancel, or a click on the scrim
    // The request's thread hears the close, though the service still holds the answer.
    EXPECT_TRUE(wait_for([] { return testing::threads_named("galvony-medal").empty(); }));
    if (c.other_account) {
        state().sign_out();
        state().sign_in("two@example.com", "pw");
        ASSERT_TRUE(wait_for([&] { return state().state() == 3 && state().account_name() == "second"; }));
    }
    const MedalSession account = c.other_account ? MedalSession{"u2", "key2"} : k_session;
    state().open_upload_dialog();
    ASSERT_TRUE(wait_for([&] { return held_too.waiting() == 1; }));

    held.open();
    ASSERT_TRUE(wait_for([&] { return first_answered.load(); }));
    settle(300ms);  // time enough for an answer that would still be taken
    EXPECT_EQ(state().upload_state(), 1) << "still waiting for its own answer";
    EXPECT_EQ(state().state(), 3);
    auto stored = medal::cred_load_session(*world.env.secrets);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, account);

    held_too.open();
    ASSERT_TRUE(wait_for([&] { return state().upload_state() != 1; }));
    EXPECT_EQ(state().upload_state(), 2) << "its own answer: the account may upload";
    EXPECT_EQ(state().upload_message(), "");
    EXPECT_EQ(window->props().view_state(), 1) << "still in the editor";
    EXPECT_EQ(state().state(), 3);
    stored = medal::cred_load_session(*world.env.secrets);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, account);
    EXPECT_EQ(uploads_resets, c.other_account ? 1 : 0) << "only the user's own sign-out";
    EXPECT_EQ(calls_to("DELETE /users/u2/sessions/@current"), 0u);
    // The sign-out ends the first session on the service in the background, which a busy machine may send last.
    const auto requests = world.api.requests();
    const auto last_asked =
        std::find_if(requests.rbegin(), requests.rend(), [](const testing::RecordedRequest& request) {
            return request.method == "GET" && request.target.ends_with("/capabilities");
        });
    ASSERT_NE(last_asked, requests.rend());
    EXPECT_EQ(last_asked->header("X-Authentication"), account.user_id + "," + account.key);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, EarlierOpening,
    ::testing::Values(EarlierOpeningCase{"other_account_refused", true, error_reply(401, "who")},
                      EarlierOpeningCase{"other_account_may_not_upload", true,
                                         json_reply(200, R"({"capabilities":{"uploadImportedClips":false}})")},
                      EarlierOpeningCase{"same_account_refused", false, error_reply(401, "who")},
                      EarlierOpeningCase{"same_account_may_not_upload", false,
                                         json_reply(200, R"({"capabilities":{"uploadImportedClips":false}})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadDialogUi, SearchesAskOnlyForTwoCharactersOrMore) {
    sign_in();
    state().set_upload_state(2);
    world.api.on("GET", "/categories/slug/ab", {error_reply(404, "none")});
    world.api.on("GET", "/categories/search?q=ab&context=MAIN_SEARCH&limit=10",
                 {json_reply(200, R"({"items":[{"categoryId":"1","categoryName":"Abc"}]})")});
    const char* too_short[] = {"a", "  ", " b "};
    for (const char* query : too_short) {
        ui_game_search_done(*window, medal::GameCategoryNoMatch{{{"9", "Kept", std::nullopt, true}}});
        ASSERT_EQ(state().game_results()->rowCount(), 1);
        const Errand before = medal_ui_state().game_search.get();
        state().search_games(query);
        EXPECT_FALSE(before.current()) << "a search still under way is left: " << query;
        EXPECT_EQ(state().game_results()->rowCount(), 0) << query;
    }
    state().search_games("  ab\t");
    ASSERT_TRUE(wait_for([&] { return state().game_results()->rowCount() == 1; }));
    EXPECT_EQ(game_names(), std::vector<QString>{"Abc"});
    EXPECT_EQ(calls_to("GET /categories/search?q=ab&context=MAIN_SEARCH&limit=10"), 1u);

    // Two characters of another script are two characters, not six bytes.
    world.api.on("GET", "/categories/search?q=%E5%8E%9F%E7%A5%9E&context=MAIN_SEARCH&limit=10",
                 {json_reply(200, R"({"items":[]})")});
    state().search_games(QString::fromUtf8("原神"));
    ASSERT_TRUE(wait_for(
        [&] { return calls_to("GET /categories/search?q=%E5%8E%9F%E7%A5%9E&context=MAIN_SEARCH&limit=10") == 1; }));

    // Without a stored session nothing is asked and the list stays.
    ASSERT_TRUE(wait_for([&] { return state().game_results()->rowCount() == 0; }));
    ui_game_search_done(*window, medal::GameCategoryNoMatch{{{"9", "Kept", std::nullopt, true}}});
    ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
    const auto sent = world.api.requests().size();
    state().search_games("abc");
    settle(100ms);
    EXPECT_EQ(world.api.requests().size(), sent);
    EXPECT_EQ(game_names(), std::vector<QString>{"Kept"});
}

TEST_F(UploadDialogUi, OnlyTheNewestSearchInTheReadyFormIsTaken) {
    state().set_upload_state(2);
    std::vector<MedalCategory> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({std::to_string(i), "Game " + std::to_string(i), std::nullopt, true});

    ui_game_search_done(*window, medal::GameCategoryNoMatch{ten});
    EXPECT_EQ(game_names(), (std::vector<QString>{"Game 0", "Game 1", "Game 2", "Game 3", "Game 4", "Game 5"}));
    ui_game_search_done(*window, medal::GameCategoryFailed{MedalError::network("down")});
    EXPECT_EQ(state().game_results()->rowCount(), 0);
    EXPECT_EQ(state().upload_message(), "") << "no message for a failed search";

    ui_game_search_done(*window, medal::GameCategoryMatch{{"rl", "Rocket League", std::nullopt, true}});
    EXPECT_EQ(state().upload_game_id(), "rl");
    EXPECT_EQ(state().game_query(), "Rocket League");
    ui_game_search_done(*window, medal::GameCategoryNoMatch{ten});
    EXPECT_EQ(state().game_results()->rowCount(), 0) << "a game is chosen";

    state().set_upload_game_id("");
    state().set_upload_state(4);
    ui_game_search_done(*window, medal::GameCategoryNoMatch{ten});
    EXPECT_EQ(state().game_results()->rowCount(), 0) << "not in the form";
}

// Two searches typed one after the other, the first answered last; then a search of an opening the user closed,
// answered in the form of the next opening. Only the search the form waits for shows its list.
TEST_F(UploadDialogUi, ASearchTheUserLeftShowsNothing) {
    sign_in();
    open_clip("/clips/Galvony 2026-01-02 10-11-12.mp4");  // saved without a game: no search of its own
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    std::atomic<int> answered{0};
    const auto held_search = [&](medal::fakes::Gate& gate, std::string name) {
        return [&gate, &answered, name](const testing::RecordedRequest&) {
            gate.pass();
            ++answered;
            return json_reply(200, R"({"items":[{"categoryId":"1","categoryName":")" + name + R"("}]})");
        };
    };
    const auto search = [](const char* query) {
        return std::string("/categories/search?q=") + query + "&context=MAIN_SEARCH&limit=10";
    };
    // Names the queries do not match, so that each answer is a list.
    world.api.on("GET", search("first"), held_search(held, "Game A"));
    world.api.on("GET", search("second"),
                 {json_reply(200, R"({"items":[{"categoryId":"2","categoryName":"Game B"}]})")});
    world.api.on("GET", search("third"), held_search(held_too, "Game C"));
    const auto rows = [&] { return state().game_results() ? state().game_results()->rowCount() : 0; };

    state().open_upload_dialog();
    ASSERT_TRUE(wait_for([&] { return state().upload_state() == 2; }));
    state().search_games("first");
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));
    state().search_games("second");
    ASSERT_TRUE(wait_for([&] { return rows() == 1; }));
    EXPECT_EQ(game_names(), std::vector<QString>{"Game B"});
    held.open();
    ASSERT_TRUE(wait_for([&] { return answered == 1; }));
    settle(300ms);  // time enough for an answer that would still be taken
    EXPECT_EQ(game_names(), std::vector<QString>{"Game B"});

    state().search_games("third");
    ASSERT_TRUE(wait_for([&] { return held_too.waiting() == 1; }));
    state().set_upload_state(0);
    state().open_upload_dialog();
    ASSERT_TRUE(wait_for([&] { return state().upload_state() == 2; }));
    held_too.open();
    ASSERT_TRUE(wait_for([&] { return answered == 2; }));
    settle(300ms);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(state().game_query(), "");
    EXPECT_EQ(state().upload_game_id(), "");
}

TEST_F(UploadDialogUi, StartChecksTheClipTheLengthAndTheSession) {
    state().set_upload_state(2);
    state().start_upload();
    EXPECT_EQ(state().upload_state(), 0) << "no clip in the editor";

    open_clip();
    medal_ui_state().upload_length_limit = upload_length_limit_for({true, 60.0});
    window->props().set_editor_in(10);
    window->props().set_editor_out(80);
    state().set_upload_state(2);
    state().start_upload();
    EXPECT_EQ(state().upload_state(), 2);
    EXPECT_EQ(state().upload_message(), "Max length is 1:04");

    // Exactly the limit passes the check; here the missing session ends it.
    window->props().set_editor_out(74);
    state().start_upload();
    EXPECT_EQ(state().upload_state(), 0);
    EXPECT_EQ(uploads_resets, 1);
    EXPECT_EQ(window->props().view_state(), 2);
}

TEST_F(UploadDialogUi, TextsAndCodes) {
    EXPECT_EQ(upload_max_length_text(1200), "Max length is 20:00");
    EXPECT_EQ(upload_max_length_text(64.9), "Max length is 1:04");
    EXPECT_EQ(upload_max_length_text(3605), "Max length is 60:05");
    EXPECT_EQ(upload_privacy_code(0), 1);
    EXPECT_EQ(upload_privacy_code(1), 0);
    EXPECT_EQ(upload_privacy_code(2), 2);
    EXPECT_EQ(upload_privacy_code(7), 1);
    EXPECT_EQ(upload_length_limit_for({std::nullopt, 90.5}), 94.5);
    EXPECT_EQ(upload_length_limit_for({}), 1200);
}

TEST_F(UploadDialogUi, AnUploadRunsToItsLinkWithTheFormsValues) {
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    medal::fakes::script_upload(world, storage);
    stand_in_export(temp);
    sign_in();
    open_clip(clip);
    window->props().set_editor_in(0.25f);
    window->props().set_editor_out(0.75f);
    state().set_upload_state(2);
    state().set_upload_title("Clutch");
    state().set_upload_game_id("rl");
    state().set_upload_privacy(1);
    state().set_upload_message("Max length is 1:04");
    state().set_game_results(nullptr);

    state().start_upload();
    EXPECT_EQ(state().upload_state(), 4);
    EXPECT_EQ(state().upload_stage(), "Exporting");
    EXPECT_EQ(state().upload_progress(), 0.0f);
    EXPECT_EQ(state().upload_message(), "");
    ASSERT_TRUE(wait_for([&] { return state().upload_state() == 5; }));
    EXPECT_EQ(state().upload_link(), "https://medal.invalid/c/1");
    EXPECT_EQ(uploaded, std::vector<std::string>{"12345"});
    EXPECT_EQ(medal_ui_state().upload_cancel, nullptr);
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].start, 250ms);
    EXPECT_EQ(exports[0].end, 750ms);
    EXPECT_FALSE(exports[0].overlay) << "the overlay switch is off";
    const auto requests = world.api.requests();
    const auto created = std::find_if(requests.begin(), requests.end(),
                                      [](const auto& request) { return request.target == "/api/users/u1/content"; });
    ASSERT_NE(created, requests.end());
    EXPECT_NE(created->body.find(R"("contentTitle":"Clutch")"), std::string::npos) << created->body;
    EXPECT_NE(created->body.find(R"("categoryId":"rl")"), std::string::npos) << created->body;
    const auto published = std::find_if(requests.rbegin(), requests.rend(), [](const auto& request) {
        return request.target == "/api/content/12345" && request.method == "POST";
    });
    ASSERT_NE(published, requests.rend());
    EXPECT_NE(published->body.find(R"("privacy":0)"), std::string::npos) << published->body;
}

// The service asks for a minute's wait before the checksum, the user cancels, and the service then holds
// its answer to the DELETE of the half-made clip for many seconds. The dialog leaves "Uploading" at once
// all the same; the DELETE still goes, and a program that closes meanwhile stops it within its grace.
TEST_F(UploadDialogUi, ACancelIsAnsweredAtOnceWhileTheServiceHoldsTheDeletion) {
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    medal::fakes::script_upload(world, storage);
    world.api.on("POST", "/tasks/99/checksum", {json_reply(503, "", {{"Retry-After", "60"}})});
    auto held = json_reply(204, "");
    held.delay = 20s;
    world.api.on("DELETE", "/content/12345", {held});
    medal_ui_state().context.env.clock = &medal::system_clock();  // the service's minute is a real one
    ready_to_upload(clip, temp);

    state().start_upload();
    ASSERT_TRUE(wait_for([&] { return calls_to("POST /tasks/99/checksum") == 1; }, 30s));
    settle(200ms);  // the answer arrives and its wait begins
    const auto clicked = std::chrono::steady_clock::now();
    state().cancel_upload();
    ASSERT_TRUE(wait_for([&] { return state().upload_state() != 4; }, 30s));
    // About at once: the bound leaves room for a machine with every core busy, far short of the DELETE's hold.
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 3s);
    EXPECT_EQ(state().upload_state(), 2) << "back to the form";
    EXPECT_EQ(state().upload_message(), "");
    EXPECT_TRUE(notices.empty());

    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /content/12345") == 1; }));
    EXPECT_EQ(cleanups.running(), 1u);
    EXPECT_EQ(calls_to("POST /content/12345"), 1u) << "the settings, never a publication";
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));

    const auto closing = std::chrono::steady_clock::now();
    cleanups.finish(closing + 300ms);
    const auto took = std::chrono::steady_clock::now() - closing;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(cleanups.running(), 0u);
    EXPECT_EQ(calls_to("DELETE /content/12345"), 1u);
}

// The user quits while the service holds the answer to the bytes of an upload from the dialog. The upload is the
// user's own act, which quitting leaves: the closing program stops the transfer and deletes the clip it half made
// on the service within its grace, as it ends a sign-in the user left.
TEST_F(UploadDialogUi, QuittingDuringAnUploadDeletesTheHalfMadeClipWithinTheGrace) {
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    medal::fakes::script_upload(world, storage);
    auto held_bytes = json_reply(200, "");
    held_bytes.delay = 30s;
    storage.fail_put({medal::fakes::StorageFake::Fault::Kind::status, 0, held_bytes});
    ready_to_upload(clip, temp);

    state().start_upload();
    const auto bytes_sent = [&] {
        const auto calls = storage.calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.starts_with("PUT bytes 0-"); });
    };
    ASSERT_TRUE(wait_for(bytes_sent, 30s));
    EXPECT_EQ(cleanups.running(), 1u) << "the upload is held";

    // The event loop has ended; the program gives what it leaves on the service its grace.
    cleanups.finish(std::chrono::steady_clock::now() + 4s);
    EXPECT_EQ(calls_to("DELETE /content/12345"), 1u) << "reached the service before the program ended";
    EXPECT_EQ(calls_to("POST /tasks/99/checksum"), 0u);
    EXPECT_EQ(cleanups.running(), 0u);
}

// An upload, automatic or from the dialog, whose request the service holds; meanwhile the user signs out and in
// as someone else. The service then refuses the upload or takes it.
enum class UploadKind { automatic, dialog };

struct LateAnswerCase {
    const char* name;
    UploadKind kind;
    bool taken;
    // What the user is shown of the upload all the same.
    std::vector<std::pair<QString, int>> notices;
    int upload_state;
    const char* upload_message;
    const char* upload_link;
};

void PrintTo(const LateAnswerCase& c, std::ostream* out) { *out << c.name; }

class LateUploadAnswer : public UploadDialogUi, public ::testing::WithParamInterface<LateAnswerCase> {};

// The answer that then comes was of the earlier session: the new user stays signed in, with their name and
// their stored session, nothing ends their session on the service, and their uploads list does not gain the
// earlier user's clip. The dialog still reports its outcome (a clip that went up can still be shared); the
// earlier account's automatic upload tells the new one nothing.
TEST_P(LateUploadAnswer, OfAnEarlierSessionLeavesTheNewAccountAlone) {
    const LateAnswerCase& c = GetParam();
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    medal::fakes::script_upload(world, storage);
    stand_in_export(temp);
    sign_in();
    state().set_state(3);
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    world.api.on("POST", "/users/u1/content", [this, taken = c.taken](const testing::RecordedRequest&) {
        held.pass();
        return taken ? json_reply(200, R"({"contentId":12345})") : error_reply(401, "who");
    });
    world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    world.api.on("POST", "/authentication", {json_reply(200, R"({"userId":"u2","key":"key2"})")});
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"u2","userName":"second"})")});

    std::function<bool()> ended;
    if (c.kind == UploadKind::automatic) {
        auto hook = auto_upload_hook(*window);
        hook(clip, std::nullopt, Placement{});
        ended = [&] { return state().auto_uploads_running() == 0; };
    } else {
        open_clip(clip);
        window->show();
        state().set_upload_state(2);
        state().start_upload();
        ended = [&] { return state().upload_state() != 4; };
    }
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }, 30s));
    state().sign_out();
    state().sign_in("two@example.com", "pw");
    ASSERT_TRUE(wait_for([&] { return state().state() == 3 && state().account_name() == "second"; }));
    held.open();
    ASSERT_TRUE(wait_for(ended, 30s));

    EXPECT_EQ(state().state(), 3);
    EXPECT_EQ(state().account_name(), "second");
    auto stored = medal::cred_load_session(*world.env.secrets);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (MedalSession{"u2", "key2"}));
    EXPECT_EQ(calls_to("DELETE /users/u2/sessions/@current"), 0u);
    EXPECT_EQ(uploads_resets, 1) << "only the user's own sign-out";
    EXPECT_EQ(uploaded, std::vector<std::string>{}) << "the earlier user's clip is not listed";

    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(state().upload_state(), c.upload_state);
    EXPECT_EQ(state().upload_message(), c.upload_message);
    EXPECT_EQ(state().upload_link(), c.upload_link);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, LateUploadAnswer,
    ::testing::Values(LateAnswerCase{"automatic_refused", UploadKind::automatic, false, {}, 0, "", ""},
                      LateAnswerCase{"dialog_refused", UploadKind::dialog, false, {}, 2, "Not signed in", ""},
                      LateAnswerCase{"automatic_taken", UploadKind::automatic, true, {}, 0, "", ""},
                      LateAnswerCase{"dialog_taken", UploadKind::dialog, true, {}, 5, "", "https://medal.invalid/c/1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadDialogUi, ProgressIsTakenOnlyWhileUploading) {
    state().set_upload_state(4);
    ui_upload_progress(*window, false, 99);
    EXPECT_EQ(state().upload_stage(), "Exporting");
    EXPECT_FLOAT_EQ(state().upload_progress(), 0.99f);
    ui_upload_progress(*window, true, 3);
    EXPECT_EQ(state().upload_stage(), "Uploading");
    EXPECT_FLOAT_EQ(state().upload_progress(), 0.03f);
    state().set_upload_state(5);
    ui_upload_progress(*window, true, 50);
    EXPECT_FLOAT_EQ(state().upload_progress(), 0.03f);
}

TEST_F(UploadDialogUi, OutcomesWithTheWindowShownAndHidden) {
    struct Case {
        const char* name;
        UploadOutcome outcome;
        bool shown;
        int upload_state;
        const char* message;
        std::vector<std::pair<QString, int>> notices;
    };
    medal::MedalContent content;
    content.contentId = "c1";
    content.contentShareUrl = "https://medal.invalid/c/1";
    const std::vector<Case> cases = {
        {"success", {UploadOutcome::Uploaded{content, k_session}}, true, 5, "earlier", {}},
        {"success hidden", {UploadOutcome::Uploaded{content, k_session}}, false, 5, "earlier", {}},
        {"cancelled", {UploadOutcome::Cancelled{}}, true, 2, "earlier", {}},
        {"cancelled hidden", {UploadOutcome::Cancelled{}}, false, 0, "earlier", {}},
        {"failed", {UploadOutcome::Failed{"Export failed: no space"}}, true, 2, "Export failed: no space", {}},
        {"failed hidden",
         {UploadOutcome::Failed{"Timed out"}},
         false,
         0,
         "Timed out",
         {{"Medal upload failed: Timed out", 2}}},
        {"not signed in", {UploadOutcome::NotSignedIn{k_session}}, true, 2, "Not signed in", {}},
    };
    sign_in();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        if (c.shown) {
            window->show();
        } else {
            window->hide();
        }
        medal_ui_state().upload_cancel = std::make_shared<std::atomic<bool>>(false);
        state().set_upload_message("earlier");
        state().set_upload_link("");
        state().set_upload_state(4);
        ui_upload_done(*window, c.outcome);
        EXPECT_EQ(state().upload_state(), c.upload_state);
        EXPECT_EQ(state().upload_message(), c.message);
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(medal_ui_state().upload_cancel, nullptr);
    }
    EXPECT_EQ(state().upload_link(), "");
    EXPECT_EQ(uploaded, (std::vector<std::string>{"c1", "c1"}));
    EXPECT_EQ(uploads_resets, 1);
}

TEST_F(UploadDialogUi, CancelCloseAndTheLinks) {
    state().cancel_upload();  // nothing runs: nothing to set
    auto flag = std::make_shared<std::atomic<bool>>(false);
    medal_ui_state().upload_cancel = flag;
    state().cancel_upload();
    EXPECT_TRUE(flag->load());

    for (int upload_state : {1, 2, 3, 4, 5}) {
        state().set_upload_state(upload_state);
        upload_dialog_close_idle(*window);
        EXPECT_EQ(state().upload_state(), upload_state <= 3 ? 0 : upload_state);
    }

    const auto opened_file = world.dir.path() / "opened";
    for (const char* link : {"http://medal.invalid/c/1", "javascript:alert(1)", "", "https://medal.invalid/c/2"}) {
        state().set_upload_link(link);
        state().open_uploaded_clip();
    }
    state().open_medal_site();
    const auto lines = [&] {
        std::vector<std::string> found;
        if (!std::filesystem::exists(opened_file)) return found;
        std::istringstream text(testing::read_file(opened_file));
        for (std::string line; std::getline(text, line);) found.push_back(line);
        std::sort(found.begin(), found.end());
        return found;
    };
    ASSERT_TRUE(wait_for([&] { return lines().size() >= 2; }));
    settle(200ms);
    EXPECT_EQ(lines(), (std::vector<std::string>{"https://medal.invalid/c/2", world.env.endpoints.medal_web + "/"}));
}

}  // namespace
}  // namespace galvony
