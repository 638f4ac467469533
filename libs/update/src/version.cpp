/*
 * Reads version texts and orders them; its white space trim also serves the signature decoding. A
 * text is trimmed, cut at its dots into three pieces and each piece is read as a number, so 0.10.0
 * ranks above 0.9.0, which a comparison as text would get wrong.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "galvony/update/update.h"
#include "trim.h"

namespace galvony::update {

std::string_view trim_unicode_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // U8_NEXT gives a negative value for invalid UTF-8, which ends the trim. `begin` moves
        // only after this test, so the character that stops the loop is kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // With `begin` as the lower bound, a text of nothing but white space ends as an empty view.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

std::optional<std::uint32_t> parse_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap however long the piece is.
        // Leading zeros do no harm: "007" is 7.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Version> update_parse_version(std::string_view text) {
    text = trim_unicode_space(text);
    std::uint32_t pieces[3] = {};
    for (int index = 0; index < 3; ++index) {
        const std::size_t dot = text.find('.');
        const bool last = index == 2;
        // The third piece must run to the end: a further dot, even a trailing one, is a fourth piece.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        // For the third piece `dot` is npos, and substr then takes all that remains.
        auto value = parse_piece(text.substr(0, dot));
        if (!value) return std::nullopt;
        pieces[index] = *value;
        if (!last) text.remove_prefix(dot + 1);
    }
    return Version{pieces[0], pieces[1], pieces[2]};
}

bool update_is_newer(std::string_view offered, std::string_view running) {
    const auto a = update_parse_version(offered);
    const auto b = update_parse_version(running);
    return a && b && *a > *b;
}

}  // namespace galvony::update
