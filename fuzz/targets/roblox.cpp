// Roblox's log as it grows, and the games web API's answer about the universe it names. The input
// is cut at "\n--\n": every part but the last is appended to the log before one more look at it,
// the last is the web API's answer. The unfinished line the tracker keeps must stay bounded.

#include "roblox.h"

#include <fstream>

#include "fuzz_support.h"

namespace fs = std::filesystem;

int fuzz_roblox(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const fs::path& folder = fuzz_folder("roblox");
    const fs::path log = folder / "0.0_20260101T000000Z_Player_1_last.log";
    fs::remove(log);

    std::vector<std::string_view> parts;
    FuzzParts cut(fuzz_text(data, size), "\n--\n");
    while (!cut.done()) parts.push_back(cut.next());
    const std::string_view answer = parts.back();
    parts.pop_back();

    RobloxOptions options;
    options.log_folders = [&folder] { return std::vector<fs::path>{folder}; };
    options.http = [&](std::string_view, std::uint64_t max_body_bytes, std::chrono::seconds,
                       HttpTimeLimit) -> Result<std::string> {
        if (answer.size() > max_body_bytes) return ErrorReport("response too large");
        return std::string(answer);
    };
    RobloxTracker tracker;
    (void)roblox_game(tracker, options);
    for (std::string_view part : parts) {
        std::ofstream(log, std::ios::binary | std::ios::app)
            .write(part.data(), static_cast<std::streamsize>(part.size()));
        (void)roblox_game(tracker, options);
        FUZZ_CHECK(tracker.partial_line.size() <= k_roblox_max_unfinished_line);
    }
    (void)roblox_query_decode(answer);
    (void)roblox_log_value(answer, "universeid");
    return 0;
}
