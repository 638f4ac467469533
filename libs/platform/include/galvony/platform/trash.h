#pragma once

#include <filesystem>

#include "galvony/platform/error.h"
#include "galvony/platform/known_folders.h"

namespace galvony {

struct TrashFailure {
    int code = 0;  // errno of the step that failed
    ErrorReport report;
};

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
Result<std::filesystem::path> home_trash_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// Moves a file or folder into the freedesktop Trash and returns where it now lies. Files on the
// home trash's mount go to the home trash (a symlink in its place is followed to a folder of this user's;
// one that cannot be used fails only these files); others to the trash at the top of their own mount, since a
// rename cannot cross mounts (bind mounts of one file system included): "<top>/.Trash/<uid>" where
// "<top>/.Trash" is a sticky folder, else "<top>/.Trash-<uid>". The ".trashinfo" record is created first, exclusively,
// under a name no other item uses; only then is the file renamed into "files/". On any failure the file stays where it
// was and no record is left behind.
Expected<std::filesystem::path, TrashFailure> move_to_trash(const std::filesystem::path& file,
                                                            const XdgEnvironment& env = XdgEnvironment::from_process());

// "Path=" value of a ".trashinfo" record: bytes outside the URI's unreserved set and "/" as %XX.
std::string trash_percent_encode(std::string_view path);

}  // namespace galvony
