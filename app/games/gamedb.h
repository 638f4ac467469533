#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace galvony {

// One game of "games.json".
struct Entry {
    std::string name;
    // Windows executables as Discord lists them: lower case, "/" as separator ("game/bin/game.exe").
    std::vector<std::string> exes;
    // Steam app ids as decimal texts.
    std::vector<std::string> steam;
    // Discord application id.
    std::optional<std::string> id;

    bool operator==(const Entry&) const = default;
};

// The in-memory index of the list of games; entry index = position in the list.
struct GameDb {
    std::vector<std::string> names;
    // Executable file name -> (listed executable, entry index), in list order.
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::size_t>>> by_exe;
    // First entry listing an app id keeps it.
    std::unordered_map<std::string, std::size_t> by_steam;
    // Lower-cased game name -> Discord application id; first entry with the name keeps it.
    std::unordered_map<std::string, std::string> by_name;
};

GameDb game_db_build(const std::vector<Entry>& entries);

// Matches when the path, lower-cased with "/" separators, equals a listed executable or ends with "/" and it.
std::optional<std::string> game_db_find_by_path(const GameDb& db, std::string_view path);
std::optional<std::string> game_db_find_by_steam_app(const GameDb& db, std::string_view app_id);
// The Discord application id of the game named so, ignoring case.
std::optional<std::string> game_db_find_by_name(const GameDb& db, std::string_view name);

// Unicode lower case under the root locale, so the result never depends on the process locale.
// Invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

// Steam library folder and install folder name -> app id found for them (or none). Never emptied:
// games rarely move, and each pair costs a listing and manifest reads.
class SteamAppCache {
public:
    std::optional<std::optional<std::string>> find(const std::string& steamapps, const std::string& install) const;
    void store(const std::string& steamapps, const std::string& install, std::optional<std::string> app_id);

private:
    mutable std::mutex mutex_;  // guards entries_
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> entries_;
};

SteamAppCache& steam_app_cache();

// The app id of the game whose install folder (after "/steamapps/common/", any ASCII case) holds the
// executable, from the library's appmanifest_<id>.acf files tried in name order.
std::optional<std::string> steam_app_for_exe(std::string_view path, SteamAppCache& cache = steam_app_cache());

}  // namespace galvony
