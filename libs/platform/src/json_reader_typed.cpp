/*
 * Turns JSON tokens into typed C++ values and reports a mismatch with both what was found and what
 * was expected. The scalar reads take one token from next_token, check its kind and write their
 * output only on success. Sequences, enums and records peek at the first character instead,
 * because they walk the nested text themselves between enter() and leave(). Inside a container,
 * error_ is what tells a normal end from a failed one.
 */
#include <limits>

#include "galvony/platform/one_line.h"
#include "json_token.h"

namespace galvony {

namespace {

// Words the accepted names for an error message: two names give `a` or `b`, three give one of `a`,
// `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.empty()) {
        return "there are no variants";
    }
    if (names.size() == 1) {
        return quoted(names[0]);
    }
    if (names.size() == 2) {
        return quoted(names[0]) + " or " + quoted(names[1]);
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += (i ? ", " : "") + quoted(names[i]);
    }
    return out;
}

}  // namespace

// A container is reported at the position where it opens, taken from the token, and a scalar at
// last_. Callers return the result directly as their own failure.
bool JsonReader::invalid_type(const Token& found, std::string_view expected) {
    const bool container = found.kind == Token::Kind::sequence || found.kind == Token::Kind::map;
    return fail_at(container ? found.start : last_,
                   "invalid type: " + found.describe() + ", expected " + std::string(expected));
}

bool JsonReader::invalid_value(const Token& found, std::string_view expected) {
    return fail_at(last_, "invalid value: " + found.describe() + ", expected " + std::string(expected));
}

bool JsonReader::read_null() {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    return token.kind == Token::Kind::null || invalid_type(token, "unit");
}

// A false result has two meanings: no null comes next and the value is still unread, or there is
// an error, so callers need error_ to tell them apart. One character decides, since no other JSON
// value starts with n.
bool JsonReader::consume_null() {
    if (error_ || peek_skipping_space() != 'n') {
        return false;
    }
    Token token;
    return next_token(token);
}

bool JsonReader::read_bool(bool& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    if (token.kind != Token::Kind::boolean) {
        return invalid_type(token, "a boolean");
    }
    out = token.boolean;
    return true;
}

bool JsonReader::read_u64(std::uint64_t& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    // An i64 token is still an integer, so it is reported as a bad value; after the kind check
    // below it would be called a wrong type.
    if (token.kind == Token::Kind::i64) {
        return invalid_value(token, "u64");
    }
    if (token.kind != Token::Kind::u64) {
        return invalid_type(token, "u64");
    }
    out = token.u64;
    return true;
}

bool JsonReader::read_u32(std::uint32_t& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    // Both out-of-range cases must be gone before the cast below, which would drop the high bits:
    // 4294967296 would become 0.
    if (token.kind == Token::Kind::i64 ||
        (token.kind == Token::Kind::u64 && token.u64 > std::numeric_limits<std::uint32_t>::max())) {
        return invalid_value(token, "u32");
    }
    if (token.kind != Token::Kind::u64) {
        return invalid_type(token, "u32");
    }
    out = static_cast<std::uint32_t>(token.u64);
    return true;
}

bool JsonReader::read_i64(std::int64_t& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    // Integers can arrive as u64 tokens too. The limit is compared as unsigned, so
    // 9223372036854775807 passes and 9223372036854775808 is rejected before the cast.
    if (token.kind == Token::Kind::u64) {
        if (token.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid_value(token, "i64");
        }
        out = static_cast<std::int64_t>(token.u64);
        return true;
    }
    if (token.kind != Token::Kind::i64) {
        return invalid_type(token, "i64");
    }
    out = token.i64;
    return true;
}

bool JsonReader::read_f64(double& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    // Integer tokens are accepted as well, so 3 reads as 3.0; beyond 2^53 the conversion may
    // round.
    switch (token.kind) {
        case Token::Kind::u64:
            out = static_cast<double>(token.u64);
            return true;
        case Token::Kind::i64:
            out = static_cast<double>(token.i64);
            return true;
        case Token::Kind::f64:
            out = token.f64;
            return true;
        default:
            return invalid_type(token, "f64");
    }
}

bool JsonReader::read_f32(float& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    // Integers convert straight to float and so round once; a detour through double could round
    // twice.
    switch (token.kind) {
        case Token::Kind::u64:
            out = static_cast<float>(token.u64);
            return true;
        case Token::Kind::i64:
            out = static_cast<float>(token.i64);
            return true;
        case Token::Kind::f64:
            out = static_cast<float>(token.f64);
            return true;
        default:
            return invalid_type(token, "f32");
    }
}

bool JsonReader::read_string(std::string& out) {
    Token token;
    if (!next_token(token)) {
        return false;
    }
    if (token.kind != Token::Kind::string) {
        return invalid_type(token, "a string");
    }
    out = std::move(token.string);
    return true;
}

// Runs element once per item. The callback has to consume exactly that item, since next_element
// carries on from wherever it stops.
bool JsonReader::read_sequence(JsonCallback<bool()> element) {
    if (error_) {
        return false;
    }
    if (peek_skipping_space() != '[') {
        Token token;
        // The token is read only so that the message can describe it; the result is false either
        // way.
        return next_token(token) && invalid_type(token, "a sequence");
    }
    if (!enter(pos_)) {
        return false;
    }
    ++pos_;
    bool first = true, more = false;
    while (next_element(first, more) && more) {
        if (!element()) {
            // A callback may refuse an item without recording an error. The generic message fills
            // that gap, while an error already recorded is kept.
            return error_ ? false : fail("invalid value");
        }
    }
    // The loop also stops when next_element fails, so this check must come before the level is
    // closed as complete.
    if (error_) {
        return false;
    }
    leave();
    return true;
}

// Accepts a variant as a plain string or as an object with the name as its single key and null as
// its value, so "a" and {"a": null} give the same index. The index is written as soon as the name
// matches, so it may have changed even when a later check fails.
bool JsonReader::read_enum(std::span<const std::string_view> names, std::size_t& index) {
    if (error_) {
        return false;
    }
    auto read_name = [&]() {
        std::string name;
        if (!parse_string(&name)) {
            return false;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return fail_at(last_, "unknown variant `" + one_line(name) + "`, expected " + one_of(names));
    };

    int c = peek_skipping_space();
    if (c == '"') {
        return read_name();
    }
    if (c < 0) {
        return fail_at_end("EOF while parsing a value");
    }
    if (c != '{') {
        return fail_at(pos_, "expected value");
    }
    if (!enter(pos_)) {
        return false;
    }
    ++pos_;
    c = peek_skipping_space();
    if (c < 0) {
        return fail_at_end("EOF while parsing a value");
    }
    if (c != '"') {
        return fail_at(pos_, "expected `\"`");
    }
    if (!read_name() || !expect_colon()) {
        return false;
    }
    Token token;
    if (!next_token(token)) {
        return false;
    }
    if (token.kind != Token::Kind::null) {
        return invalid_type(token, "unit variant");
    }
    c = peek_skipping_space();
    if (c < 0) {
        return fail_at_end("EOF while parsing an object");
    }
    if (c != '}') {
        return fail_at(pos_, "expected value");
    }
    // Records the closing brace as the last position and steps past it in one go.
    last_ = pos_++;
    leave();
    return true;
}

// Reads a record from an object, matched by key in any order, or from an array, matched by
// position in fields. read_field gets the field's index and must consume its value. It is not
// called for an absent field, so the caller's defaults have to be in place beforehand.
bool JsonReader::read_record(std::string_view name, std::span<const JsonFieldInfo> fields,
                             JsonCallback<bool(std::size_t)> read_field) {
    if (error_) {
        return false;
    }
    auto read_one = [&](std::size_t index) { return read_field(index) || (!error_ && fail("invalid value")); };

    const int c = peek_skipping_space();
    if (c == '{') {
        if (!enter(pos_)) {
            return false;
        }
        ++pos_;
        std::vector<bool> seen(fields.size());
        bool first = true, more = false;
        while (next_member(first, more) && more) {
            std::string key;
            if (!parse_string(&key)) {
                return false;
            }
            std::size_t index = 0;
            while (index < fields.size() && fields[index].key != key) {
                ++index;
            }
            // Checked before the colon is read, while last_ still belongs to the key.
            if (index < fields.size() && seen[index]) {
                return fail_at(last_, "duplicate field `" + one_line(key) + "`");
            }
            if (!expect_colon()) {
                return false;
            }
            // Unknown keys are no error: the value is skipped whole. They have no slot in seen, so
            // repeats of them are accepted too.
            if (index == fields.size()) {
                if (!skip_value()) {
                    return false;
                }
                continue;
            }
            seen[index] = true;
            if (!read_one(index)) {
                return false;
            }
        }
        if (error_) {
            return false;
        }
        leave();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Only a required field counts as missing here, and the first one in fields order is
            // reported. The array branch is stricter: there, only defaulted fields may be absent.
            if (!seen[i] && fields[i].presence == JsonPresence::required) {
                return fail_at(last_, "missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return true;
    }
    if (c == '[') {
        if (!enter(pos_)) {
            return false;
        }
        ++pos_;
        std::size_t count = 0;
        bool first = true, more = false;
        while (next_element(first, more) && more) {
            // With two fields, a third element stops here, before read_one could be given the
            // out-of-range index 2.
            if (count == fields.size()) {
                return fail_at(pos_, "trailing characters");
            }
            if (!read_one(count)) {
                return false;
            }
            ++count;
        }
        if (error_) {
            return false;
        }
        leave();
        // Position decides, so only trailing fields can be absent. Two elements for three fields
        // pass if the third is defaulted; otherwise the message gives length 2 against 3 elements.
        for (std::size_t i = count; i < fields.size(); ++i) {
            if (fields[i].presence != JsonPresence::defaulted) {
                return fail_at(last_, "invalid length " + std::to_string(count) + ", expected struct " +
                                          std::string(name) + " with " + std::to_string(fields.size()) + " elements");
            }
        }
        return true;
    }
    Token token;
    return next_token(token) && invalid_type(token, "struct " + std::string(name));
}

}  // namespace galvony
