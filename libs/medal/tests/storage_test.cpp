#include "galvony/medal/storage.h"

#include <gtest/gtest.h>

#include <random>

#include "galvony/medal/crc32c.h"
#include "galvony/medal/util.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/test_pki.h"
#include "medal_fakes.h"

namespace galvony::medal {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClock;
using fakes::json_reply;
using fakes::StorageFake;
using Fault = StorageFake::Fault;
using Kind = StorageFake::Fault::Kind;
using testing::FakeReply;

// Not a multiple of 262,144, the step of the progress reports, so the last step is short: 700,000
// - 524,288 = 175,712 bytes.
constexpr std::uint64_t k_size = 700'000;

// The last byte is inclusive, so range_of(300'000) is "bytes 300000-699999/700000". A size of 0
// would wrap at size - 1, so this can't describe an empty file.
std::string range_of(std::uint64_t first, std::uint64_t size = k_size) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

FakeReply status_reply(int status, std::string body = "", testing::WireHeaders headers = {}) {
    FakeReply reply = json_reply(status, std::move(body), std::move(headers));
    // In resumable uploads 308 means that more bytes are expected, not the redirect it stands for
    // elsewhere.
    if (status == 308) {
        reply.reason = "Resume Incomplete";
    }
    return reply;
}

// Logged calls and recorded sleeps add up within a test, so a scenario that counts them afresh
// needs its own StorageFake and FakeClock.
class StorageUpload : public ::testing::Test {
protected:
    StorageUpload() {
        // The fixed seed gives the same bytes on every run, and varied bytes let a resume from a
        // wrong offset show up when held() is compared with contents.
        std::mt19937 generator(3);
        contents.resize(k_size);
        for (auto& byte : contents) {
            byte = static_cast<char>(generator());
        }
        testing::write_file(file, contents);
        auto opened = winhttp_session_open(k_user_agent,
                                           HttpOptions{testing::TestPki::shared().write_ca_file(dir.path()).string()});
        EXPECT_TRUE(opened);
        session = std::make_unique<HttpSession>(std::move(*opened));
    }

    // The start must come first, as it returns the session URL the second call needs. Its error is
    // passed on as the result, so a test sees one error whichever phase failed.
    MedalResult<HttpResponse> upload(const std::filesystem::path& path, std::uint64_t size) {
        auto url = storage_upload_start(*session, storage.signed_url(), "video/mp4", cancel, clock);
        if (!url) {
            return std::move(url.error());
        }
        return storage_upload_resumable(*session, *url, path, size, record_progress(), cancel, 1s, clock);
    }
    MedalResult<HttpResponse> upload() { return upload(file, k_size); }

    // The callback holds this, so it must not outlive the fixture. It runs during the transfer,
    // which lets a test cancel at a known byte count.
    UploadProgressFn record_progress() {
        return [this](std::uint64_t done, std::uint64_t total) {
            progress.emplace_back(done, total);
            if (cancel_at && done >= *cancel_at) {
                cancel = true;
            }
        };
    }

    // All waits here are cancellable: slices of at most 100 ms adding up to the whole.
    double waited_s() const {
        for (auto slice : clock.sleeps()) {
            EXPECT_LE(slice, 100ms);
        }
        return std::chrono::duration<double>(clock.slept()).count();
    }

    // Declared before file, whose initialiser builds its path from dir.
    testing::TempDir dir;
    std::filesystem::path file = dir / "clip.mp4";
    std::string contents;
    std::unique_ptr<HttpSession> session;
    FakeClock clock;
    StorageFake storage;
    std::atomic<bool> cancel{false};
    std::optional<std::uint64_t> cancel_at;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

std::string host_of(const std::string& url) {
    const auto start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

// Puts success and failure into one text, so a table can expect either in the same field.
std::string debug(const MedalResult<HttpResponse>& result) {
    return result ? "status " + std::to_string(result->status) : medal_error_debug(result.error());
}

TEST(StorageBudget, GrowsWithTheFileSize) {
    constexpr std::uint64_t mib = 1'048'576;
    // The sizes sit on the edges of the steps: 4 retries up to 640 MiB, one more for each further
    // 128 MiB begun, and a ceiling of 31, which 4096 MiB just reaches (4 + 3456 / 128). The two
    // huge sizes check that rounding up doesn't overflow into a small budget.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 4},
        {100 * mib, 4},
        {640 * mib, 4},
        {640 * mib + 1, 5},
        {768 * mib, 5},
        {768 * mib + 1, 6},
        {4096 * mib, 31},
        {std::uint64_t{1} << 61, 31},
        {~std::uint64_t{0}, 31},
    };
    for (const auto& [size, budget] : cases) {
        EXPECT_EQ(storage_retry_budget(size), budget) << size;
    }
}

TEST(StorageHeaders, HashAndRange) {
    auto response = [](testing::WireHeaders headers) { return HttpResponse{200, headers, ""}; };
    // The hash may be one item of a comma-separated list or sit in a second header of the same
    // name, in any letter case.
    EXPECT_EQ(storage_check_hash(response({{"x-goog-hash", "md5=abc==, crc32c=4waSgw=="}})), "4waSgw==");
    EXPECT_EQ(storage_check_hash(response({{"X-Goog-Hash", "md5=abc=="}, {"x-goog-hash", " crc32c=AAAAAA== "}})),
              "AAAAAA==");
    // A crc32c that is present but empty gives "", while nullopt means that no x-goog-hash header
    // named one.
    EXPECT_EQ(storage_check_hash(response({{"x-goog-hash", "crc32c="}})), "");
    EXPECT_EQ(storage_check_hash(response({{"x-goog-hash", "md5=abc=="}, {"etag", "crc32c=no"}})), std::nullopt);

    // The offset is the number of bytes held, one past the inclusive end: "bytes=0-1048575" gives
    // 1'048'576. No header means nothing is held, so 0. An unreadable value gives nullopt: a start
    // other than 0, a missing end, another unit, or an end of 2^64, which doesn't fit in 64 bits.
    const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> ranges[] = {
        {std::nullopt, 0},
        {"bytes=0-1048575", 1'048'576},
        {" bytes=0 - +41 ", 42},
        {"bytes=5-99", std::nullopt},
        {"bytes=0-", std::nullopt},
        {"items=0-99", std::nullopt},
        {"bytes=0-18446744073709551616", std::nullopt},
    };
    for (const auto& [value, offset] : ranges) {
        EXPECT_EQ(parse_range_header(value), offset) << value.value_or("(none)");
    }

    // A usable body is trimmed and quoted. Otherwise the message names the URL without its query,
    // which is where a signed URL carries its signature.
    EXPECT_EQ(medal_error_debug(storage_error_from_response({403, {}, " Forbidden.\n"}, "https://s/u?sig=1")),
              R"(Api { status: 403, message: "Storage error 403: Forbidden.", id: none })");
    EXPECT_EQ(medal_error_debug(storage_error_from_response({403, {}, ""}, "https://s/u?sig=1")),
              R"(Api { status: 403, message: "Storage error 403 at https://s/u", id: none })");
    // A body of 301 characters is too long to quote, so the URL is named instead.
    EXPECT_EQ(medal_error_debug(storage_error_from_response({500, {}, std::string(301, 'x')}, "https://s/u")),
              R"(Api { status: 500, message: "Storage error 500 at https://s/u", id: none })");
    EXPECT_EQ(medal_error_debug(storage_error_from_response({400, {}, "bad \xff"}, "https://s/u")),
              R"(Api { status: 400, message: "Storage error 400: bad �", id: none })");
    // The line feed and U+2028 each turn into one space, and the next check expects the same of a
    // URL.
    EXPECT_EQ(medal_error_debug(storage_error_from_response({403, {}, "two\nlines\u2028!"}, "https://s/u")),
              R"(Api { status: 403, message: "Storage error 403: two lines !", id: none })");
    EXPECT_EQ(medal_error_debug(storage_error_from_response({403, {}, ""}, "https://s/a\nb?sig=1")),
              R"(Api { status: 403, message: "Storage error 403 at https://s/a b", id: none })");
}

TEST_F(StorageUpload, WholeFileInOnePut) {
    auto result = upload();
    ASSERT_TRUE(result) << debug(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(storage.held(), contents);
    EXPECT_EQ(storage_check_hash(*result), crc32c_text(*file_crc32c(file)));
    EXPECT_EQ(storage.calls(), (std::vector<std::string>{"POST start", "PUT " + range_of(0)}));
    const auto requests = storage.requests();
    EXPECT_EQ(requests[0].target, "/bucket/clip.mp4?X-Goog-Signature=s3cr3t");
    EXPECT_EQ(requests[0].header("Content-Type"), "video/mp4");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].target, "/upload/session-1?upload_id=u1");
    // Host and User-Agent come first, then ours in their order.
    EXPECT_EQ(requests[1].headers.at(2), (std::pair<std::string, std::string>{"Content-Type", "video/mp4"}));
    EXPECT_EQ(requests[1].headers.at(3), (std::pair<std::string, std::string>{"Content-Range", range_of(0)}));
    // Progress starts with a report of 0 and ends exactly at the total.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                            {0, k_size}, {262'144, k_size}, {524'288, k_size}, {k_size, k_size}}));
}

TEST_F(StorageUpload, EmptyFile) {
    testing::write_file(dir / "empty.mp4", "");
    auto result = upload(dir / "empty.mp4", 0);
    ASSERT_TRUE(result) << debug(result);
    EXPECT_EQ(storage.calls(), (std::vector<std::string>{"POST start", "PUT bytes */0"}));
    EXPECT_EQ(storage.requests()[1].header("Content-Type"), "video/mp4");
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
    EXPECT_EQ(storage_check_hash(*result), "AAAAAA==");
}

TEST_F(StorageUpload, ResumesAfterABreakFromWhatTheServiceHolds) {
    // The connection breaks after 300,000 bytes. The resume point comes from the answer to the
    // query, not from the client's own progress, so the second PUT starts at 300'000, where no
    // progress step ends.
    storage.fail_put({Kind::break_after, 300'000, {}});
    auto result = upload();
    ASSERT_TRUE(result) << debug(result);
    EXPECT_EQ(storage.held(), contents);
    EXPECT_EQ(storage.calls(), (std::vector<std::string>{"POST start", "PUT " + range_of(0), "PUT bytes */700000",
                                                         "PUT " + range_of(300'000)}));
    EXPECT_DOUBLE_EQ(waited_s(), 0.5);
    EXPECT_EQ(storage.requests()[2].body, "");
    EXPECT_EQ(storage.requests()[2].headers.size(), 4u);  // Host, User-Agent, Content-Range, Content-Length
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{k_size, k_size}));
}

TEST_F(StorageUpload, ResumeRules) {
    // Faults are used up in order, and once a list runs out the fake answers normally. Data PUTs
    // and range queries draw from separate lists.
    struct Case {
        const char* name;
        std::vector<Fault> puts;
        std::vector<Fault> queries;
        std::vector<std::string> calls;
        std::string result;
    };
    const auto range_reply = [](const char* value) {
        return Fault{Kind::status, 0, status_reply(308, "", {{"Range", value}})};
    };
    // In "passing failures keep the offset" the first PUT reports 100,000 bytes held. The 429 to
    // the query doesn't discard that, so the next PUT starts there, and its 503 leads to another
    // query and the same offset. An unreadable range is tolerated after a PUT, because a query can
    // still settle the offset, but it ends the upload when it answers the query itself. So does
    // "bytes=0-700000", which claims 700,001 bytes of a 700,000-byte file.
    const std::vector<Case> cases = {
        {"308 to a PUT, then the same to the query",
         {{Kind::partial, 262'144, {}}},
         {},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000", "PUT " + range_of(262'144)},
         "status 200"},
        {"query without a range starts over",
         {{Kind::partial_no_range, 0, {}}},
         {},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000", "PUT " + range_of(0)},
         "status 200"},
        {"query answered 200 needs no further PUT",
         {{Kind::break_after, k_size, {}}},
         {},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000"},
         "status 200"},
        {"unreadable range after a PUT starts over",
         {range_reply("bytes=5-99")},
         {},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000", "PUT " + range_of(0)},
         "status 200"},
        {"unreadable range after a query fails",
         {{Kind::break_after, 10, {}}},
         {range_reply("items=0-99")},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000"},
         R"(Api { status: 308, message: "Storage error 308 at https://127.0.0.1:PORT/upload/session-1", id: none })"},
        {"a range beyond the file after a query fails",
         {{Kind::break_after, 10, {}}},
         {range_reply("bytes=0-700000")},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000"},
         R"(Api { status: 308, message: "Storage error 308 at https://127.0.0.1:PORT/upload/session-1", id: none })"},
        {"passing failures keep the offset",
         {{Kind::partial, 100'000, {}}, {Kind::status, 0, status_reply(503, "busy")}},
         {{Kind::status, 0, status_reply(429, "")}},
         {"POST start", "PUT " + range_of(0), "PUT bytes */700000", "PUT " + range_of(100'000), "PUT bytes */700000",
          "PUT " + range_of(100'000)},
         "status 200"},
        {"403 to a PUT fails at once",
         {{Kind::status, 0, status_reply(403, " Forbidden. ")}},
         {},
         {"POST start", "PUT " + range_of(0)},
         R"(Api { status: 403, message: "Storage error 403: Forbidden.", id: none })"},
        {"403 without a body names the URL without its query",
         {{Kind::status, 0, status_reply(403)}},
         {},
         {"POST start", "PUT " + range_of(0)},
         R"(Api { status: 403, message: "Storage error 403 at https://127.0.0.1:PORT/upload/session-1", id: none })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StorageFake fresh;
        FakeClock fresh_clock;
        for (const auto& fault : c.puts) {
            fresh.fail_put(fault);
        }
        for (const auto& fault : c.queries) {
            fresh.fail_query(fault);
        }
        auto url = storage_upload_start(*session, fresh.signed_url(), "video/mp4", cancel, fresh_clock);
        ASSERT_TRUE(url);
        auto result = storage_upload_resumable(*session, *url, file, k_size, {}, cancel, 1s, fresh_clock);
        std::string expected = c.result;
        if (const auto at = expected.find("127.0.0.1:PORT"); at != std::string::npos) {
            expected.replace(at, 14, host_of(fresh.session_url()));
        }
        EXPECT_EQ(debug(result), expected);
        EXPECT_EQ(fresh.calls(), c.calls);
        // A failed case may have stored only part of the clip, so the bytes are compared on
        // success alone.
        if (result) {
            EXPECT_EQ(fresh.held(), contents);
        }
    }
}

TEST_F(StorageUpload, GivesUpWhenTheBudgetIsSpent) {
    // Ten faults are more than the upload can use, so it has to stop by its own budget: 4 retries
    // for a file this small, hence 5 PUTs.
    for (int i = 0; i < 10; ++i) {
        storage.fail_put({Kind::status, 0, status_reply(503, "try later")});
    }
    auto result = upload();
    EXPECT_EQ(debug(result), R"(Api { status: 503, message: "Storage error 503: try later", id: none })");
    std::size_t puts = 0;
    for (const auto& call : storage.calls()) {
        puts += call == "PUT " + range_of(0);
    }
    EXPECT_EQ(puts, 5u);
    // The wait doubles from half a second, and none follows the fifth failure.
    EXPECT_DOUBLE_EQ(waited_s(), 0.5 + 1 + 2 + 4);
}

TEST_F(StorageUpload, EveryByteHeldFinishesWithARangeQuery) {
    // The PUT is answered "all 700000 held" without finishing, and so is the query after it.
    storage.fail_put({Kind::partial, k_size, {}});
    // With all bytes held there is nothing left to send and no valid range for another data PUT,
    // so the client has to query again to learn that the upload is finished.
    storage.fail_query({Kind::status, 0, status_reply(308, "", {{"Range", "bytes=0-699999"}})});
    auto result = upload();
    ASSERT_TRUE(result) << debug(result);
    EXPECT_EQ(storage.calls(), (std::vector<std::string>{"POST start", "PUT " + range_of(0), "PUT bytes */700000",
                                                         "PUT bytes */700000"}));
    EXPECT_EQ(storage.held(), contents);
}

TEST_F(StorageUpload, CancelDuringThePutAndDuringTheWait) {
    cancel_at = 262'144;
    auto result = upload();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<MedalError::Cancelled>());
    EXPECT_EQ(progress.back().first, 262'144u);
    EXPECT_LT(storage.held().size(), k_size);

    StorageFake second;
    second.fail_put({Kind::break_after, 10, {}});
    // The fixture's cancel is already true here, so the second half needs a flag of its own.
    std::atomic<bool> stop{false};
    FakeClock waits;
    // Each sleep reassigns stop, which is true only when count is 2. The cancellation thus lands
    // in the middle of the sliced wait, and a loop that didn't check after every slice would find
    // the flag false again.
    waits.on_sleep([&stop](std::size_t count) { stop = count == 2; });
    auto url = storage_upload_start(*session, second.signed_url(), "video/mp4", stop, waits);
    ASSERT_TRUE(url);
    result = storage_upload_resumable(*session, *url, file, k_size, {}, stop, 1s, waits);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<MedalError::Cancelled>());
    EXPECT_EQ(second.calls().size(), 2u);  // no range query after the cancelled wait
}

TEST_F(StorageUpload, StartRetriesAndRefusals) {
    // Both statuses count as passing, so the third POST succeeds. Waits here start at 1 s, not at
    // the half second used between PUTs.
    storage.fail_start(status_reply(503));
    storage.fail_start(status_reply(429));
    auto url = storage_upload_start(*session, storage.signed_url(), "video/mp4", cancel, clock);
    ASSERT_TRUE(url) << medal_error_debug(url.error());
    EXPECT_EQ(*url, storage.session_url());
    EXPECT_EQ(waited_s(), 3.0) << "1 s, then 2 s, in cancellable slices";

    StorageFake failing;
    FakeClock failing_clock;
    // Five failures are queued but only four are used: 4 attempts with 3 waits between them, then
    // the last error is returned.
    for (int i = 0; i < 5; ++i) {
        failing.fail_start(status_reply(500, "down"));
    }
    auto failed = storage_upload_start(*session, failing.signed_url(), "video/mp4", cancel, failing_clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(medal_error_display(failed.error()), "Storage error 500: down");
    EXPECT_EQ(failing.calls().size(), 4u);
    EXPECT_EQ(failing_clock.slept(), 7s) << "1 s, 2 s, then 4 s";

    StorageFake no_location;
    // Without a Location there is no session URL to go on with, so even a 200 ends in an error.
    no_location.fail_start(status_reply(200));
    failed = storage_upload_start(*session, no_location.signed_url(), "video/mp4", cancel, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(medal_error_display(failed.error()),
              "Storage error 200 at " + url_without_query(no_location.signed_url()));
}

// A PUT refused with a pretty-printed JSON answer: the service's words are shown on one line, as every text from
// outside is, in the notice and in the dialog alike.
TEST_F(StorageUpload, AnAnswersLineFeedsAreShownAsSpaces) {
    storage.fail_put(
        {.kind = Kind::status, .reply = status_reply(403, "{\n  \"error\": \"forbidden\",\r\n\t\"code\": 403\n}\n")});
    const auto result = upload();
    ASSERT_FALSE(result);
    // Each control character becomes one space and runs aren't merged: the line feed and two
    // spaces after the brace make three, and so do the "\r\n\t". The final line feed is trimmed.
    EXPECT_EQ(medal_error_display(result.error()),
              "Storage error 403: {   \"error\": \"forbidden\",   \"code\": 403 }");
}

TEST_F(StorageUpload, ClipBytesOnlyGoToHttps) {
    // Plain http is tried at each point where a URL comes in: the signed URL, the Location in the
    // service's answer, and the session URL given to the second call.
    const std::string plain = "http://127.0.0.1:9/bucket/clip.mp4?X-Goog-Signature=s3cr3t";
    auto refused = storage_upload_start(*session, plain, "video/mp4", cancel, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(medal_error_display(refused.error()), "Network error: refused URL: http://127.0.0.1:9/bucket/clip.mp4");

    storage.set_location("http://127.0.0.1:9/upload/session-1?upload_id=u1");
    refused = storage_upload_start(*session, storage.signed_url(), "video/mp4", cancel, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(medal_error_display(refused.error()), "Network error: refused URL: http://127.0.0.1:9/upload/session-1");

    auto put = storage_upload_resumable(*session, "http://127.0.0.1:9/upload/x", file, k_size, {}, cancel, 1s, clock);
    ASSERT_FALSE(put);
    EXPECT_EQ(medal_error_display(put.error()), "Network error: refused URL: http://127.0.0.1:9/upload/x");
    // The single POST belongs to the attempt whose Location was refused; no PUT followed it.
    EXPECT_EQ(storage.calls(), std::vector<std::string>{"POST start"});
}

}  // namespace
}  // namespace galvony::medal
