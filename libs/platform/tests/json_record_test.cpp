/*
 * Checks the mapping between JSON text and C++ structs that describe themselves through a
 * JsonRecord specialization. Small structs with required, optional and defaulted fields are
 * declared first, then their field tables, and the tests read text into them with json_from_text
 * and write them back with json_to_text. The enumeration takes part through its own json_read and
 * json_write overloads instead of a table. The tests cover both accepted shapes of a record, an
 * object and an array, as well as the complete text of the errors, the nesting limit and the order
 * of written fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "galvony/platform/json.h"

namespace galvony {
namespace {

// Records shaped like the program's own: required, optional and defaulted fields, lists, nesting
// and an enumeration.
struct Sku {
    std::string distributor;
    std::optional<std::string> id;
    bool operator==(const Sku&) const = default;
};

struct Exe {
    std::string name;
    std::string os;
    bool is_launcher = false;
    bool operator==(const Exe&) const = default;
};

// With non-zero defaults for y and scale, a member that was left alone can be told from one that
// was set to zero.
struct Spot {
    float x = 0.0f;
    float y = 0.5f;
    float scale = 1.0f;
    bool operator==(const Spot&) const = default;
};

enum class Mode { desktop, game };

// The position of a name is the numeric value of its enumerator, and both json_read and json_write
// rely on that. A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 2> mode_names{"desktop", "game"};

// read_enum matches the text against the names and yields the index of the match, which is then
// cast to the enumerator. On failure, `out` keeps its old value and the error stays with the
// reader.
bool json_read(JsonReader& reader, Mode& out) {
    std::size_t index = 0;
    if (!reader.read_enum(mode_names, index)) {
        return false;
    }
    out = static_cast<Mode>(index);
    return true;
}

// The mode must be one of the enumerators, because the index into the names is not checked.
void json_write(JsonWriter& writer, Mode mode) { writer.string(mode_names[static_cast<std::size_t>(mode)]); }

struct App {
    std::string name;
    std::vector<Exe> exes;
    std::vector<Sku> skus;
    std::optional<std::string> id;
    Mode mode = Mode::desktop;
    std::uint32_t fps = 60;
    std::uint64_t size = 0;
    Spot spot;
    bool operator==(const App&) const = default;
};

}  // namespace

// An explicit specialization must stand in a namespace that encloses the primary template, so the
// anonymous namespace is closed before these tables and opened again after them.
template <>
struct JsonRecord<Sku> {
    // This is the name that errors show after "expected struct". It does not have to match the C++
    // type, but the expected texts below depend on it.
    static constexpr std::string_view name = "DiscordSku";
    // The order in the tuple matters twice: it is the order in which members are written, and it
    // gives each member its position when a record is read from an array.
    static constexpr auto fields =
        std::make_tuple(json_required("distributor", &Sku::distributor), json_optional("id", &Sku::id));
};

template <>
struct JsonRecord<Exe> {
    static constexpr std::string_view name = "DiscordExe";
    static constexpr auto fields = std::make_tuple(json_required("name", &Exe::name), json_required("os", &Exe::os),
                                                   json_defaulted("is_launcher", &Exe::is_launcher));
};

template <>
struct JsonRecord<Spot> {
    static constexpr std::string_view name = "Placement";
    static constexpr auto fields = std::make_tuple(json_defaulted("x", &Spot::x), json_defaulted("y", &Spot::y),
                                                   json_defaulted("scale", &Spot::scale));
};

template <>
struct JsonRecord<App> {
    static constexpr std::string_view name = "App";
    // Every member but the name may be absent. An absent optional member reads as nullopt, and an
    // absent defaulted one keeps the initializer from the struct.
    static constexpr auto fields = std::make_tuple(
        json_required("name", &App::name), json_defaulted("exes", &App::exes), json_defaulted("skus", &App::skus),
        json_optional("id", &App::id), json_defaulted("mode", &App::mode), json_defaulted("fps", &App::fps),
        json_defaulted("size", &App::size), json_defaulted("spot", &App::spot));
};

namespace {

// Returns the error text, or a fixed text on success, so that input accepted by mistake fails as
// an ordinary string mismatch.
template <class T>
std::string read_error(std::string_view text) {
    auto result = json_from_text<T>(text);
    return result ? std::string("(no error)") : result.error().text();
}

TEST(JsonRecords, ReadFromObjectsByKey) {
    // The input mixes both shapes of a record in one list, skips an unknown key with a nested
    // value, and puts the largest 32-bit and 64-bit unsigned numbers into fps and size. The
    // integer 1 is accepted for the float x.
    auto app = json_from_text<App>(R"({
        "id": "42", "name": "Game", "unknown": {"deep": [1, {"x": null}]},
        "exes": [{"name": "game.exe", "os": "win32"}, ["tool.exe", "linux", true]],
        "skus": [{"distributor": "steam", "id": "730"}, {"distributor": "epic", "id": null}, ["gog"
        , null]],
        "mode": "game", "fps": 4294967295, "size": 18446744073709551615, "spot": {"x": 1}
    })");
    ASSERT_TRUE(app) << app.error().text();
    const App expected{"Game",
                       {{"game.exe", "win32", false}, {"tool.exe", "linux", true}},
                       {{"steam", "730"}, {"epic", std::nullopt}, {"gog", std::nullopt}},
                       "42",
                       Mode::game,
                       4294967295u,
                       18446744073709551615u,
                       {1.0f, 0.5f, 1.0f}};
    EXPECT_EQ(*app, expected);
}

TEST(JsonRecords, AbsentFieldsTakeDefaultsOrNone) {
    // Only the required name is given, so the remaining members must equal those of a freshly
    // constructed App.
    auto app = json_from_text<App>(R"({"name":"x"})");
    ASSERT_TRUE(app) << app.error().text();
    App expected;
    expected.name = "x";
    EXPECT_EQ(*app, expected);
    auto spot = json_from_text<Spot>("{}");
    ASSERT_TRUE(spot);
    EXPECT_EQ(*spot, Spot{});
    // Keys differ by case: nothing matches.
    auto shouted = json_from_text<Spot>(R"({"X":1,"Y":1,"SCALE":2})");
    ASSERT_TRUE(shouted);
    EXPECT_EQ(*shouted, Spot{});
}

TEST(JsonRecords, ArrayFormMayOnlyDropDefaultedFieldsAtTheEnd) {
    // The array has two elements for three fields, which works because the last field is
    // defaulted.
    EXPECT_EQ(json_from_text<Exe>(R"(["a.exe","win32"])").value(), (Exe{"a.exe", "win32", false}));
    EXPECT_EQ(json_from_text<Spot>("[0.25]").value(), (Spot{0.25f, 0.5f, 1.0f}));
    EXPECT_EQ(json_from_text<Spot>("[]").value(), Spot{});
    // An optional field still needs its place in the array, with null standing for no value.
    // Without the null the length is an error, as the first row of the next test shows.
    EXPECT_EQ(json_from_text<Sku>(R"(["steam",null])").value(), (Sku{"steam", std::nullopt}));
}

TEST(JsonRecords, ReadingErrors) {
    // A duplicate key is reported as soon as the second key has been read, before its value: 23
    // characters precede it and the key with its quotes takes 13, hence column 36. A missing field
    // is known only at the closing brace. Keys are case-sensitive, so "Distributor" is skipped as
    // unknown. Skipped values must still be valid JSON, as the row with [1,} shows.
    const std::pair<std::string, std::string> sku_cases[] = {
        {R"(["steam"])", "invalid length 1, expected struct DiscordSku with 2 elements at line 1 column 9"},
        {R"([])", "invalid length 0, expected struct DiscordSku with 2 elements at line 1 column 2"},
        {R"(["steam",null,1])", "trailing characters at line 1 column 15"},
        {R"({"id":"1"})", "missing field `distributor` at line 1 column 10"},
        {R"({"Distributor":"steam"})", "missing field `distributor` at line 1 column 23"},
        {R"({"distributor":"steam","distributor":"steam"})", "duplicate field `distributor` at line 1 column 36"},
        {R"({"distributor":null})", "invalid type: null, expected a string at line 1 column 19"},
        {R"({"distributor":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"distributor":"s","id":false})", "invalid type: boolean `false`, expected a string at line 1 column 29"},
        {R"({"distributor":"s","x":[1,}])", "expected value at line 1 column 27"},
        {R"("steam")", "invalid type: string \"steam\", expected struct DiscordSku at line 1 column 7"},
        {R"(null)", "invalid type: null, expected struct DiscordSku at line 1 column 4"},
        {R"(7.5)", "invalid type: floating point `7.5`, expected struct DiscordSku at line 1 column 3"},
        {R"({"distributor":"s"} {})", "trailing characters at line 1 column 21"},
    };
    for (const auto& [input, error] : sku_cases) {
        EXPECT_EQ(read_error<Sku>(input), error) << input;
    }

    // A number of the right type but outside the range is an invalid value, whereas anything else
    // is an invalid type. Numbers are shown as parsed, not as typed, so 1e2 appears as 100.0. A
    // defaulted field may be absent but not null. For a list element that is too short, the
    // message gives the full count of 3 fields, although the last one could be left out.
    const std::pair<std::string, std::string> app_cases[] = {
        {R"({"name":"a","fps":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
        {R"({"name":"a","fps":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 21"},
        {R"({"name":"a","fps":-5})", "invalid value: integer `-5`, expected u32 at line 1 column 20"},
        {R"({"name":"a","fps":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"name":"a","fps":"60"})", "invalid type: string \"60\", expected u32 at line 1 column 22"},
        {R"({"name":"a","fps":null})", "invalid type: null, expected u32 at line 1 column 22"},
        {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"name":"a","size":true})", "invalid type: boolean `true`, expected u64 at line 1 column 23"},
        {R"({"name":"a","exes":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
        {R"({"name":"a","exes":[1]})", "invalid type: integer `1`, expected struct DiscordExe at line 1 column 21"},
        {R"({"name":"a","spot":null})", "invalid type: null, expected struct Placement at line 1 column 23"},
        {R"({"name":"a","spot":{"x":"1"}})", "invalid type: string \"1\", expected f32 at line 1 column 27"},
        {R"({"name":"a","spot":[[]]})", "invalid type: sequence, expected f32 at line 1 column 21"},
        {R"({"name":"a","mode":"Game"})", "unknown variant `Game`, expected `desktop` or `game` at line 1 column 25"},
        // A name from the file is shown on one line.
        {R"({"name":"a","mode":"Ga\nme"})",
         "unknown variant `Ga me`, expected `desktop` or `game` at line 1 column 27"},
        {R"({"name":"a","mode":5})", "expected value at line 1 column 20"},
        {R"({"name":"a","mode":null})", "expected value at line 1 column 20"},
        {R"({"name":"a","mode":{}})", "expected `\"` at line 1 column 21"},
        {R"({"name":"a","mode":{"game":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 28"},
        {R"({"name":"a","mode":{"game":null,"x":null}})", "expected value at line 1 column 32"},
        {R"({"name":"a","mode":{"game":null)", "EOF while parsing an object at line 1 column 31"},
        {R"({"name":"a","exes":[["x"]]})",
         "invalid length 1, expected struct DiscordExe with 3 elements at line 1 column 25"},
        {R"({"name":"a","x":[)", "EOF while parsing a list at line 1 column 17"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
    };
    for (const auto& [input, error] : app_cases) {
        EXPECT_EQ(read_error<App>(input), error) << input;
    }
}

TEST(JsonRecords, EnumerationAcceptsTheNameOrAnObjectWithIt) {
    EXPECT_EQ(json_from_text<App>(R"({"name":"a","mode":"game"})")->mode, Mode::game);
    // The object form holds exactly one member, whose key is the variant and whose value is null.
    // A second member is rejected in the table above.
    EXPECT_EQ(json_from_text<App>(R"({"name":"a","mode":{ "game" : null }})")->mode, Mode::game);
    EXPECT_EQ(json_from_text<App>(R"({"name":"a","mode":{"desktop":null}})")->mode, Mode::desktop);
}

TEST(JsonRecords, NestingLimitCountsRecordsAndSkippedValues) {
    // Two levels are the record and its "spot"; 126 more arrays in an unknown key still read.
    const std::string ok = R"({"name":"a","spot":{"u":)" + std::string(126, '[') + std::string(126, ']') + "}}";
    EXPECT_TRUE(json_from_text<App>(ok));
    // The text before the brackets is 24 characters long and opens two levels, so bracket 127 is
    // level 129 and stands at column 24 + 127 = 151.
    const std::string deep = R"({"name":"a","spot":{"u":)" + std::string(127, '[') + std::string(127, ']') + "}}";
    EXPECT_EQ(read_error<App>(deep), "recursion limit exceeded at line 1 column 151");

    // Here 127 arrays and the object make 128 levels, which still reads. One more array pushes the
    // object to level 129, and its brace is character 129.
    std::string lists = std::string(127, '[') + R"({"distributor":"x"})" + std::string(127, ']');
    auto generic = json_parse(lists);
    EXPECT_TRUE(generic);
    lists = "[" + lists + "]";
    EXPECT_EQ(read_error<JsonValue>(lists), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRecords, RawControlCharactersAreRejectedEscapedOnesRead) {
    // In this ordinary literal \t is a real tab byte inside the JSON string. In the raw literal
    // below it stays a backslash and a t, which is the JSON escape.
    EXPECT_EQ(read_error<Sku>("{\"distributor\":\"a\tb\"}"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18");
    EXPECT_EQ(json_from_text<Sku>(R"({"distributor":"a\tb"})")->distributor, "a\tb");
}

TEST(JsonRecords, WriteEveryFieldInDeclarationOrder) {
    const App app{"Game \"X\"",
                  {{"bin/game.exe", "win32", false}},
                  {{"steam", std::nullopt}},
                  std::nullopt,
                  Mode::game,
                  30,
                  7,
                  {0.0f, 0.5f, 1.25f}};
    const std::string text = json_to_text(app);
    // Nothing is left out when writing: an empty optional becomes null, and is_launcher appears
    // although it has its default. The result can therefore be read back to an equal record.
    EXPECT_EQ(text, R"({"name":"Game \"X\"","exes":[{"name":"bin/game.exe","os":"win32","is_launcher":false}],)"
                    R"("skus":[{"distributor":"steam","id":null}],"id":null,"mode":"game","fps":30,"size":7,)"
                    R"("spot":{"x":0.0,"y":0.5,"scale":1.25}})");
    auto back = json_from_text<App>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, app);
}

TEST(JsonRecords, ScalarsAndListsAtTheTop) {
    EXPECT_EQ(json_from_text<std::vector<std::string>>(R"( ["a", "b"] )").value(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json_from_text<std::optional<std::string>>("null").value(), std::nullopt);
    EXPECT_EQ(json_from_text<std::int64_t>("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
    // This is one more than the largest signed 64-bit number. It still parses as an unsigned
    // integer, so the error concerns the range of the target type and can quote the number.
    EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    // 16777217 is 2^24 + 1, which a float cannot hold, so it is rounded to 16777216 instead of
    // being refused.
    EXPECT_EQ(json_from_text<float>("16777217").value(), 16777216.0f);
    EXPECT_EQ(json_from_text<double>("-7").value(), -7.0);
    EXPECT_EQ(read_error<double>("\"7\""), "invalid type: string \"7\", expected f64 at line 1 column 3");
    EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(read_error<std::vector<Sku>>("[{\"distributor\":\"a\"},]"), "trailing comma at line 1 column 22");
}

}  // namespace
}  // namespace galvony
