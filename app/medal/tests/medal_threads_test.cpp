// The bodies of the Medal account threads and the automatic upload against the fake Medal API and
// storage service, with the session in the test world's keyring.
#include "medal_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "galvony/medal/credentials.h"
#include "galvony/platform/part_file.h"
#include "galvony/testing/eventually.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "medal_auto_upload.h"
#include "medal_export_upload.h"
#include "medal_fakes.h"
#include "medal_upload_script.h"
#include "service_cleanups.h"

namespace galvony {

// The tests' overlay: only whether there is one matters here.
struct UploadOverlay {
    int id = 0;
};

namespace {

using namespace std::chrono_literals;
using medal::MedalError;
using medal::MedalSession;
using medal::fakes::error_reply;
using medal::fakes::FakeWorld;
using medal::fakes::json_reply;
using medal::fakes::script_upload;
using medal::fakes::StorageFake;

// The id and the key travel together as "u1,key1" in the X-Authentication header, and the id is
// also part of the paths the fake service must answer, such as /users/u1/content. Changing either
// value means changing the scripted routes and expectations with it.
const MedalSession k_session{"u1", "key1"};
// A sign-in the user still waits for.
const std::atomic<bool> k_go_on{false};

// Starts and ends each test with no session in the keyring, so that a session one test stores
// cannot sign another one in. The tests that need an account save k_session themselves.
class MedalThreads : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but GoogleTest still calls TearDown.
        // That is why TearDown drops the result of its deletion: there may be no keyring to delete
        // from.
        if (!testing::have_env("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test world's keyring";
        ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
    }
    void TearDown() override { (void)medal::cred_delete_session(*world.env.secrets); }

    // Tells a store that cannot be read from one that holds nothing: the first fails the test
    // through the EXPECT, though both come back as nullopt. The loaded value is an optional inside
    // a Result, so the inner dereference yields the optional itself.
    std::optional<MedalSession> stored() {
        auto session = medal::cred_load_session(*world.env.secrets);
        EXPECT_TRUE(session);
        return session ? *session : std::nullopt;
    }

    FakeWorld world;
};

// A secret store that cannot be reached.
class BrokenStore final : public SecretStore {
public:
    // The text comes back in AutomaticUploadFailures as "Keyring: bus gone", so the wording here
    // and there must match.
    Result<void> write(std::string_view, std::string_view) override { return ErrorReport("bus gone"); }
    Result<std::optional<std::string>> read(std::string_view) override { return ErrorReport("bus gone"); }
    Result<void> remove(std::string_view) override { return ErrorReport("bus gone"); }
};

TEST_F(MedalThreads, FinishingASignInNamesTheAccountAndStoresNothing) {
    struct Case {
        testing::FakeReply me;
        std::string name;
    };
    // The name is the userName, then the displayName when the userName is empty, then the user id.
    // The third answer gives the id as the number 7 rather than as a string, and it must still
    // come out as "7".
    const std::vector<Case> cases = {
        {json_reply(200, R"({"userId":"7","userName":"ann","displayName":"Ann"})"), "ann"},
        {json_reply(200, R"({"userId":"7","userName":"","displayName":"Ann"})"), "Ann"},
        {json_reply(200, R"({"userId":7})"), "7"},
        // A failed account read still signs in, nameless.
        {error_reply(500, "down"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.api.on("GET", "/users/@me", {c.me});
        const auto finished = medal_finish_sign_in(world.env, k_session, k_go_on);
        EXPECT_EQ(finished.account_name, c.name);
        EXPECT_EQ(finished.session, k_session);
        // Whoever applies the result stores the session, if the user still wants it.
        EXPECT_EQ(stored(), std::nullopt);
    }
    // The account is read with the session just gained, which is not in the keyring at that point,
    // so the header must come from the session passed in.
    EXPECT_EQ(world.api.requests().back().header("X-Authentication"), "u1,key1");
}

TEST_F(MedalThreads, FirstStepsEndSignedInWithAChallengeOrWithTheError) {
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"9","userName":"nine"})")});
    // Three answers for the three password sign-ins below, taken in this order: a session, a
    // demand for a second factor, a refusal. Moving one of the calls changes which answer it gets.
    world.api.on("POST", "/authentication",
                 {json_reply(200, R"({"userId":"9","key":"k9"})"),
                  json_reply(200, R"({"mfaRequired":true,"challengeToken":"ch","allowedFactors":["PASSKEY"]})"),
                  error_reply(401, "no")});

    // The result has two shapes: a challenge that needs a second step, or a SignInFinished, which
    // itself holds either the account or an error. A refused password is therefore a
    // SignInFinished too, and the tests look inside it for the error.
    auto signed_in = medal_sign_in_run(world.env, "a@b.c", "pw", k_go_on);
    ASSERT_TRUE(std::holds_alternative<SignInFinished>(signed_in));
    const auto& finished = std::get<SignInFinished>(signed_in);
    ASSERT_TRUE(finished) << medal::medal_error_debug(finished.error());
    EXPECT_EQ(finished->account_name, "nine");
    EXPECT_EQ(finished->session, (MedalSession{"9", "k9"}));

    auto challenged = medal_sign_in_run(world.env, "a@b.c", "pw", k_go_on);
    ASSERT_TRUE(std::holds_alternative<medal::MfaChallenge>(challenged));
    EXPECT_EQ(std::get<medal::MfaChallenge>(challenged).challenge_token, "ch");

    auto refused = medal_sign_in_run(world.env, "a@b.c", "pw", k_go_on);
    ASSERT_TRUE(std::holds_alternative<SignInFinished>(refused));
    EXPECT_TRUE(std::get<SignInFinished>(refused).error().is<MedalError::BadCredentials>());

    // A browser wait the user cancels ends at once with Cancelled.
    world.api.on("POST", "/connections", {json_reply(200, R"({"loginUrl":"https://x.invalid/","callbackId":5})")});
    world.api.on("GET", "/connections/5", {error_reply(404, "pending")});
    // Set before the run begins, so the sign-in has to end on the flag. The callback's only
    // scripted answer is 404, which would never complete the wait.
    const std::atomic<bool> cancel{true};
    auto cancelled = medal_provider_sign_in_run(world.env, "steam", cancel);
    ASSERT_TRUE(std::holds_alternative<SignInFinished>(cancelled));
    EXPECT_TRUE(std::get<SignInFinished>(cancelled).error().is<MedalError::Cancelled>());
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(MedalThreads, SecondStepsFinishTheSignIn) {
    world.api.on("GET", "/users/@me", {json_reply(200, R"({"userId":"3","displayName":"Three"})")});
    // The first code is accepted and the second meets a 404, which must be reported as an expired
    // challenge rather than as a wrong code. Only the accepted code goes on to
    // /authentication/complete, where the session comes from.
    world.api.on("POST", "/authentication/mfa/verify/recovery", {json_reply(200, ""), error_reply(404, "gone")});
    world.api.on("POST", "/authentication/complete", {json_reply(200, R"({"userId":"3","key":"k3"})")});
    const medal::MfaChallenge challenge{"ch", {medal::MfaFactor::recovery_code()}, std::nullopt};

    auto finished = medal_verify_code_run(world.env, challenge, medal::MfaFactor::recovery_code(), "abc", k_go_on);
    ASSERT_TRUE(finished) << medal::medal_error_debug(finished.error());
    EXPECT_EQ(finished->account_name, "Three");
    EXPECT_EQ(finished->session, (MedalSession{"3", "k3"}));
    // The code is checked before anything else is asked of the service: completing the sign-in and
    // reading the account's name come after it.
    EXPECT_EQ(world.api.requests()[0].target, "/api/authentication/mfa/verify/recovery");

    auto expired = medal_verify_code_run(world.env, challenge, medal::MfaFactor::recovery_code(), "abc", k_go_on);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().is<MedalError::ChallengeExpired>());
}

// A picture of 640 by 320, larger than a thumbnail, so that the test can see it scaled: it must
// arrive as 320 by 160, half of each side with its proportions kept.
std::string png_bytes() {
    QImage image(640, 320, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Runs the same five pictures three times: to the end, with the stop flag set during the first
// delivery, and with a receiver that returns false. A picture that cannot be had is passed over
// without a call to the receiver and without ending the run.
TEST_F(MedalThreads, ThumbnailsArriveInOrderAndSkipWhatCannotBeHad) {
    const std::string png = png_bytes();
    // Chooses the answer by path. The junk picture is served with a success status, so it passes
    // the download and must be dropped at decoding, while the missing one is dropped for its
    // status.
    testing::FakeHttpsServer images([&](const testing::RecordedRequest& request) {
        if (request.target == "/missing.png") return medal::fakes::error_reply(404, "gone");
        if (request.target == "/junk.png") return testing::FakeReply::ok("not an image");
        return testing::FakeReply::ok(png);
    });
    const std::vector<ThumbnailWork> work = {
        {"a", images.url("/a.png")},    {"b", images.url("/missing.png")},
        {"c", images.url("/junk.png")}, {"d", "http://127.0.0.1:1/plain.png"},  // neither https nor under the API
        {"e", images.url("/e.png")},
    };
    std::atomic<bool> stop{false};
    std::vector<std::string> got;
    medal_thumbnails_run(world.env, work, stop, [&](const std::string& id, DecodedImage image) {
        EXPECT_EQ(image.width, 320u);
        EXPECT_EQ(image.height, 160u);
        got.push_back(id);
        return true;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(images.requests().front().header("Accept"), "image/*");

    // The list is reloaded after the first picture: the rest is not fetched.
    got.clear();
    // The server keeps its requests from the first run, so the second run is measured by the
    // difference. Exactly one more request shows that the flag is looked at before the next fetch,
    // not just before the next delivery.
    const auto before = images.requests().size();
    medal_thumbnails_run(world.env, work, stop, [&](const std::string& id, DecodedImage) {
        got.push_back(id);
        stop = true;
        return true;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"a"}));
    EXPECT_EQ(images.requests().size(), before + 1);

    // Nobody takes results any more: the thread stops after the first.
    stop = false;
    got.clear();
    medal_thumbnails_run(world.env, work, stop, [&](const std::string& id, DecodedImage) {
        got.push_back(id);
        return false;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"a"}));
}

TEST(MedalUploadTempPath, CleansUpOtherProcessesExportsOnly) {
    testing::TempDir dir;
    // The process id is part of the name, which is how an export of this process is told from one
    // another process left behind. The file ending in 99.mp4 is kept for its prefix alone, though
    // no call in this test handed out that name.
    const std::string own = "galvony-upload-" + std::to_string(getpid()) + "-";
    const std::vector<std::string> kept = {own + "99.mp4", "galvony-upload-1234-0.mp4.part", "galvony-upload.mp4",
                                           "other.mp4"};
    for (const auto& name : kept) testing::write_file(dir / name, "x");
    testing::write_file(dir / "galvony-upload-1234-0.mp4", "x");
    testing::write_file(dir / "galvony-upload-x.mp4", "x");

    // One call does two things: it removes the finished exports of other processes and returns a
    // fresh name for this one. The removal goes by prefix and ending, so galvony-upload-x.mp4 goes
    // too although it has no process id in it.
    const auto first = upload_temp_path(dir.path());
    const auto second = upload_temp_path(dir.path());
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_TRUE(first.filename().string().starts_with(own));
    EXPECT_TRUE(first.filename().string().ends_with(".mp4"));
    // Two calls in a row must differ, since two exports of one process may otherwise be written to
    // the same path.
    EXPECT_NE(first, second);
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "galvony-upload-1234-0.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir / "galvony-upload-x.mp4"));
}

TEST(MedalUploadTempPath, HalfWrittenExportsOfEndedProcessesGo) {
    testing::TempDir dir;
    // Moves both the access and the modification time back by 3600 seconds, since a half-written
    // file is judged by its age as well as by its name. Without this the files written a moment
    // ago would count as just begun and stay.
    const auto an_hour_ago = [](const std::filesystem::path& path) {
        timespec times[2]{};
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    const std::vector<std::string> gone = {".galvony-upload-1234-0.mp4.part", ".galvony-upload-99-7.mp4.part"};
    // Each of these misses one part of the pattern: the galvony-upload- prefix, the leading dot,
    // or the .part ending. They are made as old as the ones that go, so it is the name alone that
    // keeps them.
    const std::vector<std::string> kept = {".other.mp4.part", "galvony-upload-1234-0.mp4.part",
                                           ".galvony-upload-1234-0.mp4.tmp"};
    for (const auto& name : gone) testing::write_file(dir / name, "half");
    for (const auto& name : kept) testing::write_file(dir / name, "x");
    for (const auto& name : gone) an_hour_ago(dir / name);
    for (const auto& name : kept) an_hour_ago(dir / name);
    // Just begun, or locked by the export writing it.
    testing::write_file(dir / ".galvony-upload-1234-1.mp4.part", "half");
    // The lock lasts as long as this object, so it has to stay alive until the checks are done.
    // Its file is then aged by an hour as well, which leaves the lock as the only thing that can
    // save it.
    auto writing = PartFile::create(dir / "galvony-upload-1234-2.mp4");
    ASSERT_TRUE(writing);
    an_hour_ago(writing->path());

    remove_upload_leftovers(dir.path());
    for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / ".galvony-upload-1234-1.mp4.part"));
    EXPECT_TRUE(std::filesystem::exists(writing->path()));

    // The next upload's export clears them as well.
    testing::write_file(dir / gone[0], "half");
    an_hour_ago(dir / gone[0]);
    // Called for its clearing alone; the path it returns is not needed.
    upload_temp_path(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / gone[0]));
}

TEST(MedalAutoUploadLimit, ThreeSecondsOverTheServiceOr1199) {
    // The largest duration stands for no limit: no clip can be longer, so callers can compare
    // lengths without a special case.
    constexpr auto none = std::chrono::nanoseconds::max();
    // Three seconds are added to what the service allows: 60 gives 63 and 0.5 gives 3.5.
    // Nanoseconds in 64 bits reach about 9.2e9 seconds, so 999,999,993 seconds still fit while
    // 1e10 do not and become no limit. Infinity and NaN must be caught before the conversion,
    // because turning them into an integer is undefined.
    const std::vector<std::pair<std::optional<double>, std::chrono::nanoseconds>> cases = {
        {60.0, 63s},
        {std::nullopt, 1199s},
        {0.5, 3500ms},
        {999'999'990.0, 999'999'993s},
        // Beyond what a duration holds, or no finite number at all: no clip is too long.
        {1e10, none},
        {1e300, none},
        {std::numeric_limits<double>::infinity(), none},
        {std::numeric_limits<double>::quiet_NaN(), none}};
    for (const auto& [max, limit] : cases) {
        EXPECT_EQ(auto_upload_length_limit(medal::MedalCapabilities{true, max}), limit);
    }
}

// The clip editor stood in for: durations as the test says, exports that copy the clip.
struct MediaStandIn {
    std::chrono::nanoseconds duration = 10s;
    bool overlay = false;
    bool fail_export = false;
    std::vector<UploadExportJob> exports;
    // Chosen to try the reporting of whole percents: 0.0 reports 0, 0.004 is still 0 and adds
    // nothing, 0.5 reports 50, 0.509 is still 50, and 2.0 is limited to 100. The posts are then
    // exactly 0, 50 and 100.
    std::vector<double> fractions = {0.0, 0.004, 0.5, 0.509, 2.0};

    UploadMedia media() {
        UploadMedia media;
        media.clip_duration = [this](const std::filesystem::path&) -> Result<std::chrono::nanoseconds> {
            return duration;
        };
        media.prepare_overlay = [this](const std::filesystem::path&,
                                       const std::atomic<bool>&) -> Result<std::shared_ptr<const UploadOverlay>> {
            // A null pointer in a successful result means that the clip has no overlay, which is
            // not an error: the upload goes on without drawing one in.
            if (!overlay) return std::shared_ptr<const UploadOverlay>();
            return std::make_shared<const UploadOverlay>(UploadOverlay{1});
        };
        media.export_clip = [this](const UploadExportJob& job,
                                   const ExportProgressFn& progress) -> Expected<void, UploadExportError> {
            // Recorded before anything can fail, so the job of a failed or cancelled export can be
            // looked at too. The cancelled run in
            // ExportThenUploadEndsCancelledOrFailedWithoutLeftovers relies on it.
            exports.push_back(job);
            if (fail_export) return UploadExportError{ErrorReport("no frames").context("cannot read the clip")};
            for (double fraction : fractions) {
                // A false from the progress function is the only way this export hears of a
                // cancellation. The true beside the report marks the error as a cancellation, so
                // that the run ends as Cancelled and not as a failed export. Nothing has been
                // written by then.
                if (!progress(fraction)) return UploadExportError{ErrorReport("export cancelled"), true};
            }
            // Without an overwrite option copy_file throws when the target exists, so this also
            // requires that the run passes a path nobody has used yet.
            std::filesystem::copy_file(job.clip, job.output);
            return {};
        };
        return media;
    }
};

class MedalUploads : public MedalThreads {
protected:
    void SetUp() override {
        MedalThreads::SetUp();
        // A skip in the base class only returns from the base class's SetUp. Without this check
        // the rest would still run here for a test that is already skipped.
        if (IsSkipped()) return;
        clip = medal::fakes::real_clip(medal::fakes::ClipSize::small);
        if (clip.empty()) GTEST_SKIP() << "ffmpeg could not make the test clip";
        // Puts the exports into the test's own directory, which holds nothing else, so
        // temp_empty() is enough to show that a run left no file behind.
        temp_path = [this]() -> Result<std::filesystem::path> { return upload_temp_path(temp.path()); };
    }

    // The request that created the clip on the service.
    std::string create_body() {
        // Takes the oldest match, so after several uploads in one test this is the body of the
        // first of them. It is empty when no clip was created.
        for (const auto& request : world.api.requests()) {
            if (request.target == "/api/users/u1/content") return request.body;
        }
        return {};
    }
    bool temp_empty() { return std::filesystem::is_empty(temp.path()); }

    std::filesystem::path clip;
    testing::TempDir temp;
    StorageFake storage;
    MediaStandIn stand_in;
    std::function<Result<std::filesystem::path>()> temp_path;
};

TEST_F(MedalUploads, ExportThenUploadReportsBothStagesAndTidiesUp) {
    script_upload(world, storage);
    // The start, the end, the placement and the gains are values that differ from their plain
    // defaults, so each can be recognised in the job the export receives. The title and the
    // category are looked for in the request that creates the clip.
    ExportUploadJob job{clip,      2s,           5s,     Placement{0.1f, 0.2f, 1.5f}, "My clip", "cat1", 2,
                        k_session, {0.0f, 0.5f}, nullptr};
    stand_in.overlay = true;
    std::vector<std::pair<std::uint32_t, medal::UploadStage>> posts;
    medal::UploadProgressContext progress;
    progress.post = [&](std::uint32_t percent, medal::UploadStage stage) { posts.emplace_back(percent, stage); };
    const std::atomic<bool> cancel{false};
    auto media = stand_in.media();

    const auto outcome = medal_export_upload_run(world.env, media, job, progress, cancel, temp_path);
    ASSERT_TRUE(std::holds_alternative<UploadOutcome::Uploaded>(outcome.value))
        << std::get<UploadOutcome::Failed>(outcome.value).message;
    EXPECT_EQ(std::get<UploadOutcome::Uploaded>(outcome.value).content.contentShareUrl, "https://medal.invalid/c/1");
    EXPECT_EQ(std::get<UploadOutcome::Uploaded>(outcome.value).sent_with, k_session);

    ASSERT_EQ(stand_in.exports.size(), 1u);
    const auto& exported = stand_in.exports[0];
    EXPECT_EQ(exported.start, 2s);
    EXPECT_EQ(exported.end, 5s);
    EXPECT_EQ(exported.track_gains, (std::vector<float>{0.0f, 0.5f})) << "the editor's mute and volume";
    ASSERT_TRUE(exported.overlay);
    EXPECT_EQ(exported.placement, (Placement{0.1f, 0.2f, 1.5f}));
    EXPECT_NE(create_body().find(R"("categoryId":"cat1")"), std::string::npos);
    EXPECT_NE(create_body().find(R"("contentTitle":"My clip")"), std::string::npos);
    EXPECT_TRUE(temp_empty());

    // Export: the first report always, then each new whole percent, limited to 100.
    const std::vector<std::pair<std::uint32_t, medal::UploadStage>> exporting = {
        {0, medal::UploadStage::exporting}, {50, medal::UploadStage::exporting}, {100, medal::UploadStage::exporting}};
    // Has to stop the test when it fails: the range of three and posts[3] below need at least four
    // posts.
    ASSERT_GT(posts.size(), exporting.size());
    EXPECT_EQ(std::vector(posts.begin(), posts.begin() + 3), exporting);
    // The upload counts its own percent from 0 again, so the number is only meaningful together
    // with its stage.
    EXPECT_EQ(posts[3], std::make_pair(0u, medal::UploadStage::uploading));
    EXPECT_EQ(posts.back(), std::make_pair(100u, medal::UploadStage::uploading));
}

TEST_F(MedalUploads, ExportThenUploadEndsCancelledOrFailedWithoutLeftovers) {
    const ExportUploadJob job{clip, 0s, 1s, std::nullopt, "", "", 1, k_session, {}, nullptr};
    medal::UploadProgressContext progress;
    auto media = stand_in.media();

    // Already set when the run starts. The export is still begun and is stopped at its first
    // progress report, which is why there is a job to look at afterwards.
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(medal_export_upload_run(world.env, media, job, progress, cancelled, temp_path),
              UploadOutcome{UploadOutcome::Cancelled{}});
    EXPECT_FALSE(stand_in.exports.back().overlay);

    stand_in.fail_export = true;
    const std::atomic<bool> go_on{false};
    EXPECT_EQ(medal_export_upload_run(world.env, media, job, progress, go_on, temp_path),
              (UploadOutcome{UploadOutcome::Failed{"Export failed: cannot read the clip: no frames", k_session}}));

    // The service refuses the session.
    stand_in.fail_export = false;
    // The session travels with the outcome, so whoever shows it can tell which account was refused
    // and leave a newer one signed in.
    world.api.on("POST", "/users/u1/content", {error_reply(401, "who")});
    EXPECT_EQ(medal_export_upload_run(world.env, media, job, progress, go_on, temp_path),
              UploadOutcome{UploadOutcome::NotSignedIn{k_session}});
    EXPECT_TRUE(temp_empty());
}

// Cancelled while the service asks for a minute's wait before the checksum is tried again, the upload
// dialog's run ends at once as Cancelled, without an error text: the clip it created is deleted, nothing is
// published and no temporary file is left.
TEST_F(MedalUploads, ExportThenUploadCancelledInARetryWaitPublishesNothing) {
    // The full script comes first and the checksum's answer is then replaced, so the run gets
    // through the creation and the storage and meets the 503 only at the checksum.
    script_upload(world, storage);
    world.api.on("POST", "/tasks/99/checksum", {json_reply(503, "", {{"Retry-After", "60"}})});
    world.env.clock = &medal::system_clock();  // the service's minute is a real one
    const ExportUploadJob job{clip, 0s, 1s, std::nullopt, "", "", 1, k_session, {}, nullptr};
    medal::UploadProgressContext progress;
    auto media = stand_in.media();
    std::atomic<bool> cancel{false};
    std::optional<UploadOutcome> outcome;
    std::chrono::steady_clock::time_point ended;
    std::thread run([&] {
        outcome = medal_export_upload_run(world.env, media, job, progress, cancel, temp_path);
        // Taken on the run's own thread as soon as it returns, and read only after the join, so
        // the time measured is that of the run and the two threads never touch it together.
        ended = std::chrono::steady_clock::now();
    });
    const auto asked = [&] {
        const auto calls = world.api.calls();
        return std::find(calls.begin(), calls.end(), "POST /tasks/99/checksum") != calls.end();
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!asked() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the answer arrives and its wait begins
    const auto clicked = std::chrono::steady_clock::now();
    cancel = true;
    run.join();
    // Checked only after the join: a fatal failure leaves the test at once, and destroying a
    // thread that was not joined ends the whole program.
    ASSERT_TRUE(asked());
    EXPECT_EQ(outcome, UploadOutcome{UploadOutcome::Cancelled{}});
    EXPECT_LT(ended - clicked, 5s);
    const auto calls = world.api.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /tasks/99/checksum"), 1);
    // The settings and the publication are both a POST to the same path, so the count is what
    // tells them apart: one call means that the run ended before the second.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /content/12345"), 1) << "the settings, never a publication";
    EXPECT_EQ(calls.back(), "DELETE /content/12345");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /content/12345"), 1);
    EXPECT_TRUE(temp_empty());
}

// What failed uploads leave on the service is deleted on threads of their own. A closing program waits its
// grace for a deletion the service answers, stops one the service holds, and starts none afterwards.
TEST_F(MedalThreads, DeletionsOfUnfinishedUploadsEndWithinTheGraceAtExit) {
    struct Case {
        const char* name;
        std::chrono::milliseconds answer_after;  // from the DELETE's arrival
        std::chrono::milliseconds grace;
        std::chrono::milliseconds least;  // finish waits at least this long
        std::chrono::milliseconds most;   // and at most this long
    };
    // The delay counts from the arrival of the request, and the closing begins a little later, so
    // an answer after 800ms is expected to hold finish for at least 400ms and leaves the rest for
    // noticing the arrival. In the second case the grace of 300ms runs out long before the answer,
    // so finish takes at least all of it.
    const Case cases[] = {
        {"answered within the grace", 800ms, 20s, 400ms, 10s},
        {"held past the grace", 30s, 300ms, 300ms, 3s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld service;
        auto answer = json_reply(204, "");
        answer.delay = c.answer_after;
        service.api.on("DELETE", "/content/c1", {answer});
        const auto deletions = [&service](const std::string& call) {
            const auto calls = service.api.calls();
            return std::count(calls.begin(), calls.end(), call);
        };
        ServiceCleanups cleanups;
        cleanups.start({service.client(k_session), "c1"});
        // The deletion must have reached the service before the closing begins, or the times below
        // would measure the start of a thread instead of the wait for an answer.
        ASSERT_TRUE(testing::eventually([&] { return deletions("DELETE /content/c1") == 1; }, 20s));
        EXPECT_EQ(cleanups.running(), 1u);

        const auto closing = std::chrono::steady_clock::now();
        // finish takes a point in time, not a length, so the grace is added to the moment the
        // closing began.
        cleanups.finish(closing + c.grace);
        const auto took = std::chrono::steady_clock::now() - closing;
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        EXPECT_EQ(cleanups.running(), 0u);

        cleanups.start({service.client(k_session), "c2"});
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(deletions("DELETE /content/c1"), 1) << "a stopped deletion is not tried again";
        EXPECT_EQ(deletions("DELETE /content/c2"), 0) << "nothing starts once the program closes";
    }
}

// A closing program gives what it leaves on the service until the time it is given, and no longer, whatever
// the service does: a deletion or a sign-out the service never answers, and a session a sign-out handed to an
// upload still under way, which the closing program then ends itself, halfway there, giving up the clip.
TEST_F(MedalThreads, TheCleanUpsAtExitEndByTheirTimeWhenTheServiceNeverAnswers) {
    enum class Left { deletion, sign_out, session_handed_to_an_upload };
    struct Case {
        const char* name;
        Left left;
        const char* request;  // what reaches the service and is never answered
    };
    const Case cases[] = {
        {"a deletion", Left::deletion, "DELETE /content/c1"},
        {"a sign-out", Left::sign_out, "DELETE /users/u1/sessions/@current"},
        {"a session handed to an upload", Left::session_handed_to_an_upload, "DELETE /users/u1/sessions/@current"},
    };
    constexpr auto k_given = 1s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld service;
        auto never = json_reply(204, "");
        never.delay = 60s;
        service.api.on("DELETE", "/content/c1", {never});
        service.api.on("DELETE", "/users/u1/sessions/@current", {never});
        const auto calls_to = [&service](const std::string& call) {
            const auto calls = service.api.calls();
            return std::count(calls.begin(), calls.end(), call);
        };
        ServiceCleanups cleanups;
        // Declared after cleanups and so destroyed before it, as it came from there. It is held
        // through finish, which plays an upload that never ends by itself.
        std::unique_ptr<ServiceCleanups::SessionUse> upload;
        switch (c.left) {
            case Left::deletion:
                cleanups.start({service.client(k_session), "c1"});
                break;
            case Left::sign_out:
                cleanups.end_session(service.env, k_session);
                break;
            case Left::session_handed_to_an_upload:
                upload = cleanups.use_session(k_session);
                // While the upload holds the session, the sign-out only raises its stop flag and
                // leaves the session's end for later, so that the upload can still use the session
                // to delete its clip.
                cleanups.end_session(service.env, k_session);
                EXPECT_TRUE(upload->stop().load());
                break;
        }
        // In the third case no request is out yet, since the upload still holds the session. It is
        // sent during finish: with 1s given, about 0.5s goes to waiting for the upload and the
        // rest to the sign-out.
        if (c.left != Left::session_handed_to_an_upload) {
            ASSERT_TRUE(testing::eventually([&] { return calls_to(c.request) == 1; }, 20s));
        }

        const auto closing = std::chrono::steady_clock::now();
        cleanups.finish(closing + k_given);
        const auto took = std::chrono::steady_clock::now() - closing;
        EXPECT_GE(took, k_given);
        // Each stopped within about a tenth of a second; a machine busy with other work takes longer.
        EXPECT_LT(took, k_given + 2s);
        EXPECT_EQ(calls_to(c.request), 1) << "reached the service before the close";
        EXPECT_EQ(cleanups.running(), 0u);
        // The upload lets go of its session only after the close. That must not end the session a
        // second time, which the count after the pause checks.
        upload.reset();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(calls_to(c.request), 1) << "nothing starts once the program closes";
    }
}

TEST_F(MedalUploads, AutomaticUploadExportsOnlyWhenItMust) {
    struct Case {
        const char* name;
        std::string capabilities;
        std::chrono::nanoseconds duration;
        bool overlay;
        std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> range;  // none: no export
    };
    // A limit of 60 allows 63s, so a clip of 63s goes as it is and one of 90s keeps its last 63,
    // from 27 to 90. A limit of 0 or one given as text counts as none, which means 1199s: a clip
    // of 1200s loses its first second. An overlay forces an export of the whole clip however short
    // it is.
    const std::vector<Case> cases = {
        {"within the service's limit", R"({"uploadedContentMaxDurationSeconds":60})", 63s, false, std::nullopt},
        {"over it keeps the end", R"({"uploadedContentMaxDurationSeconds":60})", 90s, false, {{27s, 90s}}},
        {"no limit given", R"({"uploadImportedClips":true})", 1199s, false, std::nullopt},
        {"over the default limit", R"({"uploadedContentMaxDurationSeconds":0})", 1200s, false, {{1s, 1200s}}},
        {"an overlay is drawn in", "{}", 10s, true, {{0s, 10s}}},
        {"a limit past any clip", R"({"uploadedContentMaxDurationSeconds":1e10})", 90min, false, std::nullopt},
        {"infinity in words is no number",
         R"({"uploadedContentMaxDurationSeconds":"inf"})",
         1200s,
         false,
         {{1s, 1200s}}},
    };
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    script_upload(world, storage);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.api.on("GET", "/capabilities", {json_reply(200, c.capabilities)});
        stand_in.duration = c.duration;
        stand_in.overlay = c.overlay;
        stand_in.exports.clear();
        const auto outcome = auto_upload_run(world.env, stand_in.media(), clip, std::nullopt, Placement{}, temp_path);
        ASSERT_TRUE(std::holds_alternative<UploadOutcome::Uploaded>(outcome.value));
        if (c.range) {
            ASSERT_EQ(stand_in.exports.size(), 1u);
            EXPECT_EQ(stand_in.exports[0].start, c.range->first);
            EXPECT_EQ(stand_in.exports[0].end, c.range->second);
            EXPECT_EQ(bool(stand_in.exports[0].overlay), c.overlay);
        } else {
            EXPECT_TRUE(stand_in.exports.empty());
        }
        EXPECT_TRUE(temp_empty());
    }
    // Without a game: no category lookup, and the service sees no title.
    for (const auto& call : world.api.calls()) EXPECT_FALSE(call.starts_with("GET /categories")) << call;
    EXPECT_NE(create_body().find(R"("contentTitle":"Untitled")"), std::string::npos) << create_body();
}

TEST_F(MedalUploads, AutomaticUploadTitlesWithTheGameAndFilesItUnderItsCategory) {
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    script_upload(world, storage);
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    // The game's name is turned into the slug, "Rocket League" into rocket-league, and the
    // category found there gives the id sent with the clip.
    world.api.on("GET", "/categories/slug/rocket-league",
                 {json_reply(200, R"({"categoryId":"rl","categoryName":"Rocket League"})")});
    const auto outcome = auto_upload_run(world.env, stand_in.media(), clip, "Rocket League", Placement{}, temp_path);
    ASSERT_TRUE(std::holds_alternative<UploadOutcome::Uploaded>(outcome.value));
    EXPECT_EQ(std::get<UploadOutcome::Uploaded>(outcome.value).sent_with, k_session);
    EXPECT_NE(create_body().find(R"("categoryId":"rl")"), std::string::npos) << create_body();
    EXPECT_NE(create_body().find(R"("contentTitle":"Rocket League")"), std::string::npos);
    const auto requests = world.api.requests();
    // Searched from the end, because the settings are posted to the same path before the
    // publication and the last one is wanted.
    const auto publish = std::find_if(requests.rbegin(), requests.rend(), [](const auto& request) {
        return request.target == "/api/content/12345" && request.method == "POST";
    });
    ASSERT_NE(publish, requests.rend());
    EXPECT_NE(publish->body.find(R"("privacy":1)"), std::string::npos) << publish->body;
}

TEST_F(MedalUploads, AutomaticUploadFailures) {
    struct Case {
        const char* name;
        bool signed_in;
        std::vector<testing::FakeReply> capabilities;
        std::chrono::nanoseconds duration;
        bool overlay;
        bool fail_export;
        UploadOutcome outcome;
    };
    const auto caps = json_reply(200, "{}");
    const std::vector<Case> cases = {
        {"nobody signed in", false, {caps}, 10s, false, false, {UploadOutcome::NotSignedIn{}}},
        {"session refused",
         true,
         {error_reply(401, "who")},
         10s,
         false,
         false,
         {UploadOutcome::NotSignedIn{k_session}}},
        {"service down",
         true,
         {error_reply(400, "down")},
         10s,
         false,
         false,
         {UploadOutcome::Failed{"down", k_session}}},
        {"imported clips not allowed",
         true,
         {json_reply(200, R"({"uploadImportedClips":false})")},
         10s,
         false,
         false,
         {UploadOutcome::Failed{"verify your phone number on web.invalid before uploading", k_session}}},
        {"empty clip with an overlay",
         true,
         {caps},
         0s,
         true,
         false,
         {UploadOutcome::Failed{"Export failed: empty selection", k_session}}},
        {"export fails",
         true,
         {caps},
         10s,
         true,
         true,
         {UploadOutcome::Failed{"Export failed: cannot read the clip: no frames", k_session}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in) {
            ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
        } else {
            ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
        }
        world.api.on("GET", "/capabilities", c.capabilities);
        stand_in.duration = c.duration;
        stand_in.overlay = c.overlay;
        stand_in.fail_export = c.fail_export;
        EXPECT_EQ(auto_upload_run(world.env, stand_in.media(), clip, std::nullopt, Placement{}, temp_path), c.outcome);
        EXPECT_TRUE(temp_empty());
    }
    // None of the cases got as far as creating a clip, so a failure before the upload leaves
    // nothing on the service to delete.
    for (const auto& call : world.api.calls()) EXPECT_FALSE(call.starts_with("POST /users")) << call;

    BrokenStore broken;
    // A copy, so that only this run sees the broken store and the fixture can still clear the real
    // one. The outcome has no session, since none could be read.
    auto env = world.env;
    env.secrets = &broken;
    EXPECT_EQ(auto_upload_run(env, stand_in.media(), clip, std::nullopt, Placement{}, temp_path),
              UploadOutcome{UploadOutcome::Failed{"Keyring: bus gone"}});

    // Without the editor's export nothing is uploaded, and nothing fails harder than a message.
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    EXPECT_EQ(auto_upload_run(world.env, UploadMedia{}, clip, std::nullopt, Placement{}, temp_path),
              (UploadOutcome{UploadOutcome::Failed{"Export failed: clip export unavailable", k_session}}));
}

TEST_F(MedalUploads, AutomaticUploadsRunOneAtATime) {
    // Each run fails at the upload; the stand-in counts how many runs are inside at once.
    ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    UploadMedia media = stand_in.media();
    media.clip_duration = [&](const std::filesystem::path&) -> Result<std::chrono::nanoseconds> {
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(50ms);
        --inside;
        return std::chrono::nanoseconds(1s);
    };
    world.api.on("GET", "/capabilities", {json_reply(200, "{}")});
    // Refusing the creation ends each run early, so the test needs no storage script and leaves no
    // clip behind.
    world.api.on("POST", "/users/u1/content", {error_reply(400, "no")});
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // Goes through auto_upload_locked, not auto_upload_run as the other tests do, since taking
        // turns is what is tested. The threads share the locals by reference and are joined before
        // these go away.
        threads.emplace_back([&] { auto_upload_locked(world.env, media, clip, std::nullopt, Placement{}, temp_path); });
    }
    for (auto& thread : threads) thread.join();
    // Exactly 1 says two things: the probe was reached, and no two runs were in it together.
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace galvony
