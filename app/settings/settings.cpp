/*
 * Turns the settings record into JSON text and back, and keeps that text in one file under the
 * config folder. Loading reads the file with a size limit and parses it, and a failure at either
 * step ends in a default-built Settings, so the caller gets a usable record in each case. Saving
 * makes the folder, holds the overlay to its limits, writes the text and hands a failure back as
 * an error. The json_read and json_write overloads and the two field tables tell the generic JSON
 * code how to treat this record. settings_from_ui builds the same record from the window's values.
 */
#include "settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "galvony/platform/file_write.h"
#include "galvony/platform/json.h"
#include "galvony/platform/known_folders.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"

namespace galvony {

// "capture" is the one enumeration of the file.
constexpr std::array<std::string_view, 2> capture_names{"desktop", "game"};

// The position of the matched name becomes the enumerator's value, so capture_names must stay in
// the order of CaptureMode: "game" is found at 1, which is CaptureMode::game.
static bool json_read(JsonReader& reader, CaptureMode& out) {
    std::size_t index = 0;
    if (!reader.read_enum(capture_names, index)) {
        return false;
    }
    out = static_cast<CaptureMode>(index);
    return true;
}

// Indexes the table unchecked, so mode has to be one of the declared enumerators.
static void json_write(JsonWriter& writer, CaptureMode mode) {
    writer.string(capture_names[static_cast<std::size_t>(mode)]);
}

// The hotkey is stored as its display text; a text naming no key falls back to F8 quietly.
static bool json_read(JsonReader& reader, Hotkey& out) {
    std::string text;
    // Only a value that is not a string fails the read, and it takes the whole file with it:
    // {"hotkey": 5} ends in the defaults.
    if (!reader.read_string(text)) {
        return false;
    }
    out = hotkey_parse(text);
    return true;
}

static void json_write(JsonWriter& writer, const Hotkey& hotkey) { writer.string(key_name(hotkey)); }

// A key absent from the file leaves its member at the default: {"x":1} gives x 1, y 0.5, scale 1.
// Values are taken as read; the limits are applied elsewhere.
template <>
struct JsonRecord<Placement> {
    static constexpr std::string_view name = "Placement";
    static constexpr auto fields =
        std::make_tuple(json_defaulted("x", &Placement::x), json_defaulted("y", &Placement::y),
                        json_defaulted("scale", &Placement::scale));
};

// The order here is the order of the written keys and also that of the array form, where
// ["game",true] sets capture and pause_when_not_gaming. After a key is renamed, the old name in
// existing files is an unknown key, so its value is skipped and is gone after the next save.
template <>
struct JsonRecord<Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = std::make_tuple(
        json_defaulted("capture", &Settings::capture),
        json_defaulted("pause_when_not_gaming", &Settings::pause_when_not_gaming),
        json_defaulted("hotkey", &Settings::hotkey), json_defaulted("resolution", &Settings::resolution),
        json_defaulted("fps", &Settings::fps), json_defaulted("clip_seconds", &Settings::clip_seconds),
        json_defaulted("discord_clips", &Settings::discord_clips), json_defaulted("overlay", &Settings::overlay),
        json_defaulted("medal_auto_upload", &Settings::medal_auto_upload),
        json_defaulted("check_updates", &Settings::check_updates), json_defaulted("clip_sound", &Settings::clip_sound));
};

namespace {

void print_ignoring(const std::filesystem::path& path, const ErrorReport& error) {
    // One write, so the line never interleaves with another thread's output.
    const std::string line = "galvony: ignoring " + shown_path(path) + ": " + error.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// NaN compares false with both bounds and would not be clamped, so it is caught first. An infinity
// also takes the fallback, not the nearer bound: a scale of +inf becomes 1, not 2.
float limited(float value, float low, float high, float fallback) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

}  // namespace

// The fallback for y is 0, not the 0.5 of a default Placement: {NaN, NaN, 5} becomes {0, 0, 2}.
Placement placement_limited(const Placement& placement) {
    return Placement{limited(placement.x, 0.0f, 1.0f, 0.0f), limited(placement.y, 0.0f, 1.0f, 0.0f),
                     limited(placement.scale, 0.5f, 2.0f, 1.0f)};
}

std::optional<std::filesystem::path> settings_path() {
    auto folder = config_folder();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "Galvony" / "settings.json";
}

std::string settings_to_text(const Settings& settings) { return json_to_text(settings, JsonStyle::pretty); }

Result<Settings> settings_from_text(std::string_view text) { return json_from_text<Settings>(text); }

Settings load_settings_from(const std::filesystem::path& path) {
    // A FIFO or device put in the file's place must not hang the start.
    const auto content = read_regular_file(path, k_settings_max_bytes);
    if (!content) {
        // Only a file too large to be ours is worth a word; missing and unreadable are the defaults.
        if (content.error() == file_too_large_error()) print_ignoring(path, content.error());
        return Settings{};
    }
    auto settings = settings_from_text(*content);
    if (!settings) {
        // One bad value costs the whole record, since nothing partly read is kept. The file itself
        // is not touched here.
        print_ignoring(path, settings.error());
        return Settings{};
    }
    return std::move(settings).value();
}

Settings load_settings() {
    const auto path = settings_path();
    return path ? load_settings_from(*path) : Settings{};
}

Result<void> save_settings_to(const std::filesystem::path& path, const Settings& settings) {
    std::error_code error;
    // A folder that already exists is no error, so each save can make this call.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return ErrorReport::from_errno(error.value())
            .context("cannot create the settings folder " + shown_path(path.parent_path()));
    }

    // A float that is not finite would be written as null and make the next start reject the
    // whole file, so the overlay's values are held to the limits the overlay itself uses.
    Settings sane = settings;
    // Only the copy is limited: after saving a scale of 5 the file holds 2 and the caller's record
    // still 5.
    sane.overlay = placement_limited(settings.overlay);
    const std::string text = settings_to_text(sane);

    return replace_file_contents(path, text);
}

Result<void> save_settings(const Settings& settings) {
    const auto path = settings_path();
    if (!path) {
        return ErrorReport("no AppData folder");
    }
    return save_settings_to(*path, settings);
}

Settings settings_from_ui(const SettingsUiValues& ui) {
    // The window's indexes address these tables by position, so moving or inserting an entry
    // changes what an index means.
    constexpr std::array<std::uint32_t, 4> resolutions{0, 1440, 1080, 720};
    constexpr std::array<std::uint32_t, 3> frame_rates{30, 60, 120};
    constexpr std::array<std::uint32_t, 5> clip_lengths{15, 30, 60, 120, 300};
    auto pick = [](const auto& choices, int index, std::uint32_t fallback) {
        // Both ends are tested before the lookup: -1 and 4 give the fallback for the four
        // resolutions, 3 gives 720.
        return index >= 0 && static_cast<std::size_t>(index) < choices.size() ? choices[static_cast<std::size_t>(index)]
                                                                              : fallback;
    };

    Settings settings;
    settings.capture = ui.capture_game ? CaptureMode::game : CaptureMode::desktop;
    settings.pause_when_not_gaming = ui.pause_when_not_gaming;
    settings.hotkey = ui.configured_hotkey.value_or(Hotkey{});
    settings.resolution = pick(resolutions, ui.resolution_index, 0);
    settings.fps = pick(frame_rates, ui.fps_index, 60);
    settings.clip_seconds = pick(clip_lengths, ui.clip_length_index, 30);
    settings.discord_clips = ui.discord_add_clips;
    settings.overlay = placement_limited(ui.overlay);
    settings.medal_auto_upload = ui.medal_auto_upload;
    settings.check_updates = ui.check_on_launch;
    settings.clip_sound = ui.clip_sound;
    return settings;
}

}  // namespace galvony
