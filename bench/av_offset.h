#pragma once

// Where a flash and a beep land in a long-running clip: the soak measures the picture-to-sound offset
// of every clip it saves with the engine sync test's own readings.
#include <filesystem>
#include <optional>

namespace galvony::bench {

struct FlashAndBeep {
    std::optional<double> flash_s;  // the first frame at or after `from_s` that turns white after a dark one
    std::optional<double> beep_s;   // the first loud burst on the track at or after `from_s`
};

// Times as a player presents the file, so beep - flash is the offset a viewer sees.
FlashAndBeep find_flash_and_beep(const std::filesystem::path& clip, int track, double from_s = 0);

}  // namespace galvony::bench
