/*
 * Reads JSON text strictly, one token at a time or as a whole value. next_token classifies what
 * comes next but leaves '[' and '{' unread; containers are walked with next_element, or
 * next_member and expect_colon, as parse_value does by recursion. The methods share the cursor
 * pos_, a nesting depth and last_, the final byte of the latest finished token or container. The
 * first failure is kept in error_ with its line and column, and next_token, parse_value and finish
 * refuse to go on after it. A caller ends with finish to reject leftover text.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include "galvony/platform/utf8.h"
#include "json_token.h"

namespace galvony {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Length of the well-formed UTF-8 sequence at the front of `bytes`, or 0 (overlong forms,
// surrogates and code points past U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view bytes) {
    // Reads the first byte unchecked, so the view must not be empty; parse_string calls this only
    // with a byte of 0x80 or above in front.
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    // Only the second byte's range depends on the first: it starts at A0 after E0 and at 90 after
    // F0 to exclude overlong forms, and ends at 9F after ED to exclude surrogates and at 8F after
    // F4 to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            low = 0xA0;
        } else if (b0 == 0xED) {
            high = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            low = 0x90;
        } else if (b0 == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b1 < low || b1 > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80 || b > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The decimal order of magnitude of a number token whose conversion was out of range: positive
// means it overflowed, otherwise it underflowed to zero.
long long decimal_order(std::string_view token) {
    // Finds where the first significant digit stands: 1e400 gives 1 + 400 = 401, 0.001 gives -2
    // and 1e-400 gives 1 - 400 = -399. parse_number has checked the syntax by now, so a digit is
    // sure to follow the exponent's letter and sign.
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long order = 0;
    std::size_t integer_digits = 0;
    while (i < token.size() && is_digit(token[i])) {
        ++integer_digits;
        ++i;
    }
    const bool integer_is_zero = integer_digits == 1 && token[i - 1] == '0';
    if (!integer_is_zero) {
        order = static_cast<long long>(integer_digits);
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        long long leading_zeros = 0;
        while (i < token.size() && token[i] == '0') {
            ++leading_zeros;
            ++i;
        }
        // After a nonzero integer part, zeros in the fraction do not move the first significant
        // digit.
        if (integer_is_zero) {
            order = -leading_zeros;
        }
        while (i < token.size() && is_digit(token[i])) {
            ++i;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (token[i] == '+' || token[i] == '-') {
            negative = token[i] == '-';
            ++i;
        }
        long long exponent = 0;
        for (; i < token.size(); ++i) {
            // Capped so that an exponent of very many digits cannot overflow the sum; the caller
            // asks only whether the order is above zero.
            exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
        }
        order += negative ? -exponent : exponent;
    }
    return order;
}

}  // namespace

std::string JsonError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonReader::fail_at(std::size_t offset, std::string message) {
    // The first error wins: a later failure keeps the earlier message and position.
    if (error_) {
        return false;
    }
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Line and column are worked out only on failure, by rescanning from the start; reading itself
    // tracks plain offsets.
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns count bytes from 1; at the end of the input they count the bytes of the last line.
    const std::size_t column = offset - line_start + (offset < text_.size() ? 1 : 0);
    error_ = JsonError{std::move(message), line, column};
    return false;
}

bool JsonReader::fail_at_end(std::string message) { return fail_at(text_.size(), std::move(message)); }

// Blames the last byte of the latest finished token, for objections to something already consumed,
// when pos_ has moved past it.
bool JsonReader::fail(std::string message) { return fail_at(last_, std::move(message)); }

int JsonReader::peek_skipping_space() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            // The cast keeps bytes of 0x80 and above positive, apart from the -1 that marks the
            // end of input.
            return static_cast<unsigned char>(c);
        }
        ++pos_;
    }
    return -1;
}

bool JsonReader::enter(std::size_t at) {
    // A depth of exactly json_max_depth is accepted and the next level fails. This bounds the
    // recursion of parse_value, and so its use of the stack.
    if (++depth_ > json_max_depth) {
        return fail_at(at, "recursion limit exceeded");
    }
    return true;
}

bool JsonReader::parse_ident(std::string_view rest) {
    // next_token has matched the first letter, so rest holds the others. What follows the word is
    // not looked at here: in nullx, the x is left for the next read, or for finish, to reject.
    ++pos_;
    for (char expected : rest) {
        if (pos_ >= text_.size()) {
            return fail_at_end("EOF while parsing a value");
        }
        if (text_[pos_] != expected) {
            return fail_at(pos_, "expected ident");
        }
        ++pos_;
    }
    last_ = pos_ - 1;
    return true;
}

bool JsonReader::parse_hex4(std::uint16_t& out) {
    // Fewer than four bytes left counts as the end of input, even if one of them is no hex digit.
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return fail_at_end("EOF while parsing a string");
    }
    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(text_[pos_]);
        if (digit < 0) {
            return fail_at(pos_, "invalid escape");
        }
        value = static_cast<std::uint16_t>(value * 16 + digit);
        ++pos_;
    }
    out = value;
    return true;
}

// Decodes the string whose opening quote is at pos_, or merely checks it when out is null. Text is
// appended to out, which is not cleared first. The loop copies a run of plain ASCII in one go,
// then deals with the byte that ended it: a closing quote, a control character, a UTF-8 sequence
// or an escape.
bool JsonReader::parse_string(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
        const std::size_t run_start = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                break;
            }
            ++pos_;
        }
        if (out) {
            out->append(text_.substr(run_start, pos_ - run_start));
        }
        if (pos_ >= text_.size()) {
            return fail_at_end("EOF while parsing a string");
        }
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            last_ = pos_++;
            return true;
        }
        if (c < 0x20) {
            return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text_.substr(pos_));
            if (length == 0) {
                return fail_at(pos_, "invalid unicode code point");
            }
            if (out) {
                out->append(text_.substr(pos_, length));
            }
            pos_ += length;
            continue;
        }
        // A backslash.
        ++pos_;
        if (pos_ >= text_.size()) {
            return fail_at_end("EOF while parsing a string");
        }
        const char escape = text_[pos_];
        char plain = 0;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                plain = escape;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            // Has no single plain character; its code point is worked out after the switch.
            case 'u':
                break;
            default:
                return fail_at(pos_, "invalid escape");
        }
        ++pos_;
        if (escape != 'u') {
            if (out) {
                *out += plain;
            }
            continue;
        }
        std::uint16_t unit = 0;
        if (!parse_hex4(unit)) {
            return false;
        }
        std::uint32_t code_point = unit;
        // A low surrogate is valid only as the second half of a pair, which is read further down,
        // so one met here has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                if (pos_ >= text_.size()) {
                    return fail_at_end("EOF while parsing a string");
                }
                if (text_[pos_] != expected) {
                    return fail_at(pos_, "unexpected end of hex escape");
                }
                ++pos_;
            }
            std::uint16_t low = 0;
            if (!parse_hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
            }
            code_point = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) {
            append_utf8(*out, static_cast<char32_t>(code_point));
        }
    }
}

// Checks the grammar first and converts afterwards, since from_chars alone would take forms that
// JSON forbids, such as 01. Integers become u64, or i64 when negative; a fraction, an exponent or
// a magnitude too large for those types leads to f64.
bool JsonReader::parse_number(Token& token) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) {
        ++pos_;
    }
    // The -1 past the end matches no digit, sign or letter, so the checks below need no bounds
    // test of their own.
    auto at = [&](std::size_t i) { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; };
    auto digits = [&]() {
        while (is_digit(at(pos_))) {
            ++pos_;
        }
    };
    // At least one digit must come next.
    auto first_digit = [&]() {
        if (pos_ >= text_.size()) {
            return fail_at_end("EOF while parsing a value");
        }
        if (!is_digit(at(pos_))) {
            return fail_at(pos_, "invalid number");
        }
        digits();
        return true;
    };

    const std::size_t integer_start = pos_;
    if (at(pos_) == '0') {
        ++pos_;
        // A leading zero must stand alone: 0 and 0.5 pass, while 01 fails at the 1.
        if (is_digit(at(pos_))) {
            return fail_at(pos_, "invalid number");
        }
    } else if (!first_digit()) {
        return false;
    }
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (at(pos_) == '.') {
        ++pos_;
        is_float = true;
        if (!first_digit()) {
            return false;
        }
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        ++pos_;
        is_float = true;
        if (at(pos_) == '+' || at(pos_) == '-') {
            ++pos_;
        }
        if (!first_digit()) {
            return false;
        }
    }
    last_ = pos_ - 1;
    token.start = start;

    if (!is_float) {
        std::uint64_t magnitude = 0;
        // The sign is left out to get the full unsigned range. A magnitude above 2^64 - 1 fails
        // here and falls through to the float conversion.
        const auto parsed = std::from_chars(text_.data() + integer_start, text_.data() + integer_end, magnitude);
        if (parsed.ec == std::errc()) {
            if (!negative) {
                token.kind = Token::Kind::u64;
                token.u64 = magnitude;
                return true;
            }
            // -0 and magnitudes past the signed range become floats; negative integers stay negative.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                token.kind = Token::Kind::i64;
                // Negating as unsigned avoids signed overflow: 0 - 2^63 wraps to 2^63, whose bits
                // are the smallest int64.
                token.i64 = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    double value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow alike, so the order decides: 1e400 is an
        // error, while 1e-400 becomes zero and keeps its sign.
        if (decimal_order(text) > 0) {
            return fail_at(last_, "number out of range");
        }
        value = negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return fail_at(start, "invalid number");
    }
    token.kind = Token::Kind::f64;
    token.f64 = value;
    return true;
}

bool JsonReader::next_token(Token& token) {
    if (error_) {
        return false;
    }
    const int c = peek_skipping_space();
    token.start = pos_;
    switch (c) {
        case -1:
            return fail_at_end("EOF while parsing a value");
        case '[':
            // Containers are only announced: pos_ stays on the bracket, and whoever walks the
            // contents must step over it first.
            token.kind = Token::Kind::sequence;
            return true;
        case '{':
            token.kind = Token::Kind::map;
            return true;
        case '"':
            token.kind = Token::Kind::string;
            return parse_string(&token.string);
        case 'n':
            token.kind = Token::Kind::null;
            return parse_ident("ull");
        case 't':
            token.kind = Token::Kind::boolean;
            token.boolean = true;
            return parse_ident("rue");
        case 'f':
            token.kind = Token::Kind::boolean;
            token.boolean = false;
            return parse_ident("alse");
        default:
            if (c == '-' || is_digit(c)) {
                return parse_number(token);
            }
            return fail_at(pos_, "expected value");
    }
}

// Expects pos_ just past the '[' and first set to true, then is called again after each element
// has been read. True with more set means an element follows, true without it that the ']' was
// consumed, and false an error.
bool JsonReader::next_element(bool& first, bool& more) {
    int c = peek_skipping_space();
    if (c == ']') {
        last_ = pos_++;
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        ++pos_;
        c = peek_skipping_space();
        if (c == ']') {
            return fail_at(pos_, "trailing comma");
        }
        if (c < 0) {
            return fail_at_end("EOF while parsing a value");
        }
        more = true;
        return true;
    }
    if (c < 0) {
        return fail_at_end("EOF while parsing a list");
    }
    if (!first) {
        return fail_at(pos_, "expected `,` or `]`");
    }
    // A comma directly after the bracket also gets here: in [,1] it is left unread, and reading
    // the element then fails on it with "expected value".
    first = false;
    more = true;
    return true;
}

// Works like next_element but also makes sure of a key: when it returns true with more set, pos_
// is on the opening quote, ready for parse_string and then expect_colon.
bool JsonReader::next_member(bool& first, bool& more) {
    int c = peek_skipping_space();
    if (c == '}') {
        last_ = pos_++;
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        ++pos_;
        c = peek_skipping_space();
        if (c == '}') {
            return fail_at(pos_, "trailing comma");
        }
    } else if (c < 0) {
        return fail_at_end("EOF while parsing an object");
    } else if (!first) {
        return fail_at(pos_, "expected `,` or `}`");
    }
    first = false;
    // Only input that ends after a comma gets here; an end anywhere else between members was
    // reported above.
    if (c < 0) {
        return fail_at_end("EOF while parsing a value");
    }
    if (c != '"') {
        return fail_at(pos_, "key must be a string");
    }
    more = true;
    return true;
}

bool JsonReader::expect_colon() {
    const int c = peek_skipping_space();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c < 0) {
        return fail_at_end("EOF while parsing an object");
    }
    return fail_at(pos_, "expected `:`");
}

// Reads one value by recursion, or checks and skips it when out is null. Null is handed down to
// nested values, so skipped text meets the same grammar and depth limit as text that is kept.
bool JsonReader::parse_value(JsonValue* out) {
    if (error_) {
        return false;
    }
    const int c = peek_skipping_space();
    if (c == '[') {
        if (!enter(pos_)) {
            return false;
        }
        ++pos_;
        JsonArray items;
        bool first = true, more = false;
        while (next_element(first, more) && more) {
            JsonValue item;
            if (!parse_value(out ? &item : nullptr)) {
                return false;
            }
            if (out) {
                items.push_back(std::move(item));
            }
        }
        // The loop ends both at the closing bracket and on failure; error_ tells the two apart.
        if (error_) {
            return false;
        }
        leave();
        if (out) {
            *out = std::move(items);
        }
        return true;
    }
    if (c == '{') {
        if (!enter(pos_)) {
            return false;
        }
        ++pos_;
        std::vector<JsonMember> members;
        bool first = true, more = false;
        while (next_member(first, more) && more) {
            JsonMember member;
            // The order matters: key, colon, value, stopping at the first failure. parse_string
            // steps over a quote that next_member has already checked.
            if (!parse_string(out ? &member.key : nullptr) || !expect_colon() ||
                !parse_value(out ? &member.value : nullptr)) {
                return false;
            }
            if (out) {
                // Repeated keys are not rejected here; they reach from_members in the order of the
                // text.
                members.push_back(std::move(member));
            }
        }
        if (error_) {
            return false;
        }
        leave();
        if (out) {
            *out = JsonObject::from_members(std::move(members));
        }
        return true;
    }
    Token token;
    if (!next_token(token)) {
        return false;
    }
    if (out) {
        switch (token.kind) {
            case Token::Kind::null:
                *out = JsonValue();
                break;
            case Token::Kind::boolean:
                *out = JsonValue(token.boolean);
                break;
            case Token::Kind::u64:
                *out = JsonValue(token.u64);
                break;
            case Token::Kind::i64:
                *out = JsonValue(token.i64);
                break;
            case Token::Kind::f64:
                *out = JsonValue(token.f64);
                break;
            case Token::Kind::string:
                *out = JsonValue(std::move(token.string));
                break;
            case Token::Kind::sequence:
            case Token::Kind::map:
                break;  // handled above
        }
    }
    return true;
}

bool JsonReader::read_value(JsonValue& out) {
    // Built aside, so that out keeps its old value when parsing fails.
    JsonValue value;
    if (!parse_value(&value)) {
        return false;
    }
    out = std::move(value);
    return true;
}

bool JsonReader::skip_value() { return parse_value(nullptr); }

bool JsonReader::finish() {
    if (error_) {
        return false;
    }
    // Only white space may follow: after reading the 1 of "1 2", this reports the 2.
    if (peek_skipping_space() >= 0) {
        return fail_at(pos_, "trailing characters");
    }
    return true;
}

}  // namespace galvony
