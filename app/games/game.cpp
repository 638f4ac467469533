/*
 * Works out which running process is a game and which of its windows shows it, and finds the
 * Discord application id behind a clip title. detect_game holds one snapshot of the game list,
 * walks the X11 windows and hands both to pick_game_window, which calls back for the name of a
 * process its caller's cache does not know. The title lookup is separate: it asks AppIdCache
 * first, then the list by name. Without a list both give nothing and leave their caches as they
 * were.
 */
#include "game.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace galvony {
namespace {

constexpr std::uint32_t k_min_side = 200;
constexpr std::size_t k_app_id_cache_limit = 256;

// Window classes of shell, input-method and toolkit helper windows that never show a game.
constexpr std::array<std::string_view, 13> k_skipped_classes{
    "IME",
    "Static",
    "Button",
    "MSCTFIME UI",
    "MSTaskSwWClass",
    "ToolbarWindow32",
    "MSTaskListWClass",
    "UIRibbonWorkPane",
    "ShellTabWindowClass",
    "Touch Tooltip Window",
    "UIRibbonCommandBarDock",
    "Windows.UI.Core.CoreWindow",
    "Chrome_RenderWidgetHostHWND",
};

// Compared with a lower-cased file stem, so entries must be lower case and have no extension.
constexpr std::array<std::string_view, 5> k_never_games{"galvony", "explorer", "searchui", "searchhost",
                                                        "shellexperiencehost"};

// A hidden window some OpenGL drivers create while probing pixel formats.
constexpr std::string_view k_gl_dummy_title = "__wglDummyWindowFodder";

bool is_skipped_class(std::string_view name) {
    return std::find(k_skipped_classes.begin(), k_skipped_classes.end(), name) != k_skipped_classes.end();
}

// Cuts at the last dot only and keeps a leading one: "/opt/a/game.x86_64" gives "game", "a.tar.gz"
// gives "a.tar", ".hidden" stays whole.
std::string file_stem(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

}  // namespace

std::optional<DetectedGame> pick_game_window(
    const std::vector<TopLevelWindow>& windows, std::uint32_t own_pid, ProcessCache& process_cache,
    const std::function<std::optional<std::string>(std::uint32_t)>& game_name_of) {
    std::unordered_set<std::uint32_t> seen;
    const TopLevelWindow* best = nullptr;
    // Points into process_cache. It survives later insertions, because unordered_map does not move
    // its elements, and the clean-up below, because its process is in seen.
    const std::string* best_name = nullptr;
    std::uint64_t best_area = 0;
    for (const auto& window : windows) {
        if (!window.visible || window.pid == 0 || window.pid == own_pid) {
            continue;
        }
        // Noted before the checks on class and size, so a game that shows only a small window for
        // now keeps its cache entry.
        seen.insert(window.pid);
        auto cached = process_cache.find(window.pid);
        if (cached == process_cache.end()) {
            cached = process_cache.emplace(window.pid, game_name_of(window.pid)).first;
        }
        if (!cached->second) {
            continue;
        }
        if (is_skipped_class(window.class_name) || window.helper || window.title == k_gl_dummy_title) {
            continue;
        }
        if (!window.width || !window.height || *window.width < k_min_side || *window.height < k_min_side) {
            continue;
        }
        std::uint64_t area = std::uint64_t{*window.width} * *window.height;
        // Strictly larger, so of two 1920 by 1080 windows the one earlier in the walk wins.
        if (!best || area > best_area) {
            best = &window;
            best_name = &*cached->second;
            best_area = area;
        }
    }
    // The system hands out process ids again; an entry kept after its process ended would give its
    // name to a newcomer.
    std::erase_if(process_cache, [&](const auto& item) { return !seen.contains(item.first); });
    if (!best) {
        return std::nullopt;
    }
    return DetectedGame{*best_name, best->id, best->pid};
}

std::optional<std::string> game_name_for_image(const GameDb& db, std::string_view image_path,
                                               SteamAppCache& steam_cache) {
    std::string stem = unicode_lower(file_stem(image_path));
    if (std::find(k_never_games.begin(), k_never_games.end(), stem) != k_never_games.end()) {
        return std::nullopt;
    }
    if (auto name = game_db_find_by_path(db, image_path)) {
        return name;
    }
    if (auto app = steam_app_for_exe(image_path, steam_cache)) {
        return game_db_find_by_steam_app(db, *app);
    }
    return std::nullopt;
}

std::optional<std::string> process_game_name(const GameDb& db, std::uint32_t pid,
                                             const std::filesystem::path& proc_root) {
    auto image = process_image_path(pid, proc_root);
    if (!image) {
        return std::nullopt;
    }
    return game_name_for_image(db, *image);
}

std::optional<DetectedGame> detect_game(ProcessCache& process_cache, GameList& games) {
    // This reference keeps the list alive for the lambda below, even when another thread replaces
    // or releases it during the walk.
    auto db = games.game_db();
    if (!db) {
        return std::nullopt;
    }
    auto windows = list_top_level_windows();
    return pick_game_window(windows, static_cast<std::uint32_t>(getpid()), process_cache,
                            [&](std::uint32_t pid) { return process_game_name(*db, pid); });
}

// The outer optional tells whether the title is known; the inner one is the answer, which may be a
// remembered none.
std::optional<std::optional<std::string>> AppIdCache::find(const std::string& title, const std::string& head) const {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(title); found != entries_.end()) {
        return found->second;
    }
    // Only an id counts here: a none stored for the head does not rule out that the list knows the
    // full title.
    if (auto found = entries_.find(head); found != entries_.end() && found->second) {
        return found->second;
    }
    return std::nullopt;
}

void AppIdCache::store(const std::string& title, std::optional<std::string> app_id) {
    std::lock_guard lock(mutex_);
    // Checked before inserting, so the map can reach 257 entries; the next store empties it and
    // leaves one.
    if (entries_.size() > k_app_id_cache_limit) {
        entries_.clear();
    }
    entries_[title] = std::move(app_id);
}

AppIdCache& app_id_cache() {
    static AppIdCache cache;
    return cache;
}

std::optional<std::string> discord_app_id_for_title(std::string_view title, GameList& games, AppIdCache& cache) {
    std::string full(title);
    std::string head(title.substr(0, title.find(" - ")));
    if (auto known = cache.find(full, head)) {
        return *known;
    }
    // The cache's lock is not held here: the list may have to be loaded from disk first.
    auto db = games.game_db();
    if (!db) {
        return std::nullopt;
    }
    auto id = game_db_find_by_name(*db, full);
    if (!id) {
        id = game_db_find_by_name(*db, head);
    }
    cache.store(full, id);
    return id;
}

}  // namespace galvony
