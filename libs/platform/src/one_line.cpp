#include "galvony/platform/one_line.h"

#include "galvony/platform/utf8.h"

namespace galvony {

namespace {

// What breaks or spreads a line of plain text: the C0 and C1 controls (a line feed, a tab, a
// carriage return, a next line among them), DEL, and the line and paragraph separators.
bool breaks_a_line(char32_t c) { return is_control_character(c) || c == 0x2028 || c == 0x2029; }

}  // namespace

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string with_spaces_for(std::string_view text, bool (*replaced)(char32_t)) {
    std::string out;
    out.reserve(text.size());
    for (const auto& point : utf8_code_points(text)) append_utf8(out, replaced(point.value) ? U' ' : point.value);
    return out;
}

std::string one_line(std::string_view text) { return with_spaces_for(text, breaks_a_line); }

std::string shown_path(const std::filesystem::path& path) { return one_line(path.native()); }

}  // namespace galvony
