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

}  // namespace galvony
