#pragma once

// Reading a flash and a beep back out of a clip: where each lands in the file decides whether picture
// and sound were placed together. The engine's tests and the soak both measure with this.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace galvony::bench {

// Presentation times and mean brightness (0 to 255) of every video frame of a clip.
std::vector<std::pair<double, double>> frame_brightness(const std::filesystem::path& clip);

// One sound track of a clip decoded to mono 48 kHz, from the file's first sample on.
std::vector<std::int16_t> decode_track(const std::filesystem::path& clip, int track);

struct FlashAndBeep {
    std::size_t frames = 0;         // frames from `from_s` on
    std::optional<double> flash_s;  // the first white frame's time
    bool flash_first = false;       // the picture was already white at `from_s`: no onset to see
    std::optional<double> beep_s;   // the first loud sample's time on the track
};

// The first white frame and the first loud sound on `track`, both at or after `from_s` in the file.
// Times are as the file holds them (the sound's encoder priming comes first), so beep - flash is
// the offset a player shows.
FlashAndBeep find_flash_and_beep(const std::filesystem::path& clip, int track, double from_s = 0);

}  // namespace galvony::bench
