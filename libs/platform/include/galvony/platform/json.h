#pragma once

// The one JSON facility of the program: a small generic value, a streaming reader that maps
// records by field name with exact error texts, and a writer (compact, or pretty for the settings
// file). Every file and message the program reads or writes goes through here, so all of them
// follow the same rules.
//
// A record type opts in by specialising JsonRecord:
//
//     template <>
//     struct galvony::JsonRecord<Entry> {
//         static constexpr std::string_view name = "Entry";
//         static constexpr auto fields = std::make_tuple(
//             json_required("name", &Entry::name), json_optional("id", &Entry::id));
//     };
//
// after which json_from_text<Entry>, json_to_text and lists/optionals of Entry work. A field of
// a type with its own text form gets its own json_read/json_write overloads in the type's
// namespace (found by argument-dependent lookup).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "galvony/platform/error.h"

namespace galvony {

// ---------------------------------------------------------------------------------------------
// Generic values

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// A JSON object as a generic map: members stay sorted by key in byte order and are written so.
class JsonObject {
public:
    // Special members and size/empty are defined below JsonMember: a vector's destructor and size
    // need the complete element type, and not every compiler defers that to the point of use.
    JsonObject();
    JsonObject(const JsonObject&);
    JsonObject(JsonObject&&) noexcept;
    JsonObject& operator=(const JsonObject&);
    JsonObject& operator=(JsonObject&&) noexcept;
    ~JsonObject();

    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    // Inserts or replaces; returns the value that was replaced.
    std::optional<JsonValue> insert(std::string key, JsonValue value);
    // Sorts the members; of a key given twice the last value stays.
    static JsonObject from_members(std::vector<JsonMember> members);

    const std::vector<JsonMember>& members() const { return members_; }
    std::size_t size() const;
    bool empty() const;

    bool operator==(const JsonObject& other) const;

private:
    std::vector<JsonMember> members_;
};

enum class JsonKind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

class JsonValue {
public:
    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : data_(value) {}
    // Non-negative integers are held unsigned, negative ones signed: one form per number.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) JsonValue(I value) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) {
                data_ = static_cast<std::int64_t>(value);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(value);
    }
    JsonValue(double value) : data_(value) {}
    JsonValue(float value) : data_(static_cast<double>(value)) {}
    JsonValue(std::string value) : data_(std::move(value)) {}
    JsonValue(std::string_view value) : data_(std::string(value)) {}
    JsonValue(const char* value) : data_(std::string(value)) {}
    JsonValue(JsonArray value) : data_(std::move(value)) {}
    JsonValue(JsonObject value) : data_(std::move(value)) {}

    JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
    bool is_null() const { return kind() == JsonKind::null; }

    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_f64() const { return std::get_if<double>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    std::string* as_string() { return std::get_if<std::string>(&data_); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&data_); }
    JsonArray* as_array() { return std::get_if<JsonArray>(&data_); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&data_); }
    JsonObject* as_object() { return std::get_if<JsonObject>(&data_); }
    // Any number as a double (integers converted), or none.
    std::optional<double> number() const;

    bool operator==(const JsonValue& other) const = default;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject> data_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
    bool operator==(const JsonMember&) const = default;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }

JsonValue json_string_value(std::string_view text);
// Inserts or replaces the member under key; returns the value it replaced.
std::optional<JsonValue> json_object_insert(JsonObject& object, std::string key, JsonValue value);
// A deep copy as an array; a float that is not finite becomes null in the copy.
JsonValue json_values_clone(std::span<const JsonValue> values);

// ---------------------------------------------------------------------------------------------
// Reading

// Non-owning reference to a callable, so the reader's loops need no allocation or templates.
template <class Signature>
class JsonCallback;

template <class R, class... Args>
class JsonCallback<R(Args...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JsonCallback>) JsonCallback(F&& f)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Nesting deeper than this is refused, so hostile input can never exhaust the stack.
inline constexpr int json_max_depth = 128;

enum class JsonPresence {
    required,   // absent is "missing field"
    optional,   // absent or null is none
    defaulted,  // absent keeps the record's default
};

struct JsonFieldInfo {
    std::string_view key;
    JsonPresence presence;
};

struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The message followed by " at line L column C".
    std::string text() const;
};

// Reads one JSON text from the front. Each read consumes exactly one value or fails; the first
// failure is kept and every later read fails too.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool read_null();
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    bool read_i64(std::int64_t& out);
    bool read_f32(float& out);
    bool read_f64(double& out);
    bool read_string(std::string& out);
    bool read_value(JsonValue& out);
    bool skip_value();

    // True when the next value is null (and consumes it); false otherwise, without consuming.
    // Check failed() after a false answer: a syntax error there is a failure, not a non-null.
    bool consume_null();

    // Reads an array, calling `element` for each element at the reader's position.
    bool read_sequence(JsonCallback<bool()> element);

    // Reads an enumeration: its name as a string, or an object with the name as its only key and
    // null as its value. `index` receives the position of the name in `names`.
    bool read_enum(std::span<const std::string_view> names, std::size_t& index);

    // Reads a record from an object (by key) or an array (in declaration order). `read_field` is
    // called with a field's index when its value is next. The record must start with its defaults.
    bool read_record(std::string_view name, std::span<const JsonFieldInfo> fields,
                     JsonCallback<bool(std::size_t)> read_field);

    // Only whitespace may follow the value.
    bool finish();

    bool failed() const { return error_.has_value(); }
    const std::optional<JsonError>& error() const { return error_; }

    // For readers of their own: fails at the last byte read with a message of the caller's.
    bool fail(std::string message);

private:
    struct Token;

    int peek_skipping_space();
    bool next_token(Token& token);
    bool parse_number(Token& token);
    bool parse_string(std::string* out);
    bool parse_ident(std::string_view rest);
    bool parse_hex4(std::uint16_t& out);
    bool parse_value(JsonValue* out);
    bool enter(std::size_t at);
    void leave() { --depth_; }
    // Array and object punctuation: true with `more` when another element/member follows.
    bool next_element(bool& first, bool& more);
    bool next_member(bool& first, bool& more);
    bool expect_colon();
    bool invalid_type(const Token& found, std::string_view expected);
    bool invalid_value(const Token& found, std::string_view expected);
    bool fail_at(std::size_t offset, std::string message);
    bool fail_at_end(std::string message);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // offset of the last byte of the last token read
    int depth_ = 0;
    std::optional<JsonError> error_;
};

// ---------------------------------------------------------------------------------------------
// Writing

enum class JsonStyle {
    compact,  // no whitespace between tokens
    pretty,   // a member or element per line, two spaces per level, ": " after keys
};

class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next value written is this member's.
    void key(std::string_view key);

    void null();
    void boolean(bool value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void f32(float value);
    void f64(double value);
    void string(std::string_view text);
    void value(const JsonValue& value);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();

    struct Level {
        bool first = true;
    };

    JsonStyle style_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// Shortest decimal forms that read back to the same value, always with a fraction or an exponent;
// a value that is not finite gives "null".
std::string json_format_f64(double value);
std::string json_format_f32(float value);
// A JSON string literal with the standard escapes; everything else, including "/" and UTF-8, as is.
std::string json_quote(std::string_view text);

// One member of a compact object being written.
void json_write_field_string(JsonWriter& writer, std::string_view key, std::string_view text);
void json_write_field_opt_string(JsonWriter& writer, std::string_view key, const std::optional<std::string>& text);
void json_write_field_string_list(JsonWriter& writer, std::string_view key, std::span<const std::string> texts);

// ---------------------------------------------------------------------------------------------
// Records and typed values

template <class T>
struct JsonRecord;  // specialised per record type, see the top of this file

template <class T>
concept JsonRecordType = requires {
    JsonRecord<T>::name;
    JsonRecord<T>::fields;
};

template <class Record, class Field>
struct JsonFieldDef {
    std::string_view key;
    Field Record::*member;
    JsonPresence presence;
};

template <class Record, class Field>
constexpr JsonFieldDef<Record, Field> json_required(std::string_view key, Field Record::*member) {
    return {key, member, JsonPresence::required};
}

template <class Record, class Field>
constexpr JsonFieldDef<Record, std::optional<Field>> json_optional(std::string_view key,
                                                                   std::optional<Field> Record::*member) {
    return {key, member, JsonPresence::optional};
}

template <class Record, class Field>
constexpr JsonFieldDef<Record, Field> json_defaulted(std::string_view key, Field Record::*member) {
    return {key, member, JsonPresence::defaulted};
}

inline bool json_read(JsonReader& reader, bool& out) { return reader.read_bool(out); }
inline bool json_read(JsonReader& reader, std::uint32_t& out) { return reader.read_u32(out); }
inline bool json_read(JsonReader& reader, std::uint64_t& out) { return reader.read_u64(out); }
inline bool json_read(JsonReader& reader, std::int64_t& out) { return reader.read_i64(out); }
inline bool json_read(JsonReader& reader, float& out) { return reader.read_f32(out); }
inline bool json_read(JsonReader& reader, double& out) { return reader.read_f64(out); }
inline bool json_read(JsonReader& reader, std::string& out) { return reader.read_string(out); }
inline bool json_read(JsonReader& reader, JsonValue& out) { return reader.read_value(out); }

inline void json_write(JsonWriter& writer, bool value) { writer.boolean(value); }
inline void json_write(JsonWriter& writer, std::uint32_t value) { writer.u64(value); }
inline void json_write(JsonWriter& writer, std::uint64_t value) { writer.u64(value); }
inline void json_write(JsonWriter& writer, std::int64_t value) { writer.i64(value); }
inline void json_write(JsonWriter& writer, float value) { writer.f32(value); }
inline void json_write(JsonWriter& writer, double value) { writer.f64(value); }
inline void json_write(JsonWriter& writer, const std::string& value) { writer.string(value); }
inline void json_write(JsonWriter& writer, const char* value) { writer.string(value); }
inline void json_write(JsonWriter& writer, const JsonValue& value) { writer.value(value); }

template <JsonRecordType T>
bool json_read(JsonReader& reader, T& out);
template <JsonRecordType T>
void json_write(JsonWriter& writer, const T& value);

template <class T>
bool json_read(JsonReader& reader, std::vector<T>& out) {
    std::vector<T> items;
    const bool ok = reader.read_sequence([&]() {
        T item{};
        if (!json_read(reader, item)) {
            return false;
        }
        items.push_back(std::move(item));
        return true;
    });
    if (ok) {
        out = std::move(items);
    }
    return ok;
}

template <class T>
bool json_read(JsonReader& reader, std::optional<T>& out) {
    if (reader.consume_null()) {
        out.reset();
        return true;
    }
    if (reader.failed()) {
        return false;
    }
    T item{};
    if (!json_read(reader, item)) {
        return false;
    }
    out = std::move(item);
    return true;
}

template <class T>
void json_write(JsonWriter& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const auto& value : values) {
        json_write(writer, value);
    }
    writer.end_array();
}

template <class T>
void json_write(JsonWriter& writer, const std::optional<T>& value) {
    if (value) {
        json_write(writer, *value);
    } else {
        writer.null();
    }
}

template <JsonRecordType T>
bool json_read(JsonReader& reader, T& out) {
    constexpr auto& fields = JsonRecord<T>::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    const auto infos = std::apply(
        [](const auto&... field) {
            return std::array<JsonFieldInfo, count>{JsonFieldInfo{field.key, field.presence}...};
        },
        fields);
    T record{};
    const bool ok = reader.read_record(JsonRecord<T>::name, infos, [&](std::size_t index) {
        bool read = false;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... field) {
                static_cast<void>(
                    ((i++ == index ? (read = json_read(reader, record.*(field.member)), true) : false) || ...));
            },
            fields);
        return read;
    });
    if (ok) {
        out = std::move(record);
    }
    return ok;
}

template <JsonRecordType T>
void json_write(JsonWriter& writer, const T& value) {
    writer.begin_object();
    std::apply([&](const auto&... field) { ((writer.key(field.key), json_write(writer, value.*(field.member))), ...); },
               JsonRecord<T>::fields);
    writer.end_object();
}

// Reads a whole text as one T: whitespace around the value only. No partial value on failure.
template <class T>
Result<T> json_from_text(std::string_view text) {
    JsonReader reader(text);
    T value{};
    if (!json_read(reader, value) || !reader.finish()) {
        return ErrorReport(reader.error()->text());
    }
    return value;
}

inline Result<JsonValue> json_parse(std::string_view text) { return json_from_text<JsonValue>(text); }

template <class T>
std::string json_to_text(const T& value, JsonStyle style = JsonStyle::compact) {
    JsonWriter writer(style);
    json_write(writer, value);
    return writer.take();
}

}  // namespace galvony
