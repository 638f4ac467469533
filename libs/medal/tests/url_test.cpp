/*
 * Pins how a URL is taken apart, what text a rejected URL leaves in its error, and how a response
 * header is looked up. Two tests run tables of literal inputs through split_url, one checking the
 * parts and one the error. The other two call url_without_query and http_response_header directly.
 * The error texts in the second table are the URLs with the query cut off, so that a token in a
 * query stays out of messages.
 */
#include <gtest/gtest.h>

#include "galvony/medal/http.h"

namespace galvony::medal {
namespace {

struct SplitCase {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* path;
};

TEST(UrlSplitting, GoodUrls) {
    // Without a port the scheme decides: 443 or 80. A port may have one plus sign and leading
    // zeros, so "+99" gives 99 and "00080" gives 80; 0 and 65535 are the ends of the range. A
    // colon after the first "/" or "?" is no port separator. The brackets of an IPv6 address are
    // not part of the host.
    const SplitCase cases[] = {
        {"https://example.com", true, "example.com", 443, "/"},
        {"https://example.com/", true, "example.com", 443, "/"},
        {"https://example.com?x=1", true, "example.com", 443, "/?x=1"},
        {"https://example.com/a/b?c=d&e=%20", true, "example.com", 443, "/a/b?c=d&e=%20"},
        {"http://example.com/a", false, "example.com", 80, "/a"},
        {"https://127.0.0.1:8443/x", true, "127.0.0.1", 8443, "/x"},
        {"https://[::1]:8443/x", true, "::1", 8443, "/x"},
        {"https://[::1]/x", true, "::1", 443, "/x"},
        {"http://[::1]", false, "::1", 80, "/"},
        {"https://host:+99/", true, "host", 99, "/"},
        {"https://host:0", true, "host", 0, "/"},
        {"https://host:65535", true, "host", 65535, "/"},
        {"https://host:00080/", true, "host", 80, "/"},
        {"https://host/a:b/c", true, "host", 443, "/a:b/c"},
        {"https://host?next=https://other:1/", true, "host", 443, "/?next=https://other:1/"},
    };
    for (const auto& c : cases) {
        auto parts = split_url(c.url);
        // ASSERT rather than EXPECT: the lines below read the parts, which a failed split does not
        // have.
        ASSERT_TRUE(parts) << c.url << ": " << medal_error_debug(parts.error());
        EXPECT_EQ(parts->secure, c.secure) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
        EXPECT_EQ(parts->path, c.path) << c.url;
    }
}

TEST(UrlSplitting, BadUrlsShowNoQuery) {
    // The scheme counts in lower case only, and 70000 is past the 16-bit port range.
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://host/x?token=1", "bad URL: ftp://host/x"},
        {"HTTPS://host/", "bad URL: HTTPS://host/"},
        {"host/path", "bad URL: host/path"},
        {"https://", "bad URL: https://"},
        {"https:///path", "bad URL: https:///path"},
        {"https://host:/x", "bad URL: https://host:/x"},
        {"https://host:x/", "bad URL: https://host:x/"},
        {"https://host:70000/", "bad URL: https://host:70000/"},
        {"https://host:-1/", "bad URL: https://host:-1/"},
        {"https://host:++1/", "bad URL: https://host:++1/"},
        {"https://:443/", "bad URL: https://:443/"},
        {"https://[]/", "bad URL: https://[]/"},
        {"https://user@host/?secret=1", "bad URL: https://user@host/"},
        {"https://ho st/", "bad URL: https://ho st/"},
    };
    for (const auto& [url, text] : cases) {
        auto parts = split_url(url);
        ASSERT_FALSE(parts) << url;
        EXPECT_EQ(parts.error(), MedalError::network(text)) << url;
    }
}

TEST(UrlSplitting, UrlWithoutQuery) {
    // The cut is at the first "?", so a second one goes with the secret.
    EXPECT_EQ(url_without_query("https://a/b?token=secret?x"), "https://a/b");
    EXPECT_EQ(url_without_query("https://a/b"), "https://a/b");
    EXPECT_EQ(url_without_query("?"), "");
    // A URL from a service is text from outside: on one line.
    EXPECT_EQ(url_without_query("http://a/line\nfeed\t?x\ny"), "http://a/line feed ");
}

TEST(ResponseHeaders, FirstMatchIgnoringCase) {
    HttpResponse response;
    // Two names differ only in case. The first in order wins, even though the second is spelled
    // exactly as the lookup below.
    response.headers = {{"Content-Type", "text/plain"}, {"X-Goog-Hash", "crc32c=AAAAAA=="}, {"x-goog-hash", "md5=x"}};
    EXPECT_EQ(http_response_header(response, "x-goog-hash"), "crc32c=AAAAAA==");
    EXPECT_EQ(http_response_header(response, "CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(http_response_header(response, "Location"), std::nullopt);
}

}  // namespace
}  // namespace galvony::medal
