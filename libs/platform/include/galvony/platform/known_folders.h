#pragma once

#include <filesystem>
#include <string>

#include "galvony/platform/error.h"

namespace galvony {

// The variables the XDG folders are derived from. They belong to the desktop session, not to
// Galvony: tests build their own, the program reads the process's.
struct XdgEnvironment {
    std::string home;         // $HOME, else the password database's home of our uid
    std::string config_home;  // $XDG_CONFIG_HOME as set, possibly empty
    std::string data_home;    // $XDG_DATA_HOME
    std::string cache_home;   // $XDG_CACHE_HOME

    static XdgEnvironment from_process();
};

// The user's home; an error when it is unknown or not absolute.
Result<std::filesystem::path> home_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// XDG_VIDEOS_DIR of user-dirs.dirs, else ~/Videos. Not created.
Result<std::filesystem::path> videos_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// $XDG_CONFIG_HOME, else ~/.config: where settings roam with the user.
Result<std::filesystem::path> config_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// $XDG_DATA_HOME, else ~/.local/share: the machine-local application data.
Result<std::filesystem::path> data_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// The config folder's "autostart": entries started at login.
Result<std::filesystem::path> autostart_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// The data folder's "applications": the launcher's menu entries.
Result<std::filesystem::path> applications_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// $XDG_CACHE_HOME/Galvony (else ~/.cache/Galvony), created when missing and kept private (0700):
// temporary exports of the user's clips go there.
Result<std::filesystem::path> private_cache_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

}  // namespace galvony
