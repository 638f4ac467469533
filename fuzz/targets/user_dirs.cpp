// The user's user-dirs.dirs, which decides where the clips folder lies. Whatever the file holds, the
// Videos folder is one absolute, normalised path that is neither the root nor the home itself and
// holds no byte the file system would cut it at.

#include <fstream>

#include "fuzz_support.h"
#include "galvony/platform/known_folders.h"

int fuzz_user_dirs(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    using namespace galvony;
    static const fs::path config = [] {
        const fs::path folder = fuzz_folder("user_dirs") / "config";
        fs::create_directory(folder);
        return folder;
    }();
    {
        std::ofstream file(config / "user-dirs.dirs", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    XdgEnvironment env;
    env.home = "/home/player";
    env.config_home = config.string();
    auto videos = videos_folder(env);
    FUZZ_CHECK(videos.has_value());
    const std::string& text = videos->native();
    FUZZ_CHECK(videos->is_absolute());
    FUZZ_CHECK(*videos == videos->lexically_normal());
    FUZZ_CHECK(*videos != fs::path("/") && *videos != fs::path(env.home));
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    return 0;
}
