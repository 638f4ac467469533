/*
 * Checks the text that the JSON writer produces for numbers, strings, lists and objects, in
 * compact and in pretty form. Numbers are compared with fixed texts and then with a long run of
 * random bit patterns that are written, read back and compared bit for bit. Strings go through the
 * same round trip. The remaining tests build values or drive a JsonWriter directly, and compare
 * the finished text, including the order of keys and the treatment of missing and non-finite
 * values.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "galvony/platform/json.h"

namespace galvony {
namespace {

TEST(JsonWriter, DoublesUseTheShortestFormWithAFractionOrExponent) {
    // The neighbouring rows pin down where the notation changes: 1e15 is written out in full while
    // 1e16 gets an exponent, and 0.00001 is written out while 1e-6 is not. Whole numbers get ".0"
    // so that they do not read back as integers. JSON has no infinity or NaN, so those become
    // null.
    const std::pair<double, std::string> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-3.0, "-3.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e100, "1e100"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json_format_f64(value), text) << value;
    }
}

TEST(JsonWriter, FloatsUseTheShortestFormOfTheirOwnPrecision) {
    // The digits must be the shortest for a float. Widened to a double first, 0.1f would need
    // 0.10000000149011612 to be exact.
    const std::pair<float, std::string> cases[] = {
        {0.0f, "0.0"},
        {0.5f, "0.5"},
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {16777216.0f, "16777216.0"},
        {1e20f, "1e20"},
        {3.4028235e38f, "3.4028235e38"},
        {1.1754944e-38f, "1.1754944e-38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json_format_f32(value), text) << value;
    }
}

TEST(JsonWriter, FloatTextsReadBackToTheSameValue) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Infinities and NaNs are written as null, which does not read back as a number. Skipping
        // one also skips the float check of this round.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = json_format_f64(value);
        auto back = json_from_text<double>(text);
        ASSERT_TRUE(back) << text;
        // Comparing bytes instead of values also tells -0.0 from 0.0.
        EXPECT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << text;
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;

        // The low half of the same random bits serves as the float pattern.
        const auto bits32 = static_cast<std::uint32_t>(bits);
        float single;
        std::memcpy(&single, &bits32, sizeof single);
        if (!std::isfinite(single)) {
            continue;
        }
        const std::string text32 = json_format_f32(single);
        auto back32 = json_from_text<float>(text32);
        ASSERT_TRUE(back32) << text32;
        EXPECT_EQ(std::memcmp(&*back32, &single, sizeof single), 0) << text32;
    }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"a/b", R"("a/b")"},
        {"line\nZ\xc3\xbcrich \xf0\x9f\x98\x80", "\"line\\nZ\xc3\xbcrich \xf0\x9f\x98\x80\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(json_quote(text), quoted);
        auto back = json_from_text<std::string>(quoted);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, text);
    }
}

TEST(JsonWriter, CompactAndPrettyForms) {
    // The members are inserted out of order, and both outputs list them sorted by key, inside the
    // nested object too.
    JsonObject inner;
    inner.insert("y", JsonValue(0.5));
    inner.insert("x", JsonValue(0.0));
    JsonObject outer;
    outer.insert("list", JsonArray{JsonValue(1), JsonValue(-2), JsonValue("three"), JsonValue()});
    outer.insert("empty", JsonObject{});
    outer.insert("none", JsonArray{});
    outer.insert("inner", inner);
    outer.insert("flag", JsonValue(true));
    const JsonValue value(outer);

    EXPECT_EQ(json_to_text(value),
              R"({"empty":{},"flag":true,"inner":{"x":0.0,"y":0.5},"list":[1,-2,"three",null],"none":[]})");
    // Pretty form indents by two spaces per level, keeps empty containers on one line and ends
    // without a line feed.
    EXPECT_EQ(json_to_text(value, JsonStyle::pretty),
              "{\n"
              "  \"empty\": {},\n"
              "  \"flag\": true,\n"
              "  \"inner\": {\n"
              "    \"x\": 0.0,\n"
              "    \"y\": 0.5\n"
              "  },\n"
              "  \"list\": [\n"
              "    1,\n"
              "    -2,\n"
              "    \"three\",\n"
              "    null\n"
              "  ],\n"
              "  \"none\": []\n"
              "}");
    EXPECT_EQ(json_parse(json_to_text(value, JsonStyle::pretty)).value(), value);
}

TEST(JsonWriter, FieldWritersAppendMembersOfACompactObject) {
    JsonWriter writer;
    writer.begin_object();
    // Members come out in the order of the calls here, not sorted as in a JsonObject. The commas
    // between them come from the writing calls, so the caller adds none.
    json_write_field_string(writer, "name", "Game \"One\"");
    json_write_field_opt_string(writer, "id", std::nullopt);
    json_write_field_opt_string(writer, "sku", std::string("7"));
    const std::vector<std::string> exes{"a.exe", "bin/b.exe"};
    json_write_field_string_list(writer, "exes", exes);
    json_write_field_string_list(writer, "none", {});
    writer.end_object();
    EXPECT_EQ(writer.text(), R"({"name":"Game \"One\"","id":null,"sku":"7","exes":["a.exe","bin/b.exe"],"none":[]})");
}

TEST(JsonValues, InsertReplacesAndReturnsTheOldValue) {
    JsonObject object;
    // Inserting a new key returns an empty result, and only replacing an existing key hands back
    // the old value.
    EXPECT_FALSE(json_object_insert(object, "b", json_string_value("first")));
    EXPECT_FALSE(json_object_insert(object, "a", JsonValue(1)));
    auto replaced = json_object_insert(object, "b", json_string_value("second"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, JsonValue("first"));
    EXPECT_EQ(json_to_text(JsonValue(object)), R"({"a":1,"b":"second"})");
}

TEST(JsonValues, CloneTurnsNonFiniteFloatsIntoNull) {
    JsonObject nested;
    nested.insert("nan", JsonValue(std::numeric_limits<double>::quiet_NaN()));
    nested.insert("ok", JsonValue(1.5));
    // Non-finite numbers sit at three places: directly in the list, in an object and in a nested
    // array. The 1.5 and the string must come through unchanged.
    const std::vector<JsonValue> values{JsonValue(std::numeric_limits<double>::infinity()), JsonValue(nested),
                                        JsonValue(JsonArray{JsonValue(-std::numeric_limits<double>::infinity())}),
                                        JsonValue("text")};
    const JsonValue copy = json_values_clone(values);
    EXPECT_EQ(json_to_text(copy), R"([null,{"nan":null,"ok":1.5},[null],"text"])");
}

}  // namespace
}  // namespace galvony
