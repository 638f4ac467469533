// The uploads the account's window starts (offscreen): the automatic upload after a save and the upload
// dialog's export-then-upload, against the fake Medal API and storage and the test keyring.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <thread>

#include "galvony/medal/credentials.h"
#include "medal_fakes.h"
#include "medal_ui.h"
#include "medal_ui_fixture.h"
#include "medal_upload_script.h"

namespace galvony {
namespace {

// Its own suite: the sign-in tests' suite is another file's.
class MedalUiUploads : public MedalUi {
protected:
    // Signed in, with the clip editor stood in for: the service takes an automatic upload whole, and ends the
    // session, unless the test holds a step.
    void signed_in_for_uploads(const std::filesystem::path& temp, medal::fakes::StorageFake& storage) {
        medal_ui_init(*window, Settings{}, context_with_media(temp));
        ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
        window->medal().set_state(3);
        medal::fakes::script_upload(world, storage);
        world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
        world.api.on("DELETE", "/users/u1/sessions/@current", {json_reply(204, "")});
    }
    // The user signs out, and the next account signs in.
    void sign_out_and_in_as_the_next() {
        window->medal().sign_out();
        ASSERT_TRUE(medal::cred_save_session(k_next_session, *world.env.secrets));
        window->medal().set_state(3);
    }
};

TEST_F(MedalUiUploads, AutomaticUploadOutcomesAreNotices) {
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

    // A failure before any account was read (the store could not be) tells of the user's save, whoever is
    // stored by the time it is shown.
    ASSERT_TRUE(medal::cred_save_session(k_next_session, *world.env.secrets));
    notices.clear();
    ui_auto_upload_done(*window, {UploadOutcome::Failed{"Keyring: the collection is locked"}});
    EXPECT_EQ(notices, (std::vector<std::pair<QString, int>>{
                           {"Medal upload failed: Keyring: the collection is locked", 2},
                       }));
    EXPECT_EQ(stored(), k_next_session);

    // Without a notice hook the window shows it at once.
    medal_ui_state().context.show_notice = nullptr;
    ui_auto_upload_done(*window, {UploadOutcome::Failed{"down"}});
    EXPECT_EQ(window->props().notice_text(), "Medal upload failed: down");
    EXPECT_EQ(window->props().notice_kind(), 2);
    EXPECT_TRUE(window->props().notice_visible());
}

// The user signed out, or in as someone else, before an automatic upload's outcome came: it is none of the
// next account's, and shows nothing, lists nothing and signs nobody out.
TEST_F(MedalUiUploads, AnAutomaticUploadOfAnAccountSignedOutShowsNothingToTheNext) {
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

TEST_F(MedalUiUploads, TheSaveFlowsHookUploadsOnItsOwnThread) {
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

TEST_F(MedalUiUploads, TheUploadDialogsExportThenUploadReportsOnTheUiThread) {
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
    // The step of the run the service holds: until the sign-out, or through the close too.
    enum class Held { capabilities, creation, storage, read_back } held;
    std::optional<std::chrono::milliseconds> close_grace;  // the program closes right after the sign-out
    bool held_through_the_close = false;
};

class SignedOutDuringAnAutomaticUpload : public MedalUiUploads, public ::testing::WithParamInterface<StopCase> {};

// Automatic upload on: the user signs out while the service holds a step of the account's upload, and signs in
// as someone else. The run stops; the clip it made is deleted with the old session, and only then does that
// session end on the service (within its grace when the program closes at once; at the close when the service
// holds the upload past it). A clip published before the sign-out stays. The next account hears nothing of it.
TEST_P(SignedOutDuringAnAutomaticUpload, StopsAndDeletesWhatItMadeBeforeTheSessionEnds) {
    using Held = StopCase::Held;
    const StopCase& c = GetParam();
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    signed_in_for_uploads(temp.path(), storage);
    auto& state = window->medal();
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
        case Held::read_back: {
            // Slow after the sign-out too: the stop is heard while the link is still being read.
            auto link = json_reply(200, R"({"contentShareUrl":"https://x.invalid/c"})");
            link.delay = 2s;
            answer_when_open("GET", "/content/12345", link);
            break;
        }
    }
    // What the run has made on the service by the sign-out, and whether it is to go.
    const bool made = c.held != Held::capabilities;
    const bool published = c.held == Held::read_back;
    const bool deleted = made && !published && !c.held_through_the_close;

    auto_upload_hook (*window)(clip, std::nullopt, Placement{});
    ASSERT_TRUE(wait_for(reached, 30s));
    sign_out_and_in_as_the_next();
    if (!c.held_through_the_close) held.open();
    if (c.close_grace) {
        const auto closing = std::chrono::steady_clock::now();
        cleanups.finish(closing + 2 * *c.close_grace);
        EXPECT_EQ(calls_to("DELETE /users/u1/sessions/@current"), 1u) << "reached the service before the close";
        if (c.held_through_the_close) {
            // Half the time for the upload, the other half for the sign-out, which the service answers at once.
            EXPECT_LT(std::chrono::steady_clock::now() - closing, 2 * *c.close_grace + 10s);
        }
    }
    held.open();
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /users/u1/sessions/@current") == 1; }, 30s));
    ASSERT_TRUE(wait_for([&] { return state.auto_uploads_running() == 0; }, 30s));
    settle();

    std::vector<std::string> deletions;  // what was deleted, with whose session
    for (const auto& request : world.api.requests()) {
        if (request.method == "DELETE")
            deletions.push_back(request.target + " as " + request.header("X-Authentication").value_or("nobody"));
    }
    std::vector<std::string> wanted;
    if (deleted) wanted.push_back("/api/content/12345 as u1,key1");
    wanted.push_back("/api/users/u1/sessions/@current as u1,key1");
    EXPECT_EQ(deletions, wanted);
    EXPECT_EQ(calls_to("POST /users/u1/content"), made ? 1u : 0u);
    EXPECT_EQ(calls_to("POST /tasks/99/checksum"), published ? 1u : 0u);
    EXPECT_TRUE(notices.empty()) << notices.front().first.toStdString();
    EXPECT_EQ(stored(), k_next_session);
    EXPECT_EQ(state.state(), 3);
}

INSTANTIATE_TEST_SUITE_P(Steps, SignedOutDuringAnAutomaticUpload,
                         ::testing::Values(StopCase{"capabilities", StopCase::Held::capabilities, std::nullopt, false},
                                           StopCase{"creation", StopCase::Held::creation, std::nullopt, false},
                                           StopCase{"storage", StopCase::Held::storage, std::nullopt, false},
                                           StopCase{"read_back", StopCase::Held::read_back, std::nullopt, false},
                                           StopCase{"storage_then_closed", StopCase::Held::storage, 30s, false},
                                           StopCase{"creation_held_past_the_close", StopCase::Held::creation, 3s,
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clips saved while an account is signed in wait behind its running upload. The user signs out and someone
// else signs in before they are uploaded: they go nowhere, and nothing is sent with the next account's session.
TEST_F(MedalUiUploads, ClipsWaitingBehindAnUploadAreNoneOfTheNextAccounts) {
    const auto clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
    if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
    testing::TempDir temp;
    medal::fakes::StorageFake storage;
    signed_in_for_uploads(temp.path(), storage);
    auto& state = window->medal();
    world.api.on("POST", "/users/u2/content", {json_reply(200, R"({"contentId":777})")});
    auto created = json_reply(200, R"({"contentId":12345})");
    created.delay = 500ms;
    answer_when_open("POST", "/users/u1/content", created);

    const auto hook = auto_upload_hook(*window);
    hook(clip, std::nullopt, Placement{});
    ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }, 30s));
    hook(clip, std::string("Rocket League"), Placement{});
    hook(clip, std::nullopt, Placement{});
    settle(100ms);
    sign_out_and_in_as_the_next();
    held.open();
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /users/u1/sessions/@current") == 1; }, 30s));
    ASSERT_TRUE(wait_for([&] { return state.auto_uploads_running() == 0; }, 30s));
    settle();

    for (const auto& request : world.api.requests()) {
        EXPECT_NE(request.header("X-Authentication"), "u2,key2") << request.method << " " << request.target;
    }
    EXPECT_EQ(calls_to("POST /users/u1/content"), 1u) << "the waiting clips went nowhere";
    EXPECT_TRUE(notices.empty()) << notices.front().first.toStdString();
    EXPECT_EQ(stored(), k_next_session);
}

}  // namespace
}  // namespace galvony
