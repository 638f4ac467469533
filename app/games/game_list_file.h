#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/platform/error.h"
#include "galvony/platform/json.h"
#include "gamedb.h"

namespace galvony {

// The fields read of Discord's list of detectable applications; everything else is skipped.
struct DiscordExe {
    std::string name;
    std::string os;
    bool is_launcher = false;
};

struct DiscordSku {
    std::string distributor;
    std::optional<std::string> id;
};

struct DiscordApp {
    std::string id;
    std::string name;
    std::vector<DiscordExe> executables;
    std::vector<DiscordSku> third_party_skus;
};

// Windows executables that are no launchers: leading ">" removed, "\" as "/", lower case.
std::vector<std::string> detectable_exes(const DiscordApp& app);
// The ids of the app's Steam SKUs, in order.
std::vector<std::string> steam_sku_ids(const DiscordApp& app);
// None when the app has neither executables nor Steam ids.
std::optional<Entry> detectable_to_entry(const DiscordApp& app);

// Converts Discord's answer one application at a time, so a list of tens of megabytes never exists
// in memory as a whole document.
Result<std::vector<Entry>> detectable_to_entries(std::string_view body);

// The file "games.json": a compact array of entries, keys in the order name, exes, steam, id.
void game_entry_serialize(JsonWriter& writer, const Entry& entry);
std::string json_write_entries(const std::vector<Entry>& entries);
Result<std::vector<Entry>> entries_from_text(std::string_view text);

}  // namespace galvony
