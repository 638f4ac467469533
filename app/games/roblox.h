#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "galvony/platform/known_folders.h"
#include "https.h"

namespace galvony {

// The longest unfinished line kept between reads. A longer one (a corrupt or NUL-filled log) is
// dropped up to its line feed, so what every read holds and copies stays small.
inline constexpr std::size_t k_roblox_max_unfinished_line = 64 * 1024;

// Follows Roblox's newest log to learn which experience (universe) the player is in. Owned by one
// caller; never shared between threads.
struct RobloxTracker {
    std::optional<std::filesystem::path> log_path;
    // Bytes of log_path already read.
    std::uint64_t offset = 0;
    // The unfinished last line of the last read, as raw bytes.
    std::string partial_line;
    // The unfinished line grew past k_roblox_max_unfinished_line: the bytes up to its line feed are skipped.
    bool skipping_line = false;
    std::optional<std::string> pending_job;
    std::optional<std::string> pending_universe;
    std::optional<std::string> current_universe;
    // Universe id -> experience name, or none when asking failed; survives changes of the log file.
    std::unordered_map<std::string, std::optional<std::string>> names;
};

// Where Roblox keeps its logs: its own folder and the Store edition's package folders under the local
// application data, and the same folder inside the user's Wine prefixes (~/.wine and prefixes up to
// three levels under the local application data).
std::vector<std::filesystem::path> roblox_log_folders(const XdgEnvironment& env = XdgEnvironment::from_process());

struct RobloxOptions {
    std::function<std::vector<std::filesystem::path>()> log_folders = [] { return roblox_log_folders(); };
    HttpGet http = https_get();
    std::string games_api = "https://games.roblox.com";
};

// The name of the experience being played, or none. Reads what the newest log gained since the last
// call (at most 4 MiB per call) and asks the games web API once per universe.
std::optional<std::string> roblox_game(RobloxTracker& tracker, const RobloxOptions& options = {});

// The log-following half of roblox_game, without the name lookup.
void roblox_follow_log(RobloxTracker& tracker, const std::vector<std::filesystem::path>& folders);

// One complete log line applied to the tracker's pending and current values.
void roblox_apply_line(RobloxTracker& tracker, std::string_view line);

bool roblox_log_filter(std::string_view file_name);
bool roblox_package_dir_filter(std::string_view dir_name);

// The value after the first `"key":` (quotes skipped) up to the next quote, comma or closing brace.
std::optional<std::string> roblox_log_value(std::string_view text, std::string_view key);

// URL query decoding as Roblox's join lines need it: "%XX" and "%+X" give a byte, "+" a space.
std::string roblox_query_decode(std::string_view text);

}  // namespace galvony
