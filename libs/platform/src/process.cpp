/*
 * Describes running processes from the text files and links of a proc tree, whose root the callers
 * pass in. A snapshot lists the numeric folders and builds one record for each process that can
 * still be read; the process tree is then worked out from such a snapshot alone, without further
 * reads. Processes run through Wine get special care, because their exe link names the loader and
 * the program itself shows only in the command line.
 */
#include "galvony/platform/process.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "galvony/platform/read_file.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;

// The whole text must be digits that fit 32 bits, so "self", "12a", an empty text and "4294967296"
// all give none. The snapshot relies on this to pick out the process folders.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> read_link(const fs::path& path) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) {
        return std::nullopt;
    }
    std::string text = target.string();
    // The kernel marks an executable that was replaced or removed after the process started.
    constexpr std::string_view deleted = " (deleted)";
    // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so an updated program keeps its name while
    // the old process runs on.
    if (text.size() > deleted.size() && text.ends_with(deleted)) {
        text.resize(text.size() - deleted.size());
    }
    return text;
}

std::string base_name(std::string_view path) {
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    // The length test above keeps this start from falling before the beginning of the text.
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                          return lower(a) == lower(b);
                      });
}

// The kernel separates arguments with NUL bytes. Without one, find gives npos and the whole text
// is taken.
std::string first_argument(const std::string& cmdline) { return cmdline.substr(0, cmdline.find('\0')); }

struct Image {
    std::optional<std::string> exe;   // readlink of exe
    std::optional<std::string> wine;  // Unix-style form of a Wine process's argv[0]
};

Image read_image(const fs::path& dir) {
    Image image;
    image.exe = read_link(dir / "exe");
    auto cmdline = read_whole_file(dir / "cmdline");
    std::string argv0 = cmdline ? first_argument(*cmdline) : std::string();
    // Either sign is enough: a known loader behind exe, or a first argument ending in ".exe" in
    // any case. An unreadable command line leaves argv0 empty, and then no Wine path is set.
    bool wine = (image.exe && is_wine_loader(*image.exe)) || ends_with_ascii_nocase(argv0, ".exe");
    if (wine && !argv0.empty()) {
        image.wine = wine_path_to_unix(argv0);
    }
    return image;
}

}  // namespace

bool is_wine_loader(std::string_view exe_path) {
    static constexpr std::array<std::string_view, 4> loaders{"wine", "wine64", "wine-preloader", "wine64-preloader"};
    std::string name = base_name(exe_path);
    return std::find(loaders.begin(), loaders.end(), name) != loaders.end();
}

std::string wine_path_to_unix(std::string_view windows_path) {
    std::string path(windows_path);
    // Separators are turned first, so the drive test and base_name see only forward slashes.
    // "Z:\home\a.exe" ends as "/home/a.exe", while "C:\a.exe" keeps its drive and becomes
    // "C:/a.exe".
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
        std::string_view rest = std::string_view(path).substr(2);
        while (!rest.empty() && rest.front() == '/') {
            rest.remove_prefix(1);
        }
        path = "/" + std::string(rest);
    }
    return path;
}

std::optional<std::uint32_t> process_parent(std::uint32_t pid, const fs::path& proc_root) {
    auto stat = read_whole_file(proc_root / std::to_string(pid) / "stat");
    if (!stat) {
        return std::nullopt;
    }
    // The process name stands in parentheses and may itself hold spaces and parentheses, so only
    // the last ")" ends it. From "42 (a) b) S 7 42" the rest is " S 7 42", and the parent is 7.
    auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After ") " come the state letter and then the parent's pid.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    auto state_start = rest.find_first_not_of(' ');
    if (state_start == std::string_view::npos) {
        return std::nullopt;
    }
    rest = rest.substr(state_start);
    auto space = rest.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    rest = rest.substr(space + 1);
    return parse_pid(rest.substr(0, rest.find(' ')));
}

std::optional<std::string> process_image_path(std::uint32_t pid, const fs::path& proc_root) {
    Image image = read_image(proc_root / std::to_string(pid));
    // The Wine path goes first, since exe may name just the loader.
    if (image.wine) {
        return image.wine;
    }
    return image.exe;
}

std::optional<ProcessInfo> process_info(std::uint32_t pid, const fs::path& proc_root) {
    fs::path dir = proc_root / std::to_string(pid);
    // A readable parent is the one requirement; without it there is no record, while a missing
    // image only leaves names unset.
    auto parent = process_parent(pid, proc_root);
    if (!parent) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.pid = pid;
    info.parent = *parent;
    Image image = read_image(dir);
    if (image.exe) {
        info.image_name = base_name(*image.exe);
    } else if (auto comm = read_whole_file(dir / "comm")) {
        // The fallback when the exe link can't be read, as for kernel threads; the file's closing
        // newline is cut off.
        info.image_name = comm->substr(0, comm->find('\n'));
    }
    if (image.wine) {
        info.windows_image_name = base_name(*image.wine);
    }
    return info;
}

std::vector<ProcessInfo> process_snapshot(const fs::path& proc_root) {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    // The error code takes the place of exceptions: a root that can't be opened gives an empty
    // snapshot, and a failure midway keeps the pids found so far.
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto pid = parse_pid(it->path().filename().string())) {
            pids.push_back(*pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessInfo> snapshot;
    snapshot.reserve(pids.size());
    for (auto pid : pids) {
        // A process may end between the listing and the read; it is simply left out.
        if (auto info = process_info(pid, proc_root)) {
            snapshot.push_back(std::move(*info));
        }
    }
    return snapshot;
}

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    // Unlike parse_pid, this accepts one leading plus sign; "+" alone gives none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum can't overflow however long the text is.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> process_tree(const std::vector<ProcessInfo>& snapshot, std::uint32_t root) {
    std::vector<std::uint32_t> members{root};
    // Parents may have larger pids than their children once pids wrap, so repeat until nothing is added.
    std::vector<bool> taken(snapshot.size(), false);
    bool grew = true;
    while (grew) {
        grew = false;
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            const auto& process = snapshot[i];
            // Each entry joins at most once and the root never again, so the passes end even if
            // the parent links form a loop.
            if (taken[i] || process.pid == root) {
                continue;
            }
            // With root 3 and the entries 5 (parent 9) and 9 (parent 3), the first pass adds 9,
            // the second adds 5 and the third, adding nothing, ends the search.
            if (std::find(members.begin(), members.end(), process.parent) != members.end()) {
                members.push_back(process.pid);
                taken[i] = true;
                grew = true;
            }
        }
    }
    // The result follows the snapshot's order, not the order of discovery.
    std::vector<std::uint32_t> ordered;
    for (const auto& process : snapshot) {
        if (std::find(members.begin(), members.end(), process.pid) != members.end()) {
            ordered.push_back(process.pid);
        }
    }
    // A root absent from the snapshot goes in front, so the result always contains it.
    if (std::find(ordered.begin(), ordered.end(), root) == ordered.end()) {
        ordered.insert(ordered.begin(), root);
    }
    return ordered;
}

}  // namespace galvony
