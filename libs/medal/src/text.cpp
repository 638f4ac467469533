/*
 * Cleans up and reads text for the Medal client. The functions that trim, cut or repair UTF-8 walk
 * the text with next_char, one code point at a time, so no valid character is split; the others
 * look at plain ASCII bytes.
 */
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace galvony::medal::text {
namespace {

// One code point at `at`; a negative value marks an invalid sequence, `next` always moves on.
UChar32 next_char(std::string_view text, std::size_t at, std::size_t& next) {
    // U8_NEXT counts in int32_t, so the text must be shorter than 2 GiB, and `at` must lie before
    // its end.
    int32_t i = static_cast<int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    next = static_cast<std::size_t>(i);
    return c;
}

// The sign is tested first because a negative value is no code point; invalid bytes thus count as
// text and are kept.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t at = 0, next = 0; at < text.size(); at = next) {
        const UChar32 c = next_char(text, at, next);
        if (is_space(c)) {
            continue;
        }
        if (!seen) {
            begin = at;
            seen = true;
        }
        // `end` moves past each visible character, so white space between words stays and only
        // that after the last one falls off.
        end = next;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string remove_space(std::string_view text) {
    std::string out;
    for (std::size_t at = 0, next = 0; at < text.size(); at = next) {
        const UChar32 c = next_char(text, at, next);
        if (!is_space(c)) {
            out.append(text.substr(at, next - at));
        }
    }
    return out;
}

// An invalid sequence counts as one character, and a text with fewer than `count` comes back
// whole.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0, next = 0; at < text.size() && n < count; at = next, ++n) {
        next_char(text, at, next);
    }
    return std::string(text.substr(0, at));
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0, next = 0; at < bytes.size(); at = next) {
        const UChar32 c = next_char(bytes, at, next);
        out.append(c < 0 ? std::string_view("\xEF\xBF\xBD") : bytes.substr(at, next - at));
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap. After 1844674407370955161 a 5 still
        // fits and gives the largest value, while a 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace galvony::medal::text
