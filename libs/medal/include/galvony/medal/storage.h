#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "galvony/medal/http.h"
#include "galvony/medal/net_env.h"

namespace galvony::medal {

// Hears (bytes the service holds or has been sent so far, total size).
using UploadProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How many times one upload may go back to the service after a failure: more for larger files.
std::uint32_t storage_retry_budget(std::uint64_t size);

// Opens a resumable upload session at a signed URL; the answer is the session's upload URL.
// Only https addresses are used: clip bytes never travel in the clear. A set `cancel` flag ends it
// with Cancelled, on the wire or between attempts.
MedalResult<std::string> storage_upload_start(HttpSession& session, std::string_view signed_url,
                                              std::string_view content_type, const std::atomic<bool>& cancel,
                                              Clock& clock = system_clock());

// Sends the file to the upload URL and resumes after breaks, within the retry budget. The answer is
// the storage service's final response (200 or 201).
MedalResult<HttpResponse> storage_upload_resumable(HttpSession& session, std::string_view upload_url,
                                                   const std::filesystem::path& path, std::uint64_t size,
                                                   const UploadProgressFn& progress, const std::atomic<bool>& cancel,
                                                   std::chrono::nanoseconds base_delay, Clock& clock = system_clock());

// The stored CRC-32C text from the response's x-goog-hash headers, if it reported one.
std::optional<std::string> storage_check_hash(const HttpResponse& response);

// The offset after the bytes a "range" header says were received; nullopt when it cannot be read.
// No header at all means nothing was received.
std::optional<std::uint64_t> parse_range_header(const std::optional<std::string>& value);

MedalError storage_error_from_response(const HttpResponse& response, std::string_view url);

}  // namespace galvony::medal
