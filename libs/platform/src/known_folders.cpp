#include "galvony/platform/known_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"

namespace galvony {
namespace fs = std::filesystem;

namespace {

// The desktop's own file is a few hundred bytes.
constexpr std::uint64_t k_user_dirs_max_bytes = 64 * 1024;

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string password_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return {};
    }
    return found->pw_dir;
}

// Relative values of the XDG variables are invalid and ignored, as the base-directory rules say.
Result<fs::path> base_folder(const std::string& value, const XdgEnvironment& env, const char* fallback) {
    if (!value.empty() && value.front() == '/') {
        return fs::path(value);
    }
    auto home = home_folder(env);
    if (!home) {
        return home.error();
    }
    return *home / fallback;
}

// One value of user-dirs.dirs: "$HOME/..." or an absolute path in double quotes, with the
// shell's backslash escapes. Anything else is not a usable value.
std::optional<fs::path> user_dir_value(std::string_view text, const fs::path& home) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    if (text.size() < 2 || text.front() != '"') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            value += text[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    // A zero byte would cut the path short wherever the system is handed it: some other folder.
    if (!closed || value.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    fs::path result;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
        std::string rest = value.substr(5);
        while (!rest.empty() && rest.front() == '/') {
            rest.erase(0, 1);
        }
        // A folder set to the home itself is how the user switches it off.
        if (rest.empty()) {
            return std::nullopt;
        }
        result = home / rest;
    } else if (!value.empty() && value.front() == '/') {
        result = fs::path(value);
    } else {
        return std::nullopt;
    }
    result = result.lexically_normal();
    if (result.has_relative_path() && result.filename().empty()) {
        result = result.parent_path();
    }
    if (result == home.lexically_normal() || result == "/") {
        return std::nullopt;
    }
    return result;
}

// The videos folder a user-dirs.dirs text names, if any.
std::optional<fs::path> user_dirs_videos(std::string_view text, const fs::path& home) {
    std::optional<fs::path> found;
    constexpr std::string_view key = "XDG_VIDEOS_DIR";
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view rest = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
        if (rest.substr(0, key.size()) != key) {
            continue;
        }
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
        if (rest.empty() || rest.front() != '=') {
            continue;
        }
        rest.remove_prefix(1);
        // The last assignment wins, as when the file is sourced by a shell.
        found = user_dir_value(rest, home);
    }
    return found;
}

}  // namespace

XdgEnvironment XdgEnvironment::from_process() {
    XdgEnvironment env;
    env.home = env_or_empty("HOME");
    if (env.home.empty()) {
        env.home = password_home();
    }
    env.config_home = env_or_empty("XDG_CONFIG_HOME");
    env.data_home = env_or_empty("XDG_DATA_HOME");
    env.cache_home = env_or_empty("XDG_CACHE_HOME");
    return env;
}

Result<fs::path> home_folder(const XdgEnvironment& env) {
    if (env.home.empty() || env.home.front() != '/') {
        return ErrorReport("no home folder");
    }
    return fs::path(env.home);
}

Result<fs::path> videos_folder(const XdgEnvironment& env) {
    auto home = home_folder(env);
    if (!home) {
        return home.error();
    }
    if (auto config = config_folder(env)) {
        // The start and every save ask: a FIFO or device in the file's place counts as no file.
        if (auto text = read_regular_file(*config / "user-dirs.dirs", k_user_dirs_max_bytes)) {
            if (auto found = user_dirs_videos(*text, *home)) {
                return *found;
            }
        }
    }
    return *home / "Videos";
}

Result<fs::path> config_folder(const XdgEnvironment& env) { return base_folder(env.config_home, env, ".config"); }

Result<fs::path> data_folder(const XdgEnvironment& env) { return base_folder(env.data_home, env, ".local/share"); }

Result<fs::path> autostart_folder(const XdgEnvironment& env) {
    auto config = config_folder(env);
    if (!config) {
        return config.error();
    }
    return *config / "autostart";
}

Result<fs::path> applications_folder(const XdgEnvironment& env) {
    auto data = data_folder(env);
    if (!data) {
        return data.error();
    }
    return *data / "applications";
}

Result<fs::path> private_cache_folder(const XdgEnvironment& env) {
    auto base = base_folder(env.cache_home, env, ".cache");
    if (!base) {
        return base.error();
    }
    std::error_code ec;
    fs::create_directories(*base, ec);
    if (ec) {
        return ErrorReport::from_errno(ec.value()).context("cannot create " + shown_path(*base));
    }
    fs::path folder = *base / "Galvony";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return ErrorReport::from_errno(errno).context("cannot create " + shown_path(folder));
    }
    // It may have been made by someone else before us: only our own real folder will do.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return ErrorReport::from_errno(errno).context(shown_path(folder) + " is not a private folder of this user");
    }
    struct stat info {};
    int failure = 0;
    if (fstat(fd, &info) != 0) {
        failure = errno;
    } else if (info.st_uid == geteuid() && (info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        failure = errno;
    }
    close(fd);
    if (failure != 0) {
        return ErrorReport::from_errno(failure).context("cannot make " + shown_path(folder) + " private");
    }
    if (info.st_uid != geteuid()) {
        return ErrorReport(shown_path(folder) + " is not a private folder of this user");
    }
    return folder;
}

}  // namespace galvony
