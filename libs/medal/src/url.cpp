/*
 * Splits an http or https URL into a secure flag, host, port and path, and looks up response
 * headers by name. split_url works from left to right: the scheme sets a default port, the
 * authority ends at the first slash or question mark, and a port found there replaces the default.
 * Its failures go through bad_url, which cuts the query string off so that query values stay out
 * of the error text.
 */
#include <algorithm>
#include <cctype>

#include "galvony/medal/http.h"
#include "galvony/platform/one_line.h"

namespace galvony::medal {
namespace {

MedalError bad_url(std::string_view url) { return MedalError::network("bad URL: " + url_without_query(url)); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the next multiplication far from overflow: 65536 is
        // refused at its last digit, however many digits follow.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

// Characters that would make the URL we hand to libcurl mean another host (user info, a fragment)
// or that no host name has.
bool host_is_plain(std::string_view host) {
    // The unsigned char parameter matters: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and fail the <= ' ' test.
    return std::none_of(host.begin(), host.end(), [](unsigned char c) {
        return c <= ' ' || c == 0x7F || c == '@' || c == '#' || c == '\\' || c == '[' || c == ']';
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string url_without_query(std::string_view url) { return one_line(url.substr(0, url.find('?'))); }

MedalResult<UrlParts> split_url(std::string_view url) {
    UrlParts parts;
    std::string_view rest;
    if (url.starts_with("https://")) {
        parts.secure = true;
        parts.port = 443;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        parts.secure = false;
        parts.port = 80;
        rest = url.substr(7);
    } else {
        return bad_url(url);
    }

    // npos is the largest size_t, so min picks whichever delimiter exists; npos itself means that
    // the URL ends with the authority.
    const auto authority_end = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.empty()) {
        return bad_url(url);
    }

    std::string_view host = authority;
    const auto colon = authority.rfind(':');
    // A colon with a ] after it belongs to a bracketed host: [a:b] keeps the default port, while
    // [a:b]:80 sets port 80.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        const auto port = parse_port(authority.substr(colon + 1));
        if (!port) {
            return bad_url(url);
        }
        parts.port = *port;
        host = authority.substr(0, colon);
        if (host.empty()) {
            return bad_url(url);
        }
    }
    while (!host.empty() && host.front() == '[') {
        host.remove_prefix(1);
    }
    while (!host.empty() && host.back() == ']') {
        host.remove_suffix(1);
    }
    if (host.empty() || !host_is_plain(host)) {
        return bad_url(url);
    }
    parts.host = std::string(host);

    if (path.empty()) {
        parts.path = "/";
    } else if (path.front() == '?') {
        // A query right after the host still needs a path in front: host?x=1 gives /?x=1.
        parts.path = "/" + std::string(path);
    } else {
        parts.path = std::string(path);
    }
    return parts;
}

std::optional<std::string> http_response_header(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        // Names match without regard to case, and the first match wins over later duplicates.
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace galvony::medal
