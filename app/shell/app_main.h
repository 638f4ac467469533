#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace galvony {

// The command line's switches. Each is an argument exactly equal to its name (case matters, no
// attached value); everything else is ignored.
struct StartSwitches {
    bool uninstall = false;              // "--uninstall": confirm, uninstall, nothing else starts
    bool tray = false;                   // "--tray": start without showing the window
    std::optional<std::uint32_t> after;  // "--after <pid>": wait up to 30 s for that process first

    bool operator==(const StartSwitches&) const = default;
};

// Reads the whole argument list, the program path included. Only the first "--after" counts, and
// only with a valid process id right after it.
StartSwitches parse_start_switches(const std::vector<std::string>& args);

// The settings page's choices for the saved values; unknown values pick native, 60 fps and 30 s.
int resolution_index_of(std::uint32_t resolution);
int fps_index_of(std::uint32_t fps);
int clip_length_index_of(std::uint32_t clip_seconds);

// The program: start-up, the event loop, shutdown. Answers exit code 0, or 1 after a failure to
// start, which is shown in a message box (on standard error without a display). Started as an
// update's watcher, it is that and nothing else.
int app_main(int argc, char** argv);

}  // namespace galvony
