#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "galvony/platform/process.h"
#include "game_list.h"
#include "game_x11.h"
#include "gamedb.h"

namespace galvony {

struct DetectedGame {
    std::string name;
    // The X window id of the game's window.
    std::uint32_t window = 0;
    // The process that owns the window (its _NET_WM_PID). The server hands a closed window's id to
    // the next window made, so only the id and its owner together tell one window from the next.
    std::uint32_t pid = 0;

    bool operator==(const DetectedGame&) const = default;
};

// Process id -> game name of that process, or none when it is no game. Owned by the caller of
// detect_game; entries of processes without a visible window go at the end of each call.
using ProcessCache = std::unordered_map<std::uint32_t, std::optional<std::string>>;

// The running game and its largest window, or none. None at once when no list of games is available.
std::optional<DetectedGame> detect_game(ProcessCache& process_cache, GameList& games = game_list());

// The selection over a walk of the windows, topmost first. `game_name_of` works out a process's game
// name when the cache does not know the process yet.
std::optional<DetectedGame> pick_game_window(
    const std::vector<TopLevelWindow>& windows, std::uint32_t own_pid, ProcessCache& process_cache,
    const std::function<std::optional<std::string>(std::uint32_t)>& game_name_of);

// The game of an executable: by its path in the list, else by the Steam library that holds it.
// Never a game: the program itself and the desktop's shell processes.
std::optional<std::string> game_name_for_image(const GameDb& db, std::string_view image_path,
                                               SteamAppCache& steam_cache = steam_app_cache());

std::optional<std::string> process_game_name(const GameDb& db, std::uint32_t pid,
                                             const std::filesystem::path& proc_root = k_proc_root);

// Full window title -> Discord application id found for it (or none); emptied when it grows past
// 256 entries, so it stays small.
class AppIdCache {
public:
    std::optional<std::optional<std::string>> find(const std::string& title, const std::string& head) const;
    void store(const std::string& title, std::optional<std::string> app_id);

private:
    mutable std::mutex mutex_;  // guards entries_
    std::unordered_map<std::string, std::optional<std::string>> entries_;
};

AppIdCache& app_id_cache();

// The Discord application id of the game a clip title names: the whole title, else the text before
// its first " - ".
std::optional<std::string> discord_app_id_for_title(std::string_view title, GameList& games = game_list(),
                                                    AppIdCache& cache = app_id_cache());

}  // namespace galvony
