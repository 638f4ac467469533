#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/platform/error.h"
#include "galvony/platform/known_folders.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {

// The installed program file and the side files of a replacement, beside it: the new and the old
// program, and why an update was undone (update_watch.h).
inline constexpr const char* k_program_file_name = "Galvony";
inline constexpr const char* k_new_suffix = ".new";
inline constexpr const char* k_old_suffix = ".old";
inline constexpr const char* k_undone_suffix = ".undone";

// A side file beside the program file: "<program><suffix>".
std::filesystem::path side_file(const std::filesystem::path& program, const char* suffix);

// Everything installation reaches outside the process. The defaults are the program's own; tests
// hand in their own folders, program file, process starter and running-copy check.
struct SetupEnvironment {
    XdgEnvironment xdg = XdgEnvironment::from_process();
    // The running program's file; empty means the process's own executable.
    std::filesystem::path program_file;
    // Asks a running copy to quit and waits for it: true when none runs any more. None set: there
    // is no running copy to ask.
    std::function<bool(std::chrono::milliseconds)> quit_running;
    // Starts a program with these arguments without waiting for it.
    std::function<Result<pid_t>(const std::vector<std::string>&)> launch;
};

// Starts a program detached, through the environment's starter when it has one.
Result<pid_t> launch_program(const SetupEnvironment& env, const std::vector<std::string>& argv);

// The running program's file (the process's own executable unless the environment names one).
Result<std::filesystem::path> running_program_file(const SetupEnvironment& env);

// $XDG_DATA_HOME/Programs/Galvony; none when the data folder is unknown. Need not exist.
std::optional<std::filesystem::path> install_folder(const SetupEnvironment& env);

// The installed program file inside the install folder.
std::filesystem::path installed_program(const std::filesystem::path& folder);

// True when the file the process runs and the installed program are the same existing file.
bool is_installed_copy(const SetupEnvironment& env);

// One installation at a time per install folder. The installer holds it from before it asks a
// running copy to quit until it has started the installed copy, an update while it replaces the
// program file and hands over, and a start's clean-up while it removes a leftover "<program>.new".
// An open-file-description lock on "install.lock" in the folder: the kernel drops it with the
// process, so a killed installation never holds up the next.
class InstallLock {
public:
    // Takes the lock of an existing folder. Held elsewhere: "Another installation of Galvony is
    // running. Wait for it to finish and try again."
    static Result<InstallLock> take(const std::filesystem::path& folder);

private:
    explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

// Puts the contents in place of the target so that the target never goes missing: written to
// "<target>.new" (0755, synced), the current target hard-linked to "<target>.old", then the new
// file renamed over the target. The ".old" file stays for the next start to remove; a note of an
// earlier update that was undone goes, since it speaks of a program file no longer there. Only
// with the lock of the target's folder held: another writer of "<target>.new" would unlink it, or
// see it renamed into place half written.
Result<void> put_new_version(const InstallLock& held, const std::filesystem::path& target, std::string_view contents);

// The uninstall record "$XDG_DATA_HOME/Programs/Galvony.uninstall": nine "Name=value" lines,
// replaced whole.
std::optional<std::filesystem::path> uninstall_entry_path(const SetupEnvironment& env);
Result<void> write_uninstall_entry(const std::filesystem::path& program, const SetupEnvironment& env);
// The record's text for a program file of `size_bytes` (none: its size cannot be read).
std::string uninstall_entry_text(const std::filesystem::path& program, std::optional<std::uint64_t> size_bytes);

// The autostart entry: written with Exec="<installed program>" --tray, or removed. A link to an entry
// counts as the entry: it is written through, and turning off removes the link itself.
std::optional<std::filesystem::path> autostart_entry_path(const SetupEnvironment& env);
Result<void> set_autostart(bool on, const SetupEnvironment& env);
bool autostart_exists(const SetupEnvironment& env);

// The launcher's menu entry, with the icon file it points at in the install folder.
std::optional<std::filesystem::path> launcher_entry_path(const SetupEnvironment& env);
Result<void> write_launcher_entry(const std::filesystem::path& program, const SetupEnvironment& env);

// One argument of an Exec line, quoted for a desktop entry (and escaped as its string value).
std::string desktop_exec_argument(std::string_view argument);
// Any string value of a desktop entry, escaped.
std::string desktop_entry_escape(std::string_view value);

// The installer: copies the running program into the install folder, writes the launcher entry,
// the uninstall record and the autostart choice, and starts the installed copy. Answers the started
// process's id.
Result<pid_t> install_run(bool start_at_login, const SetupEnvironment& env);

}  // namespace galvony
