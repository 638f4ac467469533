/*
 * Converts Discord's list of applications into the program's own entries, and writes and reads
 * those entries as JSON. The records at the top tie JSON keys to struct members for the reader.
 * detectable_to_entries takes the downloaded body application by application, and
 * detectable_to_entry decides for each whether it offers anything to recognise it by;
 * json_write_entries then produces the text that entries_from_text turns back into entries.
 */
#include "game_list_file.h"

#include <algorithm>
#include <tuple>

// The keys must match those game_entry_serialize writes, or a stored list can no longer be read.
// The specialisations also have to stand before the first function that reads these types, since
// C++ allows none after an implicit instantiation.
template <>
struct galvony::JsonRecord<galvony::Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto fields =
        std::make_tuple(json_required("name", &Entry::name), json_required("exes", &Entry::exes),
                        json_required("steam", &Entry::steam), json_optional("id", &Entry::id));
};

template <>
struct galvony::JsonRecord<galvony::DiscordExe> {
    static constexpr std::string_view name = "DiscordExe";
    static constexpr auto fields =
        std::make_tuple(json_required("name", &DiscordExe::name), json_required("os", &DiscordExe::os),
                        json_defaulted("is_launcher", &DiscordExe::is_launcher));
};

template <>
struct galvony::JsonRecord<galvony::DiscordSku> {
    static constexpr std::string_view name = "DiscordSku";
    static constexpr auto fields =
        std::make_tuple(json_required("distributor", &DiscordSku::distributor), json_optional("id", &DiscordSku::id));
};

template <>
struct galvony::JsonRecord<galvony::DiscordApp> {
    static constexpr std::string_view name = "DiscordApp";
    static constexpr auto fields =
        std::make_tuple(json_required("id", &DiscordApp::id), json_required("name", &DiscordApp::name),
                        json_defaulted("executables", &DiscordApp::executables),
                        json_defaulted("third_party_skus", &DiscordApp::third_party_skus));
};

namespace galvony {

std::vector<std::string> detectable_exes(const DiscordApp& app) {
    std::vector<std::string> exes;
    for (const auto& exe : app.executables) {
        if (exe.os != "win32" || exe.is_launcher) {
            continue;
        }
        std::string_view name = exe.name;
        // For a name of nothing but ">" the search gives npos, and min limits the cut to the
        // name's length. ">Bin\Game.exe" ends up as "bin/game.exe" after the steps below.
        name.remove_prefix(std::min(name.find_first_not_of('>'), name.size()));
        std::string normal(name);
        std::replace(normal.begin(), normal.end(), '\\', '/');
        exes.push_back(unicode_lower(normal));
    }
    return exes;
}

std::vector<std::string> steam_sku_ids(const DiscordApp& app) {
    std::vector<std::string> ids;
    for (const auto& sku : app.third_party_skus) {
        if (sku.distributor == "steam" && sku.id) {
            ids.push_back(*sku.id);
        }
    }
    return ids;
}

std::optional<Entry> detectable_to_entry(const DiscordApp& app) {
    // Filled by position, so the order has to follow Entry's members.
    Entry entry{app.name, detectable_exes(app), steam_sku_ids(app), app.id};
    if (entry.exes.empty() && entry.steam.empty()) {
        return std::nullopt;
    }
    return entry;
}

Result<std::vector<Entry>> detectable_to_entries(std::string_view body) {
    JsonReader reader(body);
    std::vector<Entry> entries;
    const bool ok = reader.read_sequence([&]() {
        // A fresh object each time, so no executables or SKUs carry over from the application
        // before.
        DiscordApp app;
        if (!json_read(reader, app)) {
            return false;
        }
        if (auto entry = detectable_to_entry(app)) {
            entries.push_back(std::move(*entry));
        }
        return true;
    });
    // One unreadable application fails the whole list; refresh then returns before it touches the
    // file on disk.
    if (!ok || !reader.finish()) {
        return ErrorReport(reader.error()->text());
    }
    return entries;
}

void game_entry_serialize(JsonWriter& writer, const Entry& entry) {
    writer.begin_object();
    json_write_field_string(writer, "name", entry.name);
    json_write_field_string_list(writer, "exes", entry.exes);
    json_write_field_string_list(writer, "steam", entry.steam);
    json_write_field_opt_string(writer, "id", entry.id);
    writer.end_object();
}

std::string json_write_entries(const std::vector<Entry>& entries) {
    JsonWriter writer;
    writer.begin_array();
    for (const auto& entry : entries) {
        game_entry_serialize(writer, entry);
    }
    writer.end_array();
    return writer.take();
}

Result<std::vector<Entry>> entries_from_text(std::string_view text) { return json_from_text<std::vector<Entry>>(text); }

}  // namespace galvony
