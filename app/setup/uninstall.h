#pragma once

#include <filesystem>
#include <string_view>

#include "galvony/platform/error.h"
#include "setup.h"

namespace galvony {

// A setup copy is a program file whose name without its extension contains "setup" in any letter
// case; its folder does not count.
bool is_setup_file_name(const std::filesystem::path& program_file);
bool is_setup_copy(const SetupEnvironment& env);

// Removes what the installer made: the autostart entry, the uninstall record, the launcher entry
// and the install folder. The user's clips and settings stay. A running copy is asked to quit
// first; the removal goes on whether or not it did.
Result<void> uninstall(const SetupEnvironment& env);

// Removes the install folder and everything in it without following a symbolic link anywhere.
// Only the folder that install_folder names is touched, and only when it is a real folder of ours.
// A folder that is not there is already removed.
Result<void> remove_install_folder(const SetupEnvironment& env);

// Once the installed copy is up: removes the side files an installation or update left and writes
// the uninstall record again for the program file that now runs. The old program's removal is what
// tells an update's watcher that the new copy is up (update_watch.h). A note of an undone update
// goes too: this start read it for its update page before it was up, and it is no news to a later
// one. Never fails.
void post_update_cleanup(const SetupEnvironment& env);

}  // namespace galvony
