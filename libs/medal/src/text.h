#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text helpers shared by the Medal client's files; not part of the library's interface.
namespace galvony::medal::text {

// Without Unicode white space at either end. Invalid UTF-8 is kept as it is.
std::string trim(std::string_view text);

// Without any Unicode white space anywhere.
std::string remove_space(std::string_view text);

// The first `count` characters (code points).
std::string first_chars(std::string_view text, std::size_t count);

// Valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ASCII letters lowered, everything else as is.
std::string ascii_lower(std::string_view text);

// Decimal digits with one optional leading "+", fitting in 64 bits; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Trimmed of spaces, tabs, CR and LF only.
std::string_view trim_ascii(std::string_view text);

}  // namespace galvony::medal::text
