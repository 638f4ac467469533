#pragma once

#include <string_view>

namespace galvony::update {

// Without the Unicode white space at either end; invalid UTF-8 counts as text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace galvony::update
