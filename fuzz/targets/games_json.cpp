// "games.json" as found on disk, and lookups in the index built from it with texts from the input.

#include "fuzz_support.h"
#include "game_list_file.h"

int fuzz_games_json(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const std::string_view text = fuzz_text(data, size);
    auto entries = entries_from_text(text);
    if (!entries) {
        return 0;
    }
    auto back = entries_from_text(json_write_entries(*entries));
    FUZZ_CHECK(back.has_value() && *back == *entries);
    const GameDb db = game_db_build(*entries);
    FUZZ_CHECK(db.names.size() == entries->size());
    for (const Entry& entry : *entries) {
        if (auto found = game_db_find_by_name(db, entry.name)) {
            (void)game_db_find_by_path(db, *found);
        }
        for (const std::string& exe : entry.exes) {
            (void)game_db_find_by_path(db, "/home/me/Games/" + exe);
            (void)game_db_find_by_name(db, exe);
        }
    }
    return 0;
}
