#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "galvony/platform/error.h"

namespace galvony {

// One HTTPS GET answering the body of a 200, or an error: the seam through which tests reach servers
// of their own.
using HttpGet = std::function<Result<std::string>(std::string_view url, std::uint64_t max_body_bytes,
                                                  std::chrono::seconds timeout)>;

// The production transport; `ca_file` replaces the system's authorities when not empty.
HttpGet https_get(std::string ca_file = {});

}  // namespace galvony
