#pragma once

#include <string>
#include <string_view>

namespace galvony {

// Linux keeps 15 bytes of a thread name; longer names are cut ("galvony-lifecycle" -> "galvony-lifecyc").
std::string thread_name_for_linux(std::string_view name);

// Names the calling thread; a failure is ignored (names are only for tools and tests).
void set_current_thread_name(std::string_view name);

}  // namespace galvony
