#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "galvony/platform/error.h"

namespace galvony {

// How a fetch's time-out holds it: the whole fetch, for an answer of bounded size, or, for a big
// download that may rightly take longer, only a stall or a crawl below the transport's floor rate.
enum class HttpTimeLimit { whole_exchange, floor_rate };

// One HTTPS GET answering the body of a 200, or an error: the seam through which tests reach servers
// of their own.
using HttpGet = std::function<Result<std::string>(std::string_view url, std::uint64_t max_body_bytes,
                                                  std::chrono::seconds timeout, HttpTimeLimit limit)>;

// The production transport; `ca_file` replaces the system's authorities when not empty.
HttpGet https_get(std::string ca_file = {});

}  // namespace galvony
