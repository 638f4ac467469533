/*
 * Runs the Discord token request and the avatar download against local HTTPS servers and checks
 * both the results and the requests that were sent. The fixture's test world supplies the
 * environment and the clock; a test takes a copy of the environment and points one base address at
 * its own server before the call. The servers record what reaches them, so a test can also prove
 * that a request was made once or not at all.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <chrono>

#include "discord_auth.h"
#include "discord_avatar.h"
#include "discord_test_env.h"
#include "galvony/testing/fake_https_server.h"

namespace galvony {
namespace {

using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::RecordedRequest;

class TokenRequestTest : public ::testing::Test {
protected:
    testing::DiscordTestWorld world_;
};

// An access token alone is enough for success. A lifetime that is missing, negative, fractional or
// a string falls back to 604'800 s (7 days), and a refresh token that is not a string becomes
// empty. In refusals the description wins over the error code, and its line breaks and tabs become
// spaces.
TEST_F(TokenRequestTest, Replies) {
    // The table holds absolute expiry times, so the world's clock must read the same here and
    // during the request.
    const std::uint64_t now = world_.clock.unix_seconds();
    struct Case {
        int status;
        std::string body;
        std::optional<Token> token;
        std::string error;
        // In this table only 400 and 401 set it; 429, 503, 302 and a 200 without an access token
        // leave it false.
        bool rejected = false;
    } cases[] = {
        {200, R"({"access_token":"A","refresh_token":"R","expires_in":3600,"token_type":"Bearer"})",
         Token{"A", "R", now + 3600}, ""},
        {200, R"({"access_token":"A"})", Token{"A", "", now + 604'800}, ""},
        {200, R"({"access_token":"A","refresh_token":"R","expires_in":-5})", Token{"A", "R", now + 604'800}, ""},
        {200, R"({"access_token":"A","refresh_token":"R","expires_in":3600.5})", Token{"A", "R", now + 604'800}, ""},
        {200, R"({"access_token":"A","refresh_token":7,"expires_in":"9"})", Token{"A", "", now + 604'800}, ""},
        {200, R"({"refresh_token":"R"})", std::nullopt, "no access token"},
        {200, "not json", std::nullopt, "no access token"},
        {401, R"({"error":"invalid_client"})", std::nullopt, "Discord refused the token request (401): invalid_client",
         true},
        {400, R"({"error":"invalid_grant","error_description":"Invalid \"code\" in request."})", std::nullopt,
         "Discord refused the token request (400): Invalid \"code\" in request.", true},
        {400, "<html>", std::nullopt, "Discord refused the token request (400): unknown error", true},
        {400, R"({"error_description":"Invalid\ncode\tgiven"})", std::nullopt,
         "Discord refused the token request (400): Invalid code given", true},
        {429, R"({"error":"rate limited"})", std::nullopt, "Discord refused the token request (429): rate limited",
         false},
        {503, "", std::nullopt, "Discord refused the token request (503): unknown error", false},
        {302, "", std::nullopt, "Discord refused the token request (302): unknown error", false},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps its list of requests down to that case's own.
        FakeHttpsServer server([&](const RecordedRequest&) {
            FakeReply reply;
            reply.status = c.status;
            reply.body = c.body;
            return reply;
        });
        auto env = world_.env();
        env.endpoints.discord_api = server.base_url();
        // The value holds a space, & and =, which would split or change the form body if they were
        // sent unescaped.
        auto token = discord_token_request(env, {{"grant_type", "refresh_token"}, {"refresh_token", "r t&="}});
        if (c.token) {
            ASSERT_TRUE(token) << c.body << ": " << token.error().error.text();
            EXPECT_EQ(*token, *c.token) << c.body;
        } else {
            ASSERT_FALSE(token) << c.body;
            EXPECT_EQ(token.error().error.text(), c.error);
            EXPECT_EQ(token.error().rejected, c.rejected) << c.status;
        }
        const auto requests = server.requests();
        // Exactly one request, also after 302, 429 and 503: the call neither follows a redirect
        // nor tries again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request_line, "POST /api/oauth2/token HTTP/1.1");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
        // The call puts the client id in front of the fields it is given, and a space is sent as
        // %20, not as a plus sign.
        EXPECT_EQ(requests[0].body,
                  "client_id=" + world_.app().client_id + "&grant_type=refresh_token&refresh_token=r%20t%26%3D");
    }
}

TEST_F(TokenRequestTest, UnreachableIsATransportFailure) {
    auto env = world_.env();
    env.endpoints.discord_api = "https://127.0.0.1:1";
    auto token = discord_token_request(env, {});
    ASSERT_FALSE(token);
    EXPECT_FALSE(token.error().rejected);
    // rfind with position 0 matches only at the start; the rest of the text depends on the system.
    EXPECT_EQ(token.error().error.text().rfind("Network error: ", 0), 0u) << token.error().error.text();
}

std::string png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    // One flat colour, so scaling the picture cannot change the pixel values that a test compares.
    image.fill(QColor(10, 200, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST_F(TokenRequestTest, AvatarsAreFetchedAndDecodedSilently) {
    const std::string picture = png(128, 128);
    FakeHttpsServer cdn([&](const RecordedRequest& request) {
        if (request.target == "/avatars/80351110224678912/abc.png?size=128") return FakeReply::ok(picture);
        // The default picture's number comes from the user id: (id >> 22) % 6 = 19157197529 % 6 =
        // 5. The body is 2'097'153 bytes, one more than 2 MiB.
        if (request.target == "/embed/avatars/5.png") return FakeReply::ok(std::string(2u << 20, 'x') + "y");
        if (request.target == "/avatars/80351110224678912/bad.png?size=64") return FakeReply::ok("not an image");
        FakeReply missing;
        missing.status = 404;
        return missing;
    });
    auto env = world_.env();
    env.endpoints.discord_cdn = cdn.base_url();
    const auto image = avatar_fetch_thread(Participant{"80351110224678912", "n", "abc"}, 96, env);
    ASSERT_TRUE(image);
    // The fetch for 96 pixels asks for size 128 and scales the answer down. The rows have no
    // padding: 96 * 96 * 3 = 27'648 bytes.
    EXPECT_EQ(image->width, 96u);
    EXPECT_EQ(image->height, 96u);
    EXPECT_EQ(image->rgb.size(), 96u * 96u * 3u);
    EXPECT_EQ(image->rgb[1], 200);

    EXPECT_FALSE(avatar_fetch_thread(Participant{"80351110224678912", "n", std::nullopt}, 64, env));  // over 2 MiB
    EXPECT_FALSE(avatar_fetch_thread(Participant{"80351110224678912", "n", "bad"}, 64, env));
    EXPECT_FALSE(avatar_fetch_thread(Participant{"80351110224678912", "n", "gone"}, 64, env));
    // An id with a letter in it must fail before anything is sent, which the unchanged count
    // shows.
    const auto before = cdn.requests().size();
    EXPECT_FALSE(avatar_fetch_thread(Participant{"8035x", "n", "abc"}, 64, env));
    EXPECT_EQ(cdn.requests().size(), before);
}

// A CDN that sends a picture two bytes a second never falls silent, yet would hold the fetch for minutes
// (and the automatic upload behind it): the fetch gives up without a picture when its 10 s are over.
TEST_F(TokenRequestTest, ASlowCdnIsHeldToTheAvatarTimeOut) {
    using namespace std::chrono_literals;
    const std::string picture = png(128, 128);
    FakeHttpsServer cdn([&](const RecordedRequest&) {
        FakeReply reply = FakeReply::ok(picture);
        // At this pace about 20 bytes arrive in 10 s, fewer than a PNG's signature and header
        // chunk.
        reply.pace = FakeReply::Pace{1, 500ms};
        return reply;
    });
    auto env = world_.env();
    env.endpoints.discord_cdn = cdn.base_url();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(avatar_fetch_thread(Participant{"80351110224678912", "n", "abc"}, 96, env));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the time-out ended the fetch and not an earlier error; the upper
    // one leaves 5 s for a slow machine.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(cdn.requests().size(), 1u);
}

}  // namespace
}  // namespace galvony
