#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/platform/shell.h"

namespace galvony::medal {

// Where the machine id is looked for, in order.
std::vector<std::filesystem::path> default_machine_id_paths();

// The client id this computer shows the service: derived from the machine id so it stays the same
// from run to run; random for this run when no machine id can be read. Never fails.
std::string medal_device_id(const std::vector<std::filesystem::path>& machine_id_paths = default_machine_id_paths());

// 16 bytes as a version-4 UUID text (the version and variant bits are set over the given bytes).
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// Percent-encodes every UTF-8 byte except A-Z, a-z, 0-9, "-", ".", "_" and "~".
std::string url_encode(std::string_view text);

// Standard, padded Base64.
std::string base64_encode(std::string_view bytes);

// Duration in seconds from the first "mvhd" among the boxes of a "moov" box's content; none for
// anything unreadable.
std::optional<double> mp4_duration(std::string_view moov_content);

// Opens a web page in the user's browser. Anything but an "https://" or "http://" address is
// ignored, so no file or program can be started through it; the outcome is not reported.
void open_url(std::string_view url, const ShellOptions& shell = {});

}  // namespace galvony::medal
