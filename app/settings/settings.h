#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "galvony/platform/error.h"
#include "hotkey.h"

namespace galvony {

enum class CaptureMode : std::uint8_t { desktop = 0, game = 1 };

// Where the who's-talking overlay sits in the video, as fractions of the frame, and its size.
struct Placement {
    float x = 0.0f;
    float y = 0.5f;
    float scale = 1.0f;

    bool operator==(const Placement&) const = default;
};

// The user's settings, kept by value; the field order is the order of the keys in the file.
struct Settings {
    CaptureMode capture = CaptureMode::desktop;
    bool pause_when_not_gaming = false;
    Hotkey hotkey;
    std::uint32_t resolution = 0;  // output height; 0 = the monitor's own
    std::uint32_t fps = 60;
    std::uint32_t clip_seconds = 30;
    bool discord_clips = true;
    Placement overlay;
    bool medal_auto_upload = false;
    bool check_updates = true;
    bool clip_sound = true;

    bool operator==(const Settings&) const = default;
};

// The limits the overlay works within: x and y in 0..1, scale in 0.5..2; a value that is not a
// finite number becomes 0 (x, y) or 1 (scale).
Placement placement_limited(const Placement& placement);

// $XDG_CONFIG_HOME/Galvony/settings.json (else ~/.config/...); none when there is no home.
std::optional<std::filesystem::path> settings_path();

// A settings file is a few hundred bytes; one larger than this is refused unread.
inline constexpr std::uint64_t k_settings_max_bytes = 1024 * 1024;

// Never fails: a missing or unreadable file gives the defaults silently; a file that is not valid
// settings, or is over k_settings_max_bytes, gives the defaults and one line
// "galvony: ignoring <path>: <error>" on stderr.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& path);

// Replaces the file atomically (a temporary "settings.json.tmp" beside it, made afresh, synced,
// renamed over it). An error names the folder or the file that could not be made.
Result<void> save_settings(const Settings& settings);
Result<void> save_settings_to(const std::filesystem::path& path, const Settings& settings);

// The file's text: the pretty form, keys in field order, no final line break.
std::string settings_to_text(const Settings& settings);
Result<Settings> settings_from_text(std::string_view text);

// What the window shows, as settings_from_ui reads it.
struct SettingsUiValues {
    bool capture_game = false;
    bool pause_when_not_gaming = false;
    std::optional<Hotkey> configured_hotkey;  // none when the hotkey was never set up
    int resolution_index = 0;
    int fps_index = 1;
    int clip_length_index = 1;
    bool discord_add_clips = true;
    Placement overlay;
    bool medal_auto_upload = false;
    bool check_on_launch = true;
    bool clip_sound = true;
};

// Builds the settings record from the window's values; indexes outside the offered choices map to
// native resolution, 60 fps and 30 s.
Settings settings_from_ui(const SettingsUiValues& ui);

}  // namespace galvony
