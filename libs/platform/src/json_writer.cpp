/*
 * Builds JSON text by appending to out_, with number and string formatting in free functions. Each
 * value method first calls before_value, which adds the comma, line break and indent that the
 * current position needs. levels_ has one entry per open container, and after_key_ marks a key
 * that awaits its value. Calls have to nest: inside an object, key precedes each value, and each
 * begin needs its matching end.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "galvony/platform/json.h"

namespace galvony {

namespace {

// Lays out the shortest round-trip digits: plain decimals for magnitudes from 1e-5 up to 1e16,
// scientific outside, so every float keeps a "." or an "e" and never turns into an integer.
template <class F>
std::string format_float(F value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        return "null";
    }
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same F. Keeping
    // float as its own type therefore matters: 0.1f yields 0.1, not the longer digits of its
    // double value. The longest double form has 24 characters, well within the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    // atoi takes the sign and leading zeros in its stride, so +03 gives 3.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // For 1234.5 the text is 1.2345e+03: digits 12345, exponent 3, k = 3 - 4 = -1 and kk = 5 - 1 =
    // 4, so the point goes after the fourth digit.
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;              // position of the decimal point

    // Whole numbers: 1e15 has kk = 16 and is written out in full, while 1e16 has kk = 17 and goes
    // to the last branch. Zero has the single digit 0 and gives 0.0.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00001 has kk = -4, so four zeros go in front of its digit; 0.000001 has kk = -5 and
        // turns scientific.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // kk - 1 is the parsed exponent again, now without plus sign or padding: 1.5e+20 becomes
        // 1.5e20.
        out += std::to_string(kk - 1);
    }
    return out;
}

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

std::string json_format_f64(double value) { return format_float(value); }

std::string json_format_f32(float value) { return format_float(value); }

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex_digits[static_cast<unsigned char>(c) >> 4];
                    out += hex_digits[static_cast<unsigned char>(c) & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

void JsonWriter::before_value() {
    // The key has already placed the separator for the whole member, so its value only clears the
    // flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    if (!level.first) {
        out_ += ',';
    }
    level.first = false;
    if (style_ == JsonStyle::pretty) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
}

void JsonWriter::key(std::string_view key) {
    // Has to run before after_key_ is set, or the key itself would be taken for a value and lose
    // its comma and indent.
    before_value();
    out_ += json_quote(key);
    out_ += ':';
    if (style_ == JsonStyle::pretty) {
        out_ += ' ';
    }
    after_key_ = true;
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back({});
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({});
}

void JsonWriter::end_object() {
    // Read before the pop discards the level; back() needs an open container. An empty object
    // closes as {} on the same line, and the indent taken after the pop lines the brace up with
    // the parent level.
    const bool empty = levels_.back().first;
    levels_.pop_back();
    if (!empty && style_ == JsonStyle::pretty) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
    out_ += '}';
}

void JsonWriter::end_array() {
    const bool empty = levels_.back().first;
    levels_.pop_back();
    if (!empty && style_ == JsonStyle::pretty) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
    out_ += ']';
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::u64(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::i64(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::f32(float value) {
    before_value();
    out_ += json_format_f32(value);
}

void JsonWriter::f64(double value) {
    before_value();
    out_ += json_format_f64(value);
}

void JsonWriter::string(std::string_view text) {
    before_value();
    out_ += json_quote(text);
}

// Writes a whole tree by recursion through the same methods that callers use, so separators and
// indent come out alike. The accessors are dereferenced unchecked, which rests on kind() agreeing
// with them.
void JsonWriter::value(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::null:
            null();
            break;
        case JsonKind::boolean:
            boolean(*value.as_bool());
            break;
        case JsonKind::unsigned_integer:
            u64(*value.as_u64());
            break;
        case JsonKind::negative_integer:
            i64(*value.as_i64());
            break;
        case JsonKind::floating:
            f64(*value.as_f64());
            break;
        case JsonKind::string:
            string(*value.as_string());
            break;
        case JsonKind::array:
            begin_array();
            for (const auto& item : *value.as_array()) {
                // The parameter hides the method of the same name, hence this->.
                this->value(item);
            }
            end_array();
            break;
        case JsonKind::object:
            begin_object();
            for (const auto& member : value.as_object()->members()) {
                key(member.key);
                this->value(member.value);
            }
            end_object();
            break;
    }
}

void json_write_field_string(JsonWriter& writer, std::string_view key, std::string_view text) {
    writer.key(key);
    writer.string(text);
}

// The key is written even without a text: nullopt gives null, while an empty string gives "".
void json_write_field_opt_string(JsonWriter& writer, std::string_view key, const std::optional<std::string>& text) {
    writer.key(key);
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
}

// An empty list still writes its key, followed by [].
void json_write_field_string_list(JsonWriter& writer, std::string_view key, std::span<const std::string> texts) {
    writer.key(key);
    writer.begin_array();
    for (const auto& text : texts) {
        writer.string(text);
    }
    writer.end_array();
}

}  // namespace galvony
