/*
 * Follows the newest Roblox log to learn which game is being played, and asks a web service for
 * that game's name. roblox_game drives it: roblox_follow_log picks the log and reads what was
 * added, roblox_apply_line turns each finished line into join state, and fetch_name resolves the
 * universe id that results. Everything remembered between calls lives in the RobloxTracker: the
 * read offset, the unfinished line, the half-seen join and the names already fetched. Nothing here
 * locks the tracker, so calls sharing one must not overlap.
 */
#include "roblox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "galvony/platform/json.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A limit for one call, not for the log: the offset advances by what was read, so a longer log is
// caught up over several calls.
constexpr std::uint64_t k_max_read_bytes = 4ull * 1024 * 1024;
constexpr std::uint64_t k_max_answer_bytes = 1024 * 1024;
constexpr std::chrono::seconds k_lookup_timeout = 5s;
// Wine prefixes are looked for this many folder levels below the local application data.
constexpr int k_prefix_search_depth = 3;

// A missing or unreadable folder gives an empty list, so callers need not check first. The fixed
// order also makes the tie rule in newest_log repeatable.
std::vector<fs::path> sorted_children(const fs::path& folder) {
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        children.push_back(it->path());
    }
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return children;
}

bool folder_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The logs folder of every user profile of a Wine prefix.
void add_prefix_logs(const fs::path& prefix, std::vector<fs::path>& folders) {
    for (const auto& user : sorted_children(prefix / "drive_c" / "users")) {
        fs::path logs = user / "AppData" / "Local" / "Roblox" / "logs";
        if (folder_exists(logs)) {
            folders.push_back(logs);
        }
    }
}

// With depth 3, folders one, two and three levels below the start are tested for "drive_c". A
// prefix that is found is not searched further, and the depth limit also ends the walk when
// symbolic links form a loop.
void find_prefixes(const fs::path& folder, int depth, std::vector<fs::path>& folders) {
    for (const auto& child : sorted_children(folder)) {
        if (!folder_exists(child)) {
            continue;
        }
        if (folder_exists(child / "drive_c")) {
            add_prefix_logs(child, folders);
        } else if (depth > 1) {
            find_prefixes(child, depth - 1, folders);
        }
    }
}

// Creation time where the file system keeps one, else the last change; nanoseconds since 1970. None
// for anything but a regular file: a FIFO named like a log must not hide the real log behind it.
std::optional<std::int64_t> log_creation_time(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_BTIME | STATX_MTIME, &info) != 0 ||
        !(info.stx_mask & STATX_TYPE) || !S_ISREG(info.stx_mode)) {
        return std::nullopt;
    }
    // The mask says which fields the file system really filled in; without the test, a missing
    // creation time would be taken for a real one.
    const auto& stamp = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
}

std::optional<fs::path> newest_log(const std::vector<fs::path>& folders) {
    std::optional<fs::path> newest;
    std::int64_t newest_time = 0;
    for (const auto& folder : folders) {
        for (const auto& child : sorted_children(folder)) {
            if (!roblox_log_filter(child.filename().native())) {
                continue;
            }
            auto time = log_creation_time(child);
            if (!time) {
                continue;
            }
            // On equal times the one listed later wins.
            if (!newest || *time >= newest_time) {
                // The first usable log is taken whatever its time, so a stamp before 1970, which
                // is negative, does not lose to the initial 0.
                newest = child;
                newest_time = *time;
            }
        }
    }
    return newest;
}

// The names map is left alone, so a game already looked up needs no new request after the log
// changes.
void reset(RobloxTracker& tracker) {
    tracker.log_path.reset();
    tracker.offset = 0;
    tracker.partial_line.clear();
    tracker.skipping_line = false;
    tracker.pending_job.reset();
    tracker.pending_universe.reset();
    tracker.current_universe.reset();
}

std::string utf8_lossy(std::string_view bytes) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// What the log gained since the last read, at most k_max_read_bytes; empty when nothing or on failure.
std::string read_new_bytes(RobloxTracker& tracker) {
    // Swapped for a FIFO or device since it was chosen, it is refused here rather than waited on.
    auto opened = open_regular_file(*tracker.log_path);
    if (!opened) {
        return {};
    }
    const UniqueFd file = std::move(*opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return {};
    }
    auto length = static_cast<std::uint64_t>(info.st_size);
    if (length < tracker.offset) {
        // Truncated or rewritten: read it again from the start.
        tracker.offset = 0;
        tracker.partial_line.clear();
        tracker.skipping_line = false;
    }
    // Nothing new: the caller then works on the saved unfinished line alone and saves it again.
    if (length == tracker.offset) {
        return {};
    }
    std::string bytes(std::min(length - tracker.offset, k_max_read_bytes), '\0');
    std::size_t got = 0;
    // pread may return less than asked, so the loop goes on from where it stopped. An error
    // returns before the offset moves, and the same bytes are read again next time; 0 means the
    // file ended earlier than fstat said.
    while (got < bytes.size()) {
        ssize_t n =
            ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(tracker.offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    tracker.offset += got;
    return bytes;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Expects an object whose "data" array starts with an object holding a text "name"; any other
// shape gives none. The id is put into the address unescaped, so it must be plain digits, which
// roblox_apply_line ensures.
std::optional<std::string> fetch_name(const RobloxOptions& options, const std::string& universe) {
    auto body = options.http(options.games_api + "/v1/games?universeIds=" + universe, k_max_answer_bytes,
                             k_lookup_timeout, HttpTimeLimit::whole_exchange);
    if (!body) {
        return std::nullopt;
    }
    auto answer = json_parse(*body);
    if (!answer) {
        return std::nullopt;
    }
    const JsonObject* root = answer->as_object();
    const JsonValue* data = root ? root->find("data") : nullptr;
    const JsonArray* list = data ? data->as_array() : nullptr;
    const JsonObject* first = list && !list->empty() ? list->front().as_object() : nullptr;
    const JsonValue* name = first ? first->find("name") : nullptr;
    const std::string* text = name ? name->as_string() : nullptr;
    if (!text) {
        return std::nullopt;
    }
    return one_line(*text);
}

}  // namespace

std::vector<fs::path> roblox_log_folders(const XdgEnvironment& env) {
    std::vector<fs::path> folders;
    auto data = data_folder(env);
    if (data) {
        // Added without checking that it exists, since newest_log simply finds no children in a
        // missing folder.
        folders.push_back(*data / "Roblox" / "logs");
        for (const auto& package : sorted_children(*data / "Packages")) {
            if (roblox_package_dir_filter(package.filename().native())) {
                folders.push_back(package / "LocalState" / "logs");
            }
        }
    }
    // The default prefix lies directly in the home folder, so it is handled apart from the search
    // below the data folder.
    if (auto home = home_folder(env)) {
        if (folder_exists(*home / ".wine" / "drive_c")) {
            add_prefix_logs(*home / ".wine", folders);
        }
    }
    if (data) {
        find_prefixes(*data, k_prefix_search_depth, folders);
    }
    return folders;
}

bool roblox_log_filter(std::string_view file_name) {
    return file_name.ends_with("_last.log") && file_name.find("CrashHandler") == std::string_view::npos;
}

bool roblox_package_dir_filter(std::string_view dir_name) {
    std::string lower(dir_name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.size() >= 6 && lower.starts_with("roblox");
}

// A plain text scan, not a JSON parser, so it also works inside a longer log line. With key jobId,
// the text "jobId":"abc","x":1 gives abc; an unquoted number ends at the comma or brace. An empty
// quoted value gives none.
std::optional<std::string> roblox_log_value(std::string_view text, std::string_view key) {
    std::string pattern = "\"" + std::string(key) + "\":";
    auto at = text.find(pattern);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at + pattern.size());
    // When only quotes or nothing remain, find_first_not_of returns npos; the min keeps
    // remove_prefix within the text.
    rest.remove_prefix(std::min(rest.find_first_not_of('"'), rest.size()));
    std::string_view value = rest.substr(0, rest.find_first_of("\",}"));
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

// "a+b%22" becomes a, space, b and a double quote. A '%' without a usable code after it is copied
// as it stands, and "%+5" gives the byte 5. The result may be invalid UTF-8, so the caller passes
// it through utf8_lossy.
std::string roblox_query_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '%' && i + 2 < text.size() && text[i + 1] == '+' && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A join needs a job id and a universe id, which may come in separate lines and in either order.
// Each is held as pending, and the universe becomes current once both are there; until then the
// earlier current one stays.
void roblox_apply_line(RobloxTracker& tracker, std::string_view line) {
    constexpr std::string_view joining = "Joining game '";
    constexpr std::string_view universe_key = "universeid:";
    // The pending halves go too, or a half left from this game could pair with one from the next
    // join.
    if (line.find("Client:Disconnect") != std::string_view::npos) {
        tracker.current_universe.reset();
        tracker.pending_job.reset();
        tracker.pending_universe.reset();
        return;
    }
    if (auto at = line.find(joining); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + joining.size());
        if (rest.find(" place ") == std::string_view::npos) {
            return;
        }
        // "Joining game 'abc' place 12" gives abc. The job id only marks that a join was seen; it
        // is dropped once the pair is complete.
        tracker.pending_job = std::string(rest.substr(0, rest.find('\'')));
    } else if (line.find("Report game_join_loadtime") != std::string_view::npos) {
        auto key = line.find(universe_key);
        if (key == std::string_view::npos) {
            return;
        }
        std::string_view rest = line.substr(key + universe_key.size());
        std::string_view digits = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
        if (digits.empty()) {
            return;
        }
        tracker.pending_universe = std::string(digits);
    } else if (line.find("Join.ashx?") != std::string_view::npos && line.find("jobId") != std::string_view::npos) {
        std::string decoded = utf8_lossy(roblox_query_decode(line));
        // Quotes inside the decoded line may be escaped; without the backslashes, \"jobId\":
        // becomes the "jobId": that roblox_log_value searches for.
        std::erase(decoded, '\\');
        if (auto job = roblox_log_value(decoded, "jobId")) {
            tracker.pending_job = std::move(job);
        }
        // The id goes into a web address: only a plain number is taken.
        if (auto universe = roblox_log_value(decoded, "UniverseId"); universe && all_digits(*universe)) {
            tracker.pending_universe = std::move(universe);
        }
    } else {
        return;
    }
    if (tracker.pending_job && tracker.pending_universe) {
        tracker.current_universe = std::move(tracker.pending_universe);
        tracker.pending_job.reset();
        tracker.pending_universe.reset();
    }
}

void roblox_follow_log(RobloxTracker& tracker, const std::vector<fs::path>& folders) {
    auto newest = newest_log(folders);
    if (!newest) {
        reset(tracker);
        return;
    }
    if (tracker.log_path != newest) {
        // reset clears log_path as well, so the new path must be set after it. The offset is then
        // 0 and the new log is read from its start.
        reset(tracker);
        tracker.log_path = std::move(newest);
    }
    // The join reads partial_line only after read_new_bytes has returned, so when that call clears
    // it for a truncated log, no stale text is put in front.
    std::string text = tracker.partial_line + read_new_bytes(tracker);
    // Lines are cut at line feeds on the raw bytes, so a character split between two reads stays whole.
    std::size_t start = 0;
    // Everything up to the next line feed belongs to a line already given up as too long. Without
    // this, its tail would be taken for a line of its own.
    if (tracker.skipping_line) {
        const auto end = text.find('\n');
        if (end == std::string::npos) {
            tracker.partial_line.clear();
            return;
        }
        tracker.skipping_line = false;
        start = end + 1;
    }
    for (auto end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
        roblox_apply_line(tracker, utf8_lossy(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    // What follows the last line feed waits for the next read: "ab\ncd" applies "ab" and keeps
    // "cd", and a later "e\n" completes "cde". Past the limit the tail is dropped, so a log
    // without line feeds cannot grow memory without end.
    if (text.size() - start > k_roblox_max_unfinished_line) {
        tracker.partial_line.clear();
        tracker.skipping_line = true;
    } else {
        tracker.partial_line = text.substr(start);
    }
}

std::optional<std::string> roblox_game(RobloxTracker& tracker, const RobloxOptions& options) {
    // The folders are asked for on each call, so a prefix or log folder created later is still
    // found.
    roblox_follow_log(tracker, options.log_folders());
    if (!tracker.current_universe) {
        return std::nullopt;
    }
    auto known = tracker.names.find(*tracker.current_universe);
    if (known == tracker.names.end()) {
        // A failed lookup is stored as none as well, so later calls for the same universe do not
        // wait on the network again.
        known = tracker.names.emplace(*tracker.current_universe, fetch_name(options, *tracker.current_universe)).first;
    }
    return known->second;
}

}  // namespace galvony
