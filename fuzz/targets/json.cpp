// The JSON reader on any text, and the writer on whatever it reads: a value that reads must write
// in both styles to text that reads back to the same value, and so must a typed record.

#include "galvony/platform/json.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// Between them the three fields use each kind of binding below: required, optional and defaulted.
struct Item {
    std::string name;
    std::optional<std::string> id;
    bool flag = false;
    bool operator==(const Item&) const = default;
};

// The enumerators must stay in the order of mode_names, because reading and writing both cast
// between the value and its index there: "game" is index 1, so Mode::game.
enum class Mode { desktop, game };
constexpr std::array<std::string_view, 2> mode_names{"desktop", "game"};

// On a name outside the table it returns false and leaves out as it was.
bool json_read(galvony::JsonReader& reader, Mode& out) {
    std::size_t index = 0;
    if (!reader.read_enum(mode_names, index)) {
        return false;
    }
    out = static_cast<Mode>(index);
    return true;
}

void json_write(galvony::JsonWriter& writer, Mode mode) { writer.string(mode_names[static_cast<std::size_t>(mode)]); }

struct Record {
    std::string name;
    std::vector<Item> items;
    Mode mode = Mode::desktop;
    std::uint32_t count = 0;
    std::int64_t offset = 0;
    std::uint64_t size = 0;
    float scale = 1.0f;
    double ratio = 0.5;
    galvony::JsonValue extra;
    bool operator==(const Record&) const = default;
};

}  // namespace

// Specialised outside the unnamed namespace, as the language requires, and ahead of fuzz_json,
// whose json_from_text<Record> needs both descriptions.
template <>
struct galvony::JsonRecord<Item> {
    static constexpr std::string_view name = "Item";
    static constexpr auto fields = std::make_tuple(json_required("name", &Item::name), json_optional("id", &Item::id),
                                                   json_defaulted("flag", &Item::flag));
};

template <>
struct galvony::JsonRecord<Record> {
    static constexpr std::string_view name = "Record";
    // A member missing from this tuple would keep its initial value on both sides of the round
    // trip, so the comparison would pass without testing it.
    static constexpr auto fields =
        std::make_tuple(json_required("name", &Record::name), json_defaulted("items", &Record::items),
                        json_defaulted("mode", &Record::mode), json_defaulted("count", &Record::count),
                        json_defaulted("offset", &Record::offset), json_defaulted("size", &Record::size),
                        json_defaulted("scale", &Record::scale), json_defaulted("ratio", &Record::ratio),
                        json_defaulted("extra", &Record::extra));
};

int fuzz_json(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const std::string_view text = fuzz_text(data, size);

    if (auto value = json_parse(text)) {
        for (JsonStyle style : {JsonStyle::compact, JsonStyle::pretty}) {
            const std::string written = json_to_text(*value, style);
            auto back = json_parse(written);
            FUZZ_CHECK(back.has_value());
            FUZZ_CHECK(*back == *value);
        }
        // The single value is viewed as a span of length one, so the clone must be an array
        // holding just an equal value.
        FUZZ_CHECK(*json_values_clone(std::span<const JsonValue>(&*value, 1)).as_array() == JsonArray{*value});
    }

    // Parsed afresh from the same text; valid JSON that doesn't fit Record, such as a bare number,
    // skips this half.
    if (auto record = json_from_text<Record>(text)) {
        auto back = json_from_text<Record>(json_to_text(*record));
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *record);
    }
    return 0;
}
