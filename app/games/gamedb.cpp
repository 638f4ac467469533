/*
 * Finds which listed game a program belongs to, by executable path, Steam app id or name, and
 * works out the Steam app id of an executable on disk. game_db_build turns the list into hash maps
 * that the game_db_find functions only read, so both sides must shape their keys alike.
 * steam_app_for_exe does not use that index: it cuts the library and install folder out of the
 * path, asks the SteamAppCache, and reads manifests on a miss. Its answer has the form
 * game_db_find_by_steam_app takes.
 */
#include "gamedb.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;

// A Steam app manifest is a few kilobytes; far more is not one.
constexpr std::uint64_t k_manifest_max_bytes = 1024 * 1024;

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact whatever the
// process locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    // Sizes come first: std::equal gets no end for b and would read past it if a were longer.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::size_t ascii_find_nocase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (ascii_equal_nocase(text.substr(i, needle.size()), needle)) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string_view after_last_slash(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The manifest's answer: the decision of its first "installdir" line with a value, or none.
std::optional<bool> manifest_names_install(std::string_view text, std::string_view install) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos case, npos + 1 would wrap to 0 and the same text would be scanned
        // forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Cutting at each quote puts the key in parts[1] and the value in parts[3]; parts[0] and
        // parts[2] hold the blanks before and between them.
        std::vector<std::string_view> parts;
        for (std::size_t start = 0;;) {
            auto quote = line.find('"', start);
            parts.push_back(
                line.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start));
            if (quote == std::string_view::npos) {
                break;
            }
            start = quote + 1;
        }
        if (parts.size() >= 4 && ascii_equal_nocase(parts[1], "installdir")) {
            return ascii_equal_nocase(parts[3], install);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

GameDb game_db_build(const std::vector<Entry>& entries) {
    GameDb db;
    db.names.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
        // The name a game is shown by (the header, a clip's title), and matched by.
        db.names.push_back(one_line(entry.name));
        for (const auto& exe : entry.exes) {
            // "game/bin/game.exe" is filed under "game.exe" with its full text beside it. Nothing
            // is lower-cased here, so the entry must already be, as game_db_find_by_path
            // lower-cases its side.
            db.by_exe[std::string(after_last_slash(exe))].emplace_back(exe, index);
        }
        for (const auto& app : entry.steam) {
            db.by_steam.try_emplace(app, index);
        }
        if (entry.id) {
            // The key is built from the one_line form, and game_db_find_by_name repeats both
            // steps. An entry without an id takes no key, so a later one of the same name can.
            db.by_name.try_emplace(unicode_lower(db.names.back()), *entry.id);
        }
    }
    return db;
}

std::optional<std::string> game_db_find_by_path(const GameDb& db, std::string_view path) {
    std::string normal = unicode_lower(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    auto found = db.by_exe.find(std::string(after_last_slash(normal)));
    if (found == db.by_exe.end()) {
        return std::nullopt;
    }
    for (const auto& [listed, index] : found->second) {
        bool whole = normal == listed;
        // The listed text must start at a folder boundary. For the listed "game/bin/game.exe" (17
        // characters), "mygame/bin/game.exe" (19) has 'y' at index 19 - 17 - 1 = 1 and is refused.
        // The strict size test keeps that index from wrapping below zero.
        bool tail = normal.size() > listed.size() && normal.ends_with(listed) &&
                    normal[normal.size() - listed.size() - 1] == '/';
        if (whole || tail) {
            return db.names[index];
        }
    }
    return std::nullopt;
}

std::optional<std::string> game_db_find_by_steam_app(const GameDb& db, std::string_view app_id) {
    auto found = db.by_steam.find(std::string(app_id));
    if (found == db.by_steam.end()) {
        return std::nullopt;
    }
    return db.names[found->second];
}

std::optional<std::string> game_db_find_by_name(const GameDb& db, std::string_view name) {
    auto found = db.by_name.find(unicode_lower(one_line(name)));
    if (found == db.by_name.end()) {
        return std::nullopt;
    }
    return found->second;
}

// An empty outer optional means the pair was not looked up yet; an empty inner one means it was,
// and no manifest named the folder.
std::optional<std::optional<std::string>> SteamAppCache::find(const std::string& steamapps,
                                                              const std::string& install) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find({steamapps, install});
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void SteamAppCache::store(const std::string& steamapps, const std::string& install, std::optional<std::string> app_id) {
    std::lock_guard lock(mutex_);
    entries_[{steamapps, install}] = std::move(app_id);
}

SteamAppCache& steam_app_cache() {
    static SteamAppCache cache;
    return cache;
}

std::optional<std::string> steam_app_for_exe(std::string_view path, SteamAppCache& cache) {
    constexpr std::string_view marker = "/steamapps/common/";
    auto at = ascii_find_nocase(path, marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // For "/g/steamapps/common/Foo/foo.exe" this keeps "/g/steamapps", where the manifests lie,
    // and install becomes "Foo".
    std::string steamapps(path.substr(0, at + marker.size() - std::string_view("/common/").size()));
    std::string_view rest = path.substr(at + marker.size());
    std::string install(rest.substr(0, rest.find('/')));
    if (install.empty()) {
        return std::nullopt;
    }
    if (auto known = cache.find(steamapps, install)) {
        return *known;
    }

    // The lock is not held here: two callers may do the same work and store the same answer.
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(steamapps, ec);
    // A failed listing returns without storing, so the next call tries the folder again.
    if (ec) {
        return std::nullopt;
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        return std::nullopt;
    }
    // Directory order is unspecified; sorting makes the same manifest win each time if two name
    // one folder.
    std::sort(names.begin(), names.end());

    constexpr std::string_view prefix = "appmanifest_";
    constexpr std::string_view suffix = ".acf";
    std::optional<std::string> answer;
    for (const auto& name : names) {
        // 16 is the prefix's 12 characters plus the suffix's 4, so the length computed below
        // cannot wrap. "appmanifest_440.acf" has 19, which leaves 3: "440".
        if (name.size() < 16 || !name.starts_with(prefix) || !name.ends_with(suffix)) {
            continue;
        }
        // Detection runs on the lifecycle thread: a FIFO or device named like a manifest is skipped at once.
        auto text = read_regular_file(fs::path(steamapps) / name, k_manifest_max_bytes);
        if (!text) {
            continue;
        }
        if (manifest_names_install(*text, install).value_or(false)) {
            answer = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
            break;
        }
    }
    // None is stored too, which spares later calls the whole search.
    cache.store(steamapps, install, answer);
    return answer;
}

}  // namespace galvony
