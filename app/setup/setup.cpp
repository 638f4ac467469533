#include "setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string_view>

#include "app_info.h"
#include "galvony/platform/file_lock.h"
#include "galvony/platform/file_write.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"
#include "galvony/platform/spawn.h"
#include "galvony/platform/unique_fd.h"
#include "icon.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_quit_timeout = 10s;
constexpr std::uint32_t k_icon_size = 256;

Result<std::string> read_program(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return ErrorReport::from_errno(errno);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ErrorReport::from_errno(errno);
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string entry_text(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text = "[Desktop Entry]\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    return text;
}

std::vector<std::uint8_t> icon_png() {
    std::vector<std::uint8_t> rgba = app_icon_rgba(k_icon_size);
    const QImage image(rgba.data(), static_cast<int>(k_icon_size), static_cast<int>(k_icon_size),
                       static_cast<qsizetype>(k_icon_size) * 4, QImage::Format_RGBA8888);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {png.begin(), png.end()};
}

}  // namespace

fs::path side_file(const fs::path& program, const char* suffix) {
    fs::path side = program;
    side += suffix;
    return side;
}

Result<pid_t> launch_program(const SetupEnvironment& env, const std::vector<std::string>& argv) {
    return env.launch ? env.launch(argv) : launch_detached(argv);
}

Result<fs::path> running_program_file(const SetupEnvironment& env) {
    if (!env.program_file.empty()) return env.program_file;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return ErrorReport::from_errno(error.value());
    return self;
}

std::optional<fs::path> install_folder(const SetupEnvironment& env) {
    auto data = data_folder(env.xdg);
    if (!data) return std::nullopt;
    return *data / "Programs" / k_program_file_name;
}

fs::path installed_program(const fs::path& folder) { return folder / k_program_file_name; }

bool is_installed_copy(const SetupEnvironment& env) {
    auto folder = install_folder(env);
    if (!folder) return false;
    // The running file is known by what the process runs, not by its path's text: once another file
    // has been renamed over it, /proc/self/exe reads "... (deleted)" while the file lives on, and
    // when it is put back it is the installed copy again.
    const fs::path running = env.program_file.empty() ? fs::path("/proc/self/exe") : env.program_file;
    struct stat a {};
    struct stat b {};
    if (::stat(running.c_str(), &a) != 0 || ::stat(installed_program(*folder).c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<InstallLock> InstallLock::take(const fs::path& folder) {
    const fs::path path = folder / "install.lock";
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) return ErrorReport::from_errno(errno).context("cannot open " + shown_path(path));
    if (!lock_whole_file(file.get())) {
        if (errno == EAGAIN || errno == EACCES) {
            return ErrorReport("Another installation of Galvony is running. Wait for it to finish and try again.");
        }
        return ErrorReport::from_errno(errno).context("cannot lock " + shown_path(path));
    }
    return InstallLock(std::move(file));
}

Result<void> put_new_version(const InstallLock&, const fs::path& target, std::string_view contents) {
    const fs::path fresh = side_file(target, k_new_suffix);
    const fs::path old = side_file(target, k_old_suffix);
    if (auto written = write_synced_file(fresh, contents, 0755); !written) {
        return std::move(written.error()).context("cannot write the new version");
    }
    ::unlink(old.c_str());
    struct stat current {};
    if (::lstat(target.c_str(), &current) == 0 && ::link(target.c_str(), old.c_str()) != 0) {
        return ErrorReport::from_errno(errno).context("cannot move the old version aside");
    }
    // The rename replaces the name in one step, so the program file is never missing; the old
    // file lives on as ".old" until the next start removes it.
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        return ErrorReport::from_errno(errno).context("cannot put the new version in place");
    }
    ::unlink(side_file(target, k_undone_suffix).c_str());
    sync_folder(target.parent_path());
    return {};
}

std::optional<fs::path> uninstall_entry_path(const SetupEnvironment& env) {
    auto data = data_folder(env.xdg);
    if (!data) return std::nullopt;
    return *data / "Programs" / "Galvony.uninstall";
}

std::string uninstall_entry_text(const fs::path& program, std::optional<std::uint64_t> size_bytes) {
    const std::string quoted = "\"" + program.string() + "\"";
    const fs::path parent = program.has_parent_path() ? program.parent_path() : program;
    const std::uint64_t kib = size_bytes ? *size_bytes / 1024 + (*size_bytes % 1024 != 0 ? 1 : 0) : 0;
    const std::pair<const char*, std::string> values[] = {
        {"DisplayName", k_product_name},
        {"DisplayVersion", app_version()},
        {"Publisher", k_product_name},
        {"DisplayIcon", quoted},
        {"InstallLocation", parent.string()},
        {"UninstallString", quoted + " --uninstall"},
        {"NoModify", "1"},
        {"NoRepair", "1"},
        // The record stores 32 bits, like the size field it stands in for.
        {"EstimatedSize", std::to_string(std::min<std::uint64_t>(kib, UINT32_MAX))},
    };
    std::string text;
    for (const auto& [name, value] : values) text += std::string(name) + "=" + value + "\n";
    return text;
}

Result<void> write_uninstall_entry(const fs::path& program, const SetupEnvironment& env) {
    const char* k_failed = "cannot write the uninstall entry";
    // A line break in the path would end a value early and forge the lines after it.
    if (program.string().find_first_of("\r\n") != std::string::npos) {
        return ErrorReport("the program's path holds a line break").context(k_failed);
    }
    auto path = uninstall_entry_path(env);
    if (!path) return ErrorReport("no local app data folder");
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return ErrorReport::from_errno(error.value()).context(k_failed);
    struct stat info {};
    std::optional<std::uint64_t> size;
    if (::stat(program.c_str(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
    if (auto written = replace_file_contents(*path, uninstall_entry_text(program, size)); !written) {
        return std::move(written.error()).context(k_failed);
    }
    return {};
}

std::string desktop_entry_escape(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const char* escape = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        if (escape) {
            out += escape;
        } else {
            out += c;
        }
    }
    // A leading space would be taken for the padding around "=".
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A lone "%" would be read as a field code.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return desktop_entry_escape(quoted);
}

namespace {

// The error with what the user can do about it after its innermost cause.
ErrorReport with_remedy(const ErrorReport& error, std::string_view remedy) {
    const auto& messages = error.messages();
    if (messages.empty()) return ErrorReport(std::string(remedy));
    ErrorReport out(messages.back() + ". " + std::string(remedy));
    for (auto message = std::next(messages.rbegin()); message != messages.rend(); ++message) out.context(*message);
    return out;
}

}  // namespace

std::optional<fs::path> autostart_entry_path(const SetupEnvironment& env) {
    auto folder = autostart_folder(env.xdg);
    if (!folder) return std::nullopt;
    return *folder / "Galvony.desktop";
}

Result<void> set_autostart(bool on, const SetupEnvironment& env) {
    auto path = autostart_entry_path(env);
    if (!on) {
        // A link the user made goes, and what it leads to stays: that file is theirs (a dotfiles folder),
        // and without the link the session no longer starts us.
        if (path) ::unlink(path->c_str());
        return {};
    }
    auto folder = install_folder(env);
    if (!folder) return ErrorReport("no local app data folder");
    const char* k_failed = "cannot write the autostart entry";
    if (!path) return ErrorReport("no config folder").context(k_failed);
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return ErrorReport::from_errno(error.value()).context(k_failed);
    const std::string text = entry_text({
        {"Type", "Application"},
        {"Name", k_product_name},
        {"Exec", desktop_exec_argument(installed_program(*folder).string()) + " --tray"},
    });
    if (auto written = replace_file_contents(*path, text); !written) {
        // What the user can do: the entry may be linked into a place that cannot be written.
        const auto lies = replaced_file_name(*path);
        const std::string remedy =
            lies ? "Turn \"Start at login\" off, or make " + shown_path(lies->parent_path()) + " writable."
                 : "Turn \"Start at login\" off.";
        return with_remedy(written.error(), remedy).context(k_failed);
    }
    return {};
}

bool autostart_exists(const SetupEnvironment& env) {
    auto path = autostart_entry_path(env);
    return path && leads_to_regular_file(*path);
}

std::optional<fs::path> launcher_entry_path(const SetupEnvironment& env) {
    auto folder = applications_folder(env.xdg);
    if (!folder) return std::nullopt;
    return *folder / "Galvony.desktop";
}

Result<void> write_launcher_entry(const fs::path& program, const SetupEnvironment& env) {
    auto path = launcher_entry_path(env);
    if (!path) return ErrorReport("no Start menu folder");
    const fs::path icon = program.parent_path() / "Galvony.png";
    const std::vector<std::uint8_t> png = icon_png();
    if (auto written =
            replace_file_contents(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        !written) {
        return written;
    }
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return ErrorReport::from_errno(error.value());
    return replace_file_contents(*path, entry_text({
                                            {"Type", "Application"},
                                            {"Name", k_product_name},
                                            {"Exec", desktop_exec_argument(program.string())},
                                            {"Path", desktop_entry_escape(program.parent_path().string())},
                                            {"Icon", desktop_entry_escape(icon.string())},
                                        }));
}

Result<pid_t> install_run(bool start_at_login, const SetupEnvironment& env) {
    auto source = running_program_file(env);
    if (!source) return std::move(source.error());
    auto folder = install_folder(env);
    if (!folder) return ErrorReport("no local app data folder");
    const fs::path target = installed_program(*folder);

    // The uninstaller never follows a link out of the install folder, so a linked folder would be
    // an installation it cannot remove: refuse it before writing anything.
    struct stat folder_info {};
    if (::lstat(folder->c_str(), &folder_info) == 0 && S_ISLNK(folder_info.st_mode)) {
        return ErrorReport("The install folder " + shown_path(*folder) +
                           " is a symbolic link. Remove the link and try again.");
    }
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return ErrorReport::from_errno(error.value());
    // Held to the end: a second setup copy would otherwise unlink the new program while this one
    // writes it, or ask the copy this one starts to quit.
    auto lock = InstallLock::take(*folder);
    if (!lock) return std::move(lock.error());

    if (env.quit_running && !env.quit_running(k_quit_timeout)) {
        return ErrorReport("Galvony is still running. Quit it from the tray and try again.");
    }

    // The process's own executable is read through /proc, which reaches the running file even
    // when its name has been replaced since it started.
    auto contents = read_program(env.program_file.empty() ? fs::path("/proc/self/exe") : *source);
    if (!contents) return std::move(contents.error());
    if (auto placed = put_new_version(*lock, target, *contents); !placed) return std::move(placed.error());
    if (auto entry = write_launcher_entry(target, env); !entry) return std::move(entry.error());
    if (auto entry = write_uninstall_entry(target, env); !entry) return std::move(entry.error());
    if (auto autostart = set_autostart(start_at_login, env); !autostart) return std::move(autostart.error());
    return launch_program(env, {target.string()});
}

}  // namespace galvony
