// Discord's list of detectable applications as the network delivers it. The entries made from it
// must survive "games.json" and be found again by their executables and Steam ids.

#include "fuzz_support.h"
#include "game_list_file.h"

int fuzz_detectable_list(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    auto entries = detectable_to_entries(fuzz_text(data, size));
    if (!entries) {
        return 0;
    }
    auto back = entries_from_text(json_write_entries(*entries));
    FUZZ_CHECK(back.has_value() && *back == *entries);
    const GameDb db = game_db_build(*entries);
    for (const Entry& entry : *entries) {
        for (const std::string& exe : entry.exes) {
            FUZZ_CHECK(game_db_find_by_path(db, exe).has_value());
        }
        for (const std::string& id : entry.steam) {
            FUZZ_CHECK(game_db_find_by_steam_app(db, id).has_value());
        }
    }
    return 0;
}
