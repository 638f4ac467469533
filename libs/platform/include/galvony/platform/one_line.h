#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace galvony {

// Text from outside (a file name, a path, a title read from a file name) as the one line that every
// window, notice, error and log line shows of it: the control characters (a line feed and a tab
// among them) and the line and paragraph separators become spaces, each malformed UTF-8 byte
// U+FFFD; the rest stays as it is.
std::string one_line(std::string_view text);

// A path as a text shows it.
std::string shown_path(const std::filesystem::path& path);

// The C0 and C1 control characters (a tab and a line feed among them) and DEL.
bool is_control_character(char32_t c);

// The text with a space for each code point `replaced` picks; each malformed UTF-8 byte reads as
// U+FFFD.
std::string with_spaces_for(std::string_view text, bool (*replaced)(char32_t));

}  // namespace galvony
