/*
 * Holds one token as a kind tag with a slot per payload type, and words it for error messages.
 */
#pragma once

// The reader's view of one scalar token, shared by the scanner and the typed reads.

#include "galvony/platform/json.h"

namespace galvony {

struct JsonReader::Token {
    // Tells which payload member to read. sequence and map have none; for them invalid_type uses
    // start to place its error.
    enum class Kind { null, boolean, u64, i64, f64, string, sequence, map };
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::string string;
    std::size_t start = 0;

    std::string describe() const {
        switch (kind) {
            case Kind::null:
                return "null";
            case Kind::boolean:
                return boolean ? "boolean `true`" : "boolean `false`";
            case Kind::u64:
                return "integer `" + std::to_string(u64) + "`";
            case Kind::i64:
                return "integer `" + std::to_string(i64) + "`";
            case Kind::f64:
                return "floating point `" + json_format_f64(f64) + "`";
            case Kind::string:
                return "string " + json_quote(string);
            case Kind::sequence:
                return "sequence";
            case Kind::map:
                return "map";
        }
        // Reached only by a value outside the enumerators, as the switch covers each of them.
        return {};
    }
};

}  // namespace galvony
