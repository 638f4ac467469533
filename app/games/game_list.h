#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "galvony/platform/error.h"
#include "gamedb.h"
#include "https.h"

namespace galvony {

// The most of Discord's list that is downloaded, and so the most of "games.json" that is read.
inline constexpr std::uint64_t k_game_list_max_bytes = 64ull * 1024 * 1024;

// "games.json" in the "Galvony" folder of the local application data. The folder is not created.
Result<std::filesystem::path> games_json_path();

struct GameListOptions {
    std::function<Result<std::filesystem::path>()> path = games_json_path;
    HttpGet http = https_get();
    std::string detectable_url = "https://discord.com/api/v9/applications/detectable";
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
    // The file's age is measured on the file system's clock.
    std::function<std::filesystem::file_time_type()> file_now = [] {
        return std::filesystem::file_time_type::clock::now();
    };
    // Runs the refresh on a thread of its own; false when no thread could be started.
    std::function<bool(std::function<void()>)> start_thread = start_detached_thread;

    static bool start_detached_thread(std::function<void()> body);
};

// The list of games: loaded from "games.json" on first use, refreshed from Discord's list when the
// file is missing or old, released while a game is followed. Readers get their own reference, so a
// replaced or released list stays valid for them.
class GameList {
public:
    explicit GameList(GameListOptions options = {});
    ~GameList();
    GameList(const GameList&) = delete;
    GameList& operator=(const GameList&) = delete;

    // The loaded list (loading it when needed), or nothing; starts a refresh when one is due.
    std::shared_ptr<const GameDb> game_db();
    // Drops the in-memory list; the next game_db loads the file again.
    void release();
    // Whether a refresh check may run now; after a yes the next yes comes no sooner than `interval`.
    bool refresh_due(std::chrono::seconds interval);

    // True once no refresh runs (tests wait for the refresh thread with it).
    bool wait_until_idle(std::chrono::milliseconds timeout);

    // Shared with a running refresh thread, which may outlive this object.
    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide list that detection and the lifecycle share.
GameList& game_list();

}  // namespace galvony
