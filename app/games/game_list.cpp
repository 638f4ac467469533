#include "game_list.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "galvony/platform/file_write.h"
#include "galvony/platform/known_folders.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"
#include "galvony/platform/thread_name.h"
#include "game_list_file.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds k_detectable_timeout = 60s;
constexpr std::chrono::seconds k_check_while_loaded = 3600s;
constexpr std::chrono::seconds k_check_while_missing = 300s;
constexpr std::chrono::seconds k_max_file_age = 604800s;

}  // namespace

Result<fs::path> games_json_path() {
    auto data = data_folder();
    if (!data) {
        return ErrorReport("no local app data folder");
    }
    return *data / "Galvony" / "games.json";
}

bool GameListOptions::start_detached_thread(std::function<void()> body) {
    return galvony::start_detached_thread({}, std::move(body)).has_value();
}

struct GameList::State {
    explicit State(GameListOptions o) : options(std::move(o)) {}

    const GameListOptions options;

    std::mutex list_mutex;  // guards loaded, refresh_running and reported; held while the file is loaded
    std::shared_ptr<const GameDb> loaded;
    bool refresh_running = false;
    // Why the file on disk was last refused: said once, not on every lookup while it stays so.
    std::optional<std::string> reported;
    std::condition_variable refresh_ended;

    std::mutex check_mutex;  // guards next_check
    std::optional<std::chrono::steady_clock::time_point> next_check;
};

namespace {

void report_refused(GameList::State& state, const fs::path& path, const ErrorReport& error) {
    std::string line = "galvony: ignoring " + shown_path(path) + ": " + error.text() + "\n";
    if (state.reported == line) {
        return;
    }
    std::fputs(line.c_str(), stderr);
    state.reported = std::move(line);
}

// Under the list's lock.
std::shared_ptr<const GameDb> load_game_db(GameList::State& state) {
    auto path = state.options.path();
    if (!path) {
        return nullptr;
    }
    // Never more than the download it was made from; a FIFO or device in its place is refused at once.
    auto text = read_regular_file(*path, k_game_list_max_bytes);
    if (!text) {
        // No file yet is the usual first start; the refresh makes one.
        if (text.error() != ErrorReport::from_errno(ENOENT)) {
            report_refused(state, *path, text.error());
        }
        return nullptr;
    }
    auto entries = entries_from_text(*text);
    if (!entries) {
        report_refused(state, *path, entries.error());
        return nullptr;
    }
    state.reported.reset();
    return std::make_shared<const GameDb>(game_db_build(*entries));
}

bool file_wants_refresh(const GameListOptions& options) {
    auto path = options.path();
    if (!path) {
        return true;
    }
    std::error_code ec;
    auto written = fs::last_write_time(*path, ec);
    if (ec) {
        return true;
    }
    auto now = options.file_now();
    return written > now || now - written > k_max_file_age;
}

Result<std::vector<Entry>> fetch_entries(const GameListOptions& options) {
    // Megabytes: on a slow link they rightly take longer than the time-out, so only a stall or a crawl ends it.
    auto body =
        options.http(options.detectable_url, k_game_list_max_bytes, k_detectable_timeout, HttpTimeLimit::floor_rate);
    if (!body) {
        return std::move(body.error());
    }
    return detectable_to_entries(*body);
}

Result<void> refresh(GameList::State& state) {
    auto entries = fetch_entries(state.options);
    if (!entries) {
        return std::move(entries.error());
    }
    auto path = state.options.path();
    if (!path) {
        return std::move(path.error());
    }
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) {
        return ErrorReport::from_errno(ec.value()).context("cannot create " + shown_path(path->parent_path()));
    }
    // A reader sees the old file or the new one; nothing already under the temporary name can stall it.
    if (auto written = replace_file_contents(*path, json_write_entries(*entries)); !written) {
        return std::move(written.error());
    }
    auto db = std::make_shared<const GameDb>(game_db_build(*entries));
    std::lock_guard lock(state.list_mutex);
    state.loaded = std::move(db);
    state.reported.reset();
    return {};
}

void refresh_thread(const std::shared_ptr<GameList::State>& state) {
    if (auto done = refresh(*state); !done) {
        std::string line = "galvony: could not update the game list: " + done.error().text() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    std::lock_guard lock(state->list_mutex);
    state->refresh_running = false;
    state->refresh_ended.notify_all();
}

}  // namespace

GameList::GameList(GameListOptions options) : state_(std::make_shared<State>(std::move(options))) {}

// A running refresh keeps its own reference to the state and ends on its own.
GameList::~GameList() = default;

bool GameList::refresh_due(std::chrono::seconds interval) {
    std::lock_guard lock(state_->check_mutex);
    auto now = state_->options.monotonic_now();
    if (state_->next_check && now < *state_->next_check) {
        return false;
    }
    state_->next_check = now + interval;
    return true;
}

std::shared_ptr<const GameDb> GameList::game_db() {
    std::lock_guard lock(state_->list_mutex);
    if (!state_->loaded) {
        state_->loaded = load_game_db(*state_);
    }
    bool loaded = state_->loaded != nullptr;
    if (refresh_due(loaded ? k_check_while_loaded : k_check_while_missing) &&
        (!loaded || file_wants_refresh(state_->options)) && !state_->refresh_running) {
        state_->refresh_running = true;
        // A thread that cannot start leaves the flag clear, so a later check tries again.
        if (!state_->options.start_thread([state = state_] { refresh_thread(state); })) {
            state_->refresh_running = false;
        }
    }
    return state_->loaded;
}

void GameList::release() {
    std::lock_guard lock(state_->list_mutex);
    state_->loaded.reset();
}

bool GameList::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->list_mutex);
    return state_->refresh_ended.wait_for(lock, timeout, [&] { return !state_->refresh_running; });
}

GameList& game_list() {
    static GameList list;
    return list;
}

}  // namespace galvony
