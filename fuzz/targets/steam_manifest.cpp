// Steam's app manifests, as found in a library folder, asked which app installs a running game.
// The input holds the manifests of apps 10 and 20 cut at "\n--\n"; the answer must be one of them.

#include <fstream>

#include "fuzz_support.h"
#include "gamedb.h"

namespace fs = std::filesystem;

int fuzz_steam_manifest(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    static const fs::path library = [] {
        const fs::path& folder = fuzz_folder("steam_manifest");
        fs::create_directories(folder / "steamapps" / "common" / "Half Game");
        return folder;
    }();
    FuzzParts parts(fuzz_text(data, size), "\n--\n");
    for (const char* name : {"appmanifest_10.acf", "appmanifest_20.acf"}) {
        const std::string_view text = parts.next();
        std::ofstream(library / "steamapps" / name, std::ios::binary | std::ios::trunc)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    SteamAppCache cache;
    const auto exe = (library / "steamapps" / "common" / "Half Game" / "bin" / "game.exe").string();
    if (auto app = steam_app_for_exe(exe, cache)) {
        FUZZ_CHECK(*app == "10" || *app == "20");
    }
    return 0;
}
