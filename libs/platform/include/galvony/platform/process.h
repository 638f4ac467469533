#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace galvony {

// What the program needs to know about another process, read from a proc tree ("/proc" outside tests).
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    // Base name of the executable file, else the kernel's short name.
    std::string image_name;
    // For a Wine/Proton process, the base name of its Windows-style argv[0] ("Game.exe"); empty otherwise.
    std::string windows_image_name;
};

inline const std::filesystem::path k_proc_root = "/proc";

// Every process that can be read, in ascending pid order (the order callers treat as snapshot order).
std::vector<ProcessInfo> process_snapshot(const std::filesystem::path& proc_root = k_proc_root);

std::optional<ProcessInfo> process_info(std::uint32_t pid, const std::filesystem::path& proc_root = k_proc_root);

// The parent from the stat line, read after the last ")" because the name itself may hold one.
std::optional<std::uint32_t> process_parent(std::uint32_t pid, const std::filesystem::path& proc_root = k_proc_root);

// The full path of the process's executable. A Wine/Proton process answers with its Windows-style
// argv[0] made into a Unix-style path, so Windows executable names and Steam library paths match.
std::optional<std::string> process_image_path(std::uint32_t pid, const std::filesystem::path& proc_root = k_proc_root);

// A process id as a command line gives it: a decimal unsigned 32-bit number, an optional "+", then
// digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The root and all its descendants, in snapshot order.
std::vector<std::uint32_t> process_tree(const std::vector<ProcessInfo>& snapshot, std::uint32_t root);

// True when the executable is one of Wine's loaders ("wine", "wine64", "wine-preloader", ...).
bool is_wine_loader(std::string_view exe_path);

// "Z:\home\me\Game.exe" -> "/home/me/Game.exe": backslashes become slashes and drive Z: (Wine's view of
// the Unix root) becomes "/". Other drives stay as written ("C:/Games/Game.exe").
std::string wine_path_to_unix(std::string_view windows_path);

}  // namespace galvony
