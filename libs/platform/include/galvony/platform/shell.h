#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "galvony/platform/error.h"

namespace galvony {

// What the desktop actions talk to. Tests point them at their own opener and bus name.
struct ShellOptions {
    std::string opener = "xdg-open";
    std::string file_manager_service = "org.freedesktop.FileManager1";
    int file_manager_timeout_ms = 5000;
};

// Opens a folder, file or URL in the user's preferred application without waiting for it.
// A target starting with '-' is refused: the opener would read it as an option.
Result<pid_t> open_with_default_app(const std::string& target, const ShellOptions& options = {});

enum class RevealRoute {
    FileManager,  // the file manager shows the folder with the file selected
    Folder,       // no file manager answered: the folder was opened instead
    Nothing,      // neither worked
};

// Asks the file manager over D-Bus to show the file selected, else opens its folder. Blocks for up
// to the time-out, so callers on the UI thread use reveal_file_in_background.
RevealRoute reveal_file(const std::filesystem::path& file, const ShellOptions& options = {});

// reveal_file on a thread of its own; reports nothing.
void reveal_file_in_background(const std::filesystem::path& file, const ShellOptions& options = {});

}  // namespace galvony
