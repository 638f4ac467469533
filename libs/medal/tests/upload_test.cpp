#include "galvony/medal/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "galvony/medal/crc32c.h"
#include "galvony/medal/util.h"
#include "galvony/testing/temp_dir.h"
#include "medal_fakes.h"

namespace galvony::medal {
namespace {

using fakes::error_reply;
using fakes::FakeWorld;
using fakes::json_reply;
using fakes::StorageFake;
using testing::FakeReply;

const MedalSession k_session{"u1", "key1"};

// The service's side of one upload; every answer can be replaced.
struct Script {
    std::vector<FakeReply> create;
    std::vector<FakeReply> settings_and_publication;
    std::vector<FakeReply> upload_request;
    std::vector<FakeReply> checksum;
    std::vector<FakeReply> read_back;

    explicit Script(const StorageFake& storage)
        : create{json_reply(200, R"({"contentId":12345,"contentShareUrl":"https://medal.invalid/create-link"})")},
          settings_and_publication{json_reply(200, "{}")},
          upload_request{json_reply(200, R"({"signedUrl":")" + storage.signed_url() + R"(","taskId":99})")},
          checksum{json_reply(200, "")},
          read_back{json_reply(200, R"({"contentShareUrl":"https://medal.invalid/c/12345"})")} {}

    void install(FakeWorld& world) const {
        world.api.on("POST", "/users/u1/content", create);
        world.api.on("POST", "/content/12345", settings_and_publication);
        world.api.on("POST", "/uploads/content?contentId=12345", upload_request);
        world.api.on("POST", "/tasks/99/checksum", checksum);
        world.api.on("GET", "/content/12345", read_back);
        world.api.on("DELETE", "/content/12345", {json_reply(204, "")});
    }
};

class ClipUpload : public ::testing::Test {
protected:
    void SetUp() override {
        clip = fakes::real_clip(fakes::ClipSize::small);
        large_clip = fakes::real_clip(fakes::ClipSize::large);
        if (clip.empty() || large_clip.empty()) {
            GTEST_SKIP() << "ffmpeg could not make the test clips";
        }
        bytes = testing::read_file(clip);
    }

    std::filesystem::path large_clip;
    std::filesystem::path clip;
    std::string bytes;
};

const std::vector<std::string> k_whole_sequence = {
    "POST /users/u1/content",  "POST /content/12345", "POST /uploads/content?contentId=12345",
    "POST /tasks/99/checksum", "POST /content/12345", "GET /content/12345",
};

// An upload cancelled while the step under test waits on the service.
struct CancelledUpload {
    std::optional<MedalResult<MedalContent>> content;
    bool waiting = false;                        // the step was reached and the upload still went on
    std::chrono::steady_clock::duration took{};  // from the Cancel to the upload's end
};

// Runs `upload` on a thread of its own until `reached` says the step under test waits on the service
// (generous: the fake starts and the clip is read on a machine that may be busy), lets `settle` pass for
// the answer or the wait it asks for to begin, runs `at_cancel`, then sets `cancel`.
CancelledUpload cancel_when(const std::function<MedalResult<MedalContent>()>& upload, std::atomic<bool>& cancel,
                            const std::function<bool()>& reached, std::chrono::milliseconds settle,
                            const std::function<void()>& at_cancel = {}) {
    using namespace std::chrono_literals;
    CancelledUpload run;
    std::atomic<bool> ended{false};
    std::chrono::steady_clock::time_point ended_at;
    std::thread thread([&] {
        run.content = upload();
        ended_at = std::chrono::steady_clock::now();
        ended = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!reached() && !ended && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(settle);
    run.waiting = reached() && !ended;
    if (at_cancel) {
        at_cancel();
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
    thread.join();
    run.took = ended_at - cancelled_at;
    return run;
}

TEST_F(ClipUpload, WholeUploadOfARealClip) {
    clip = large_clip;
    bytes = testing::read_file(clip);
    FakeWorld world;
    StorageFake storage;
    Script(storage).install(world);
    auto client = world.client(k_session);

    std::vector<std::uint32_t> posted;
    UploadProgressContext progress;
    progress.post = [&posted](std::uint32_t percent, UploadStage stage) {
        EXPECT_EQ(stage, UploadStage::uploading);
        posted.push_back(percent);
    };
    std::atomic<bool> cancel{false};
    auto content = medal_upload_clip(client, clip, "  Clutch  ", std::nullopt, 1, progress, cancel);
    ASSERT_TRUE(content) << medal_error_debug(content.error());

    // What the service was told, in order, each with the session.
    EXPECT_EQ(world.api.calls(), k_whole_sequence);
    const auto requests = world.api.requests();
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("X-Authentication"), "u1,key1") << request.target;
    }
    ASSERT_TRUE(content->videoLengthSeconds);
    const double duration = *content->videoLengthSeconds;
    EXPECT_NEAR(duration, 1.0, 0.05);
    const std::string seconds = json_format_f64(duration);
    const std::string& category = world.env.medal.default_category_id;
    EXPECT_EQ(
        requests[0].body,
        R"({"categoryId":")" + category + R"(","clientId":")" + client.client_id +
            R"(","contentTitle":"Clutch","contentType":21,"layers":[],"localContentUrl":)" + json_quote(clip.string()) +
            R"(,"metadata":{"triggerType":null},"privacy":3,"risk":1,"tags":[],"trimStartTime":null,"userSaved":0,"userTags":[],"videoLengthSeconds":)" +
            seconds + "}");
    EXPECT_EQ(requests[1].body, R"({"batchUpload":false,"publishType":"manual"})");
    EXPECT_EQ(requests[2].body, R"({"contentLength":)" + std::to_string(bytes.size()) +
                                    R"(,"contentType":"video/mp4","crc32c":null,"resumable":true})");
    const std::uint32_t crc = fakes::reference_crc32c(bytes);
    const char crc_bytes[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    EXPECT_EQ(requests[3].body, R"({"crc32c":")" + base64_encode(std::string_view(crc_bytes, 4)) + R"("})");
    EXPECT_EQ(requests[4].body,
              R"({"metadata":{"sourceVideoDuration":)" + seconds + R"(,"wasTrimmed":false},"privacy":1})");

    // The bytes went whole to the storage session the signed URL opened.
    EXPECT_EQ(storage.held(), bytes);
    EXPECT_EQ(storage.calls(),
              (std::vector<std::string>{"POST start", "PUT bytes 0-" + std::to_string(bytes.size() - 1) + "/" +
                                                          std::to_string(bytes.size())}));

    // One report per whole percent reached at each 256 KiB piece, from 0 to 100.
    std::vector<std::uint32_t> expected;
    for (std::uint64_t sent = 0;; sent = std::min<std::uint64_t>(sent + 262'144, bytes.size())) {
        const auto percent = static_cast<std::uint32_t>(sent * 100 / bytes.size());
        if (expected.empty() || expected.back() != percent) {
            expected.push_back(percent);
        }
        if (sent == bytes.size()) {
            break;
        }
    }
    EXPECT_EQ(posted, expected);
    EXPECT_GE(posted.size(), 4u);

    EXPECT_EQ(content->contentId, "12345");
    EXPECT_EQ(content->contentTitle, "  Clutch  ");
    EXPECT_EQ(content->contentShareUrl, "https://medal.invalid/c/12345");
    EXPECT_EQ(content->privacy, 1);
    EXPECT_TRUE(content->created && *content->created > 1'600'000'000'000);
    EXPECT_EQ(content->created, content->publishedAt);
    EXPECT_FALSE(content->thumbnail);
}

TEST_F(ClipUpload, ResumesABrokenTransferAndStillPassesTheCheck) {
    FakeWorld world;
    StorageFake storage;
    storage.fail_put({StorageFake::Fault::Kind::break_after, bytes.size() / 3, {}});
    storage.set_hash(StorageFake::Hash::md5_first);
    Script(storage).install(world);
    auto client = world.client(k_session);
    std::atomic<bool> cancel{false};
    auto content = medal_upload_clip(client, clip, "t", std::string("game42"), 0, cancel);
    ASSERT_TRUE(content) << medal_error_debug(content.error());
    EXPECT_EQ(storage.held(), bytes);
    EXPECT_EQ(storage.calls().size(), 4u);
    EXPECT_EQ(world.api.calls(), k_whole_sequence);
    EXPECT_NE(world.api.requests()[0].body.find(R"("categoryId":"game42")"), std::string::npos);
    EXPECT_NE(world.api.requests()[0].body.find(R"("risk":0)"), std::string::npos);
}

struct CleanUpCase {
    const char* name;
    std::function<void(Script&, StorageFake&)> change;
    std::string result;  // debug text of the error, or "link <url>"
    bool deleted;
};

TEST_F(ClipUpload, CleanUpRules) {
    const auto api = [](int status, const char* message, const char* id = "none") {
        return std::string("Api { status: ") + std::to_string(status) + ", message: \"" + message + "\", id: " + id +
               " }";
    };
    const std::vector<CleanUpCase> cases = {
        {"upload refused as too large",
         [](Script& s, StorageFake&) {
             s.upload_request = {error_reply(400, "File size exceeds limit, MAX ALLOWED IS 2048MB")};
         },
         "TooLarge { max_mb: 2048 }", true},
        {"size refusal in other words",
         [](Script& s, StorageFake&) { s.upload_request = {error_reply(400, "max allowed is 2 GB")}; },
         api(400, "max allowed is 2 GB", "\"E400\""), true},
        {"no signed URL", [](Script& s, StorageFake&) { s.upload_request = {json_reply(200, R"({"taskId":99})")}; },
         api(200, "No signedUrl in response"), true},
        {"no task id",
         [](Script& s, StorageFake& storage) {
             s.upload_request = {json_reply(200, R"({"signedUrl":")" + storage.signed_url() + R"("})")};
         },
         api(200, "No taskId in response"), true},
        {"plain http storage",
         [](Script& s, StorageFake&) {
             s.upload_request = {json_reply(200, R"({"signedUrl":"http://127.0.0.1:9/b?sig=1","taskId":99})")};
         },
         "Network(\"refused URL: http://127.0.0.1:9/b\")", true},
        {"storage refuses the bytes",
         [](Script&, StorageFake& storage) {
             storage.fail_put({StorageFake::Fault::Kind::status, 0, json_reply(403, "Forbidden")});
         },
         api(403, "Storage error 403: Forbidden"), true},
        {"stored checksum differs", [](Script&, StorageFake& storage) { storage.set_hash(StorageFake::Hash::wrong); },
         "ChecksumMismatch", true},
        {"no stored checksum to compare",
         [](Script&, StorageFake& storage) { storage.set_hash(StorageFake::Hash::absent); },
         "link https://medal.invalid/c/12345", false},
        {"session gone at the checksum", [](Script& s, StorageFake&) { s.checksum = {error_reply(401, "expired")}; },
         "NotSignedIn", false},
        {"publication fails",
         [](Script& s, StorageFake&) {
             s.settings_and_publication = {json_reply(200, "{}"), error_reply(500, "down")};
         },
         api(500, "down", "\"E500\""), true},
        // A clip left published after a failed read-back would be uploaded twice by the retry.
        {"read-back fails after publication", [](Script& s, StorageFake&) { s.read_back = {error_reply(400, "odd")}; },
         api(400, "odd", "\"E400\""), true},
        {"read-back fails after retries", [](Script& s, StorageFake&) { s.read_back = {error_reply(503, "busy")}; },
         api(503, "busy", "\"E503\""), true},
        {"session gone at the read-back", [](Script& s, StorageFake&) { s.read_back = {error_reply(401, "expired")}; },
         "NotSignedIn", false},
        {"read-back without a link",
         [](Script& s, StorageFake&) { s.read_back = {json_reply(200, R"({"contentShareUrl":""})")}; },
         "link https://medal.invalid/create-link", false},
        {"no link anywhere",
         [](Script& s, StorageFake&) {
             s.read_back = {json_reply(200, "{}")};
             s.create = {json_reply(200, R"({"contentId":"12345","contentShareUrl":7})")};
         },
         api(200, "No share link in response"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        StorageFake storage;
        Script script(storage);
        c.change(script, storage);
        script.install(world);
        auto client = world.client(k_session);
        std::atomic<bool> cancel{false};
        auto content = medal_upload_clip(client, clip, "t", std::nullopt, 0, cancel);
        EXPECT_EQ(content ? "link " + content->contentShareUrl.value_or("?") : medal_error_debug(content.error()),
                  c.result);
        const auto calls = world.api.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /content/12345"), c.deleted ? 1 : 0);
        if (c.deleted) {
            EXPECT_EQ(calls.back(), "DELETE /content/12345");
        }
    }
}

TEST_F(ClipUpload, NothingIsCreatedWhenTheClipCannotBeStarted) {
    struct Case {
        const char* name;
        std::optional<MedalSession> session;
        bool mp4;
        bool cancelled;
        std::vector<FakeReply> create;
        std::string result;
        std::size_t sent;
    };
    const std::vector<Case> cases = {
        {"no session", std::nullopt, true, false, {}, "NotSignedIn", 0},
        {"not an MP4", k_session, false, false, {}, "Io(\"no moov box\")", 0},
        {"cancelled first", k_session, true, true, {}, "Cancelled", 0},
        {"creation refused",
         k_session,
         true,
         false,
         {error_reply(429, "slow down")},
         R"(Api { status: 429, message: "slow down", id: "E429" })",
         4},
        {"creation without an id",
         k_session,
         true,
         false,
         {json_reply(200, R"({"contentId":""})")},
         R"(Api { status: 200, message: "No content id in response", id: none })",
         1},
    };
    testing::TempDir dir;
    testing::write_file(dir / "notes.mp4", "not a movie at all");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        if (!c.create.empty()) {
            world.api.on("POST", "/users/u1/content", c.create);
        }
        auto client = world.client(c.session);
        std::atomic<bool> cancel{c.cancelled};
        auto content = medal_upload_clip(client, c.mp4 ? clip : dir / "notes.mp4", "t", std::nullopt, 0, cancel);
        ASSERT_FALSE(content);
        EXPECT_EQ(medal_error_debug(content.error()), c.result);
        EXPECT_EQ(world.api.requests().size(), c.sent);
    }
}

TEST_F(ClipUpload, CancelDuringTheTransferDeletesTheClip) {
    clip = large_clip;
    bytes = testing::read_file(clip);
    FakeWorld world;
    StorageFake storage;
    Script(storage).install(world);
    auto client = world.client(k_session);
    std::atomic<bool> cancel{false};
    UploadProgressContext progress;
    progress.post = [&cancel](std::uint32_t percent, UploadStage) {
        if (percent > 0) {
            cancel = true;
        }
    };
    auto content = medal_upload_clip(client, clip, "t", std::nullopt, 2, progress, cancel);
    ASSERT_FALSE(content);
    EXPECT_TRUE(content.error().is<MedalError::Cancelled>());
    EXPECT_EQ(world.api.calls(),
              (std::vector<std::string>{"POST /users/u1/content", "POST /content/12345",
                                        "POST /uploads/content?contentId=12345", "DELETE /content/12345"}));
    EXPECT_LT(storage.held().size(), bytes.size());
}

// The storage service takes the bytes and then keeps silent; it may do so until the 60 s time-out.
// Cancel must end the upload at once all the same, and the created clip must go.
TEST_F(ClipUpload, CancelWhileTheStorageServiceKeepsSilentEndsTheUploadAtOnce) {
    using namespace std::chrono_literals;
    FakeReply silence;
    silence.stall_after = 0;
    struct Case {
        const char* name;
        std::function<void(StorageFake&)> fault;
        std::string stalled;  // the storage call left without an answer
    };
    const std::string size = std::to_string(bytes.size());
    const std::vector<Case> cases = {
        {"the answer to the bytes",
         [&](StorageFake& storage) {
             storage.fail_put({StorageFake::Fault::Kind::status, 0, silence});
         },
         "PUT bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size},
        {"the answer to the range query after a break",
         [&](StorageFake& storage) {
             storage.fail_put({StorageFake::Fault::Kind::break_after, bytes.size() / 2, {}});
             storage.fail_query({StorageFake::Fault::Kind::status, 0, silence});
         },
         "PUT bytes */" + size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        StorageFake storage;
        c.fault(storage);
        Script(storage).install(world);
        auto client = world.client(k_session);
        std::atomic<bool> cancel{false};
        std::atomic<std::uint32_t> shown{0};
        UploadProgressContext progress;
        progress.post = [&shown](std::uint32_t percent, UploadStage) { shown = percent; };
        const auto asked = [&] {
            const auto requests = storage.requests();
            return std::any_of(requests.begin(), requests.end(), [&](const testing::RecordedRequest& request) {
                return request.complete &&
                       request.method + " " + request.header("Content-Range").value_or("") == c.stalled;
            });
        };
        const auto run =
            cancel_when([&] { return medal_upload_clip(client, clip, "t", std::nullopt, 0, progress, cancel); }, cancel,
                        asked, 0ms, [&] { EXPECT_EQ(shown.load(), 100u) << "every byte handed over"; });
        EXPECT_TRUE(run.waiting) << "the storage call under test never went out";
        if (!run.waiting) {
            continue;
        }
        ASSERT_TRUE(run.content && !*run.content);
        EXPECT_EQ(medal_error_debug(run.content->error()), "Cancelled");
        // Seen at once, not when the service or our own 60 s time-out gives up; the bound leaves room
        // for a machine with every core busy.
        EXPECT_LT(run.took, 15s);
        const auto calls = world.api.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /content/12345"), 1);
        EXPECT_EQ(calls.back(), "DELETE /content/12345");
    }
}

// A Cancel while the service holds its answer to any step, or asks for a minute's wait before the next try,
// ends the upload at once as Cancelled. Nothing is sent after it but the one DELETE of a clip the run
// created, so a cancelled upload is never left published. The upload dialog's form answers before that
// DELETE, which the service may hold as long as any other answer, and leaves it to its caller.
TEST_F(ClipUpload, CancelIsHeardAtEveryStage) {
    using namespace std::chrono_literals;
    FakeReply held = json_reply(200, "{}");
    held.delay = 60s;
    FakeReply held_deletion = json_reply(204, "");
    held_deletion.delay = 8s;
    struct Case {
        const char* name;
        std::function<void(Script&, StorageFake&)> change;
        std::function<bool(const FakeWorld&, const StorageFake&)> reached;  // the step now waits on the service
        std::vector<std::string> calls;                                     // what the service heard, in order
        bool deletion_held = false;  // the service holds its answer to the DELETE; the dialog's form runs
    };
    const auto api_asked = [](std::string call, std::ptrdiff_t times = 1) {
        return [call, times](const FakeWorld& world, const StorageFake&) {
            const auto calls = world.api.calls();
            return std::count(calls.begin(), calls.end(), call) >= times;
        };
    };
    const std::vector<std::string> granted = {"POST /users/u1/content", "POST /content/12345",
                                              "POST /uploads/content?contentId=12345"};
    const auto then = [&granted](std::vector<std::string> more) {
        std::vector<std::string> calls = granted;
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    const std::vector<Case> cases = {
        {"the create held",
         [&](Script& s, StorageFake&) { s.create = {held}; },
         api_asked("POST /users/u1/content"),
         {"POST /users/u1/content"}},
        {"the storage start silent",
         [](Script&, StorageFake& storage) {
             FakeReply silent;
             silent.stall_after = 0;
             storage.fail_start(silent);
         },
         [](const FakeWorld&, const StorageFake& storage) { return !storage.requests().empty(); },
         then({"DELETE /content/12345"})},
        {"the checksum asked to wait 60 s",
         [](Script& s, StorageFake&) {
             s.checksum = {json_reply(503, "", {{"Retry-After", "60"}})};
         },
         api_asked("POST /tasks/99/checksum"), then({"POST /tasks/99/checksum", "DELETE /content/12345"})},
        {"the publication held",
         [&](Script& s, StorageFake&) {
             s.settings_and_publication = {json_reply(200, "{}"), held};
         },
         api_asked("POST /content/12345", 2),
         then({"POST /tasks/99/checksum", "POST /content/12345", "DELETE /content/12345"})},
        {"the read-back held", [&](Script& s, StorageFake&) { s.read_back = {held}; }, api_asked("GET /content/12345"),
         then({"POST /tasks/99/checksum", "POST /content/12345", "GET /content/12345", "DELETE /content/12345"})},
        {"the checksum asked to wait 60 s, then the DELETE held",
         [](Script& s, StorageFake&) {
             s.checksum = {json_reply(503, "", {{"Retry-After", "60"}})};
         },
         api_asked("POST /tasks/99/checksum"), then({"POST /tasks/99/checksum", "DELETE /content/12345"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.env.clock = &system_clock();  // the service's minute is a real one
        StorageFake storage;
        Script script(storage);
        c.change(script, storage);
        script.install(world);
        if (c.deletion_held) {
            world.api.on("DELETE", "/content/12345", {held_deletion});
        }
        auto client = world.client(k_session);
        std::atomic<bool> cancel{false};
        UploadProgressContext progress;
        std::optional<std::string> unfinished;
        const auto upload = [&] {
            return medal_upload_clip(client, clip, "t", std::nullopt, 0, progress, cancel,
                                     c.deletion_held ? &unfinished : nullptr);
        };
        // The request just arrived: give the answer, or the wait it asks for, time to begin.
        const auto run = cancel_when(
            upload, cancel, [&] { return c.reached(world, storage); }, 200ms);
        ASSERT_TRUE(run.waiting) << "the upload ended before the step under test";
        ASSERT_TRUE(run.content && !*run.content);
        EXPECT_EQ(medal_error_debug(run.content->error()), "Cancelled");
        // About at once: the bound leaves room for a machine with every core busy, far short of the minute
        // the service holds its answer or asks to wait, and of the seconds it holds the DELETE.
        EXPECT_LT(run.took, 5s);
        if (c.deletion_held) {
            // The answer came before the DELETE went; the clip is named for the caller, who still deletes it.
            const auto before = world.api.calls();
            EXPECT_EQ(std::count(before.begin(), before.end(), "DELETE /content/12345"), 0);
            ASSERT_EQ(unfinished, "12345");
            const auto deleted = medal_delete_content(client, *unfinished);
            EXPECT_TRUE(deleted) << medal_error_debug(deleted.error());
        }
        EXPECT_EQ(world.api.calls(), c.calls);
    }
}

// A stop of the automatic form comes from a sign-out, which waits for the run and can still delete what it
// made: a creation under way is waited out, and its clip goes again with the session, or is named for the
// caller to delete.
TEST_F(ClipUpload, AStoppedAutomaticUploadWaitsItsCreationOutAndLeavesNoClip) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named for the caller" : "deleted");
        fakes::Gate creation;
        FakeWorld world;
        StorageFake storage;
        Script(storage).install(world);
        // Held until the stop, and slow after it: a creation cut short would end before the answer.
        FakeReply created = Script(storage).create.front();
        created.delay = std::chrono::seconds(2);
        world.api.on("POST", "/users/u1/content", [&](const testing::RecordedRequest&) {
            creation.pass();
            return created;
        });
        auto client = world.client(k_session);
        std::atomic<bool> stop{false};
        std::optional<std::string> unfinished;
        const auto run = cancel_when(
            [&] { return medal_upload_clip(client, clip, "t", std::nullopt, 0, stop, named ? &unfinished : nullptr); },
            stop, [&] { return creation.waiting() == 1; }, std::chrono::milliseconds(200),
            [&] {
                stop = true;
                creation.open();
            });
        ASSERT_TRUE(run.waiting) << "the upload ended before its creation";
        ASSERT_TRUE(run.content && !*run.content);
        EXPECT_EQ(medal_error_debug(run.content->error()), "Cancelled");
        if (named) {
            EXPECT_EQ(unfinished, "12345");
            EXPECT_EQ(world.api.calls(), std::vector<std::string>{"POST /users/u1/content"});
        } else {
            EXPECT_EQ(world.api.calls(), (std::vector<std::string>{"POST /users/u1/content", "DELETE /content/12345"}));
        }
    }
}

// A stop of the automatic form once its publication is answered (a sign-out while the link is read back): the
// upload is finished and stays, with the link its creation gave; the read is cut short at once. The user's
// Cancel of the manual form at that step still undoes the clip (CancelIsHeardAtEveryStage).
TEST_F(ClipUpload, AStoppedAutomaticUploadKeepsWhatItPublished) {
    using namespace std::chrono_literals;
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named for the caller" : "deleted by itself");
        FakeWorld world;
        StorageFake storage;
        Script script(storage);
        FakeReply held = script.read_back.front();
        held.delay = 60s;
        script.read_back = {held};
        script.install(world);
        auto client = world.client(k_session);
        std::atomic<bool> stop{false};
        std::optional<std::string> unfinished;
        const auto reading = [&world] {
            const auto calls = world.api.calls();
            return std::count(calls.begin(), calls.end(), "GET /content/12345") == 1;
        };
        const auto run = cancel_when(
            [&] { return medal_upload_clip(client, clip, "t", std::nullopt, 0, stop, named ? &unfinished : nullptr); },
            stop, reading, 200ms);
        ASSERT_TRUE(run.waiting) << "the upload ended before its read-back";
        ASSERT_TRUE(run.content);
        ASSERT_TRUE(*run.content) << medal_error_debug(run.content->error());
        EXPECT_EQ((*run.content)->contentShareUrl, "https://medal.invalid/create-link");
        EXPECT_LT(run.took, 5s);
        EXPECT_EQ(unfinished, std::nullopt);
        const auto calls = world.api.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /content/12345"), 0);
        EXPECT_EQ(calls.back(), "GET /content/12345");
    }
}

}  // namespace
}  // namespace galvony::medal
