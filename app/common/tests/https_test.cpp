// The HTTPS GET that other subsystems fetch through, against a server of the test's own that sends a
// steady answer more slowly than the time-out allows for the whole.
#include "https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/test_pki.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;

// The caller says how the time-out holds: over the whole fetch, or, for a big download, only against a
// stall or a crawl, so a slow but steady one finishes.
TEST(HttpsGet, TheCallerSaysHowTheTimeOutHolds) {
    testing::TempDir dir;
    const std::string body(48 * 1024, 'u');
    testing::FakeHttpsServer server([&](const testing::RecordedRequest&) {
        testing::FakeReply reply = testing::FakeReply::ok(body);
        reply.pace = testing::FakeReply::Pace{4096, 250ms};
        return reply;
    });
    const HttpGet get = https_get(testing::TestPki::shared().write_ca_file(dir.path()).string());

    auto whole = get(server.url("/file"), 1 << 20, 2s, HttpTimeLimit::whole_exchange);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text(), "Network error: Timeout was reached (0x0000001C)");

    auto big = get(server.url("/file"), 1 << 20, 2s, HttpTimeLimit::floor_rate);
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(*big, body);
}

}  // namespace
}  // namespace galvony
