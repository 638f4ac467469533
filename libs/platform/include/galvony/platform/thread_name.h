#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "galvony/platform/expected.h"

namespace galvony {

// Linux keeps 15 bytes of a thread name; longer names are cut ("galvony-lifecycle" -> "galvony-lifecyc").
std::string thread_name_for_linux(std::string_view name);

// Names the calling thread; a failure is ignored (names are only for tools and tests).
void set_current_thread_name(std::string_view name);

// Runs `body` on a thread nobody waits for, named `name` (empty: it keeps the process's name). When
// the system gives no thread, its code; each caller words that in its own way.
Expected<void, std::error_code> start_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace galvony
