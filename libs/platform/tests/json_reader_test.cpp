/*
 * Checks how json_parse turns text into a JsonValue or into an error with a line and column. The
 * tables run each input through the parser and compare either the complete error text, obtained
 * through parse_error, or the resulting value and its kind. The nesting test covers the recursion
 * limit from both sides, and the last tests fix the order of object keys and the set of whitespace
 * characters. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "galvony/platform/json.h"

namespace galvony {
namespace {

// A row owns both strings, so it can hold computed input such as 129 brackets as well as a
// literal.
struct ErrorCase {
    std::string input;
    std::string error;
};

// Gives a successful parse a text of its own, so an input that is accepted by mistake shows up as
// a plain mismatch, and error() is read only when there is an error.
std::string parse_error(std::string_view text) {
    auto result = json_parse(text);
    return result ? std::string("(no error)") : result.error().text();
}

// Every syntax error the reader knows, with the position it reports.
TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uD83D", "EOF while parsing a string at line 1 column 7"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"trux", "expected ident at line 1 column 4"},
        {"nulL", "expected ident at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"'a'", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong "/"
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a byte-order mark is not whitespace
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.input), c.error) << "input: " << c.input;
    }
}

TEST(JsonReader, NestingIsLimitedWithoutExhaustingTheStack) {
    // Exactly 128 open containers are accepted. The table above has the other side of the limit,
    // where the 129th bracket fails.
    const std::string deepest_allowed = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json_parse(deepest_allowed));

    const std::string objects = [] {
        std::string text;
        for (int i = 0; i < 128; ++i) {
            text += "{\"a\":";
        }
        text += "1";
        text += std::string(128, '}');
        return text;
    }();
    EXPECT_TRUE(json_parse(objects));
    // The outer bracket is level 1, so the 128th object is level 129. Its brace follows that
    // bracket and 127 prefixes of 5 characters each: 1 + 127 * 5 + 1 = 637.
    EXPECT_EQ(parse_error("[" + objects + "]"), "recursion limit exceeded at line 1 column 637");

    // Far deeper than any stack would take, as an attacker would send it.
    EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
    // A run of braces never gets deep, because the second one stands where a key must start.
    EXPECT_EQ(parse_error(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
    std::string mixed;
    for (int i = 0; i < 100'000; ++i) {
        mixed += "{\"k\":[";
    }
    // Arrays and objects count towards the same limit. Each repetition is 6 characters and opens 2
    // levels, so 64 of them fill 128 levels in 384 characters and the next brace fails at column
    // 385.
    EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 385");
}

TEST(JsonReader, StringsUnescape) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\u20ac")", "\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const auto& [input, expected] : cases) {
        auto value = json_parse(input);
        ASSERT_TRUE(value) << input << ": " << value.error().text();
        ASSERT_NE(value->as_string(), nullptr);
        EXPECT_EQ(*value->as_string(), expected) << input;
    }
}

TEST(JsonReader, NumbersKeepTheirForm) {
    struct Case {
        std::string input;
        JsonValue expected;
    };
    // Integers stay integers as long as 64 bits can hold them, unsigned from 0 up and signed below
    // 0. One step past either end, at 2^64 or -2^63 - 1, the value becomes a double. A fraction or
    // an exponent also makes a double, even for a whole number such as 1e2. Too small a number
    // becomes 0.0, while too large a one is an error.
    const Case cases[] = {
        {"0", JsonValue(std::uint64_t{0})},
        {"42", JsonValue(std::uint64_t{42})},
        {"18446744073709551615", JsonValue(std::uint64_t{18446744073709551615u})},
        {"18446744073709551616", JsonValue(18446744073709551616.0)},
        {"-1", JsonValue(std::int64_t{-1})},
        {"-9223372036854775808", JsonValue(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", JsonValue(-9223372036854775809.0)},
        {"-0", JsonValue(-0.0)},
        {"1.0", JsonValue(1.0)},
        {"1e2", JsonValue(100.0)},
        {"1E-2", JsonValue(0.01)},
        {"-2.5e+3", JsonValue(-2500.0)},
        {"1e-400", JsonValue(0.0)},
        {"0.1", JsonValue(0.1)},
        {"1.7976931348623157e308", JsonValue(1.7976931348623157e308)},
    };
    for (const auto& c : cases) {
        auto value = json_parse(c.input);
        ASSERT_TRUE(value) << c.input << ": " << value.error().text();
        // The kind is compared as well as the value, so that 1 and 1.0 cannot pass for each other.
        EXPECT_EQ(value->kind(), c.expected.kind()) << c.input;
        EXPECT_EQ(*value, c.expected) << c.input;
    }
    auto negative_zero = json_parse("-0");
    // Negative zero compares equal to zero in floating point, so only the sign bit shows that the
    // minus was kept.
    EXPECT_TRUE(std::signbit(*negative_zero->as_f64()));
}

TEST(JsonReader, GenericObjectsSortKeysAndKeepTheLastDuplicate) {
    auto value = json_parse(R"({"b":1,"a":[true,false,null],"c":{"y":"x"},"b":2})");
    ASSERT_TRUE(value) << value.error().text();
    const JsonObject* object = value->as_object();
    ASSERT_NE(object, nullptr);
    // Four members were read but "b" occurs twice, so three remain, and the second value of "b"
    // replaces the first.
    ASSERT_EQ(object->size(), 3u);
    EXPECT_EQ(object->members()[0].key, "a");
    EXPECT_EQ(object->members()[1].key, "b");
    EXPECT_EQ(object->members()[2].key, "c");
    EXPECT_EQ(*object->find("b"), JsonValue(2));
    EXPECT_EQ(json_to_text(*value), R"({"a":[true,false,null],"b":2,"c":{"y":"x"}})");
}

TEST(JsonReader, WhitespaceIsOnlySpaceTabLineFeedAndCarriageReturn) {
    EXPECT_TRUE(json_parse(" \t\r\n[ 1 ,\t2 ]\r\n "));
    EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
    EXPECT_EQ(parse_error("1\v"), "trailing characters at line 1 column 2");
    // The literal is in two pieces because a hex escape takes in all hex digits that follow it,
    // and the 1 would otherwise become part of the escape.
    EXPECT_EQ(parse_error("\xc2\xa0"
                          "1"),
              "expected value at line 1 column 1");  // no-break space
}

}  // namespace
}  // namespace galvony
