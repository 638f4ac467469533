#pragma once

// A flash and a beep made at the same instant by sound players of several kinds, recorded by the whole
// engine on a private X display and the test world's PulseAudio, and read back from the saved clip as a
// player presents it. The sync test and the sync bench both run it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace galvony::core::testing {

struct SyncCase {
    std::string player;  // "game 5 ms", "game 50 ms", "once"
    bool started_before = false;
    double hz = 0;
    bool found = false;    // a flash, and a beep of this case's tone near where it was heard
    double offset_ms = 0;  // beep minus flash, in the clip as ffmpeg decodes it
    double flash_ms = 0;   // flash minus the instant: how late the picture was captured
    // When the painter asked for the flash and when the X server had drawn it, after the instant: a starved
    // painter or server shows it late, and the clip should show it then.
    double draw_asked_ms = 0;
    double drawn_ms = 0;
    double beep_ms = 0;  // beep minus the instant: how late the sound was heard and recorded
    // When the player's own stream timing says the beep was heard, after the instant: the player's queue
    // and its output's latency, or the stream it had to open first. What the clip should show.
    std::optional<double> heard_ms;
    // When the X server drew the flash by its own clock, after the instant.
    std::optional<double> drawn_by_server_ms;
    // How far the clip puts the beep from where it belongs: offset_ms - heard_ms.
    double error_ms() const { return offset_ms - heard_ms.value_or(0); }
    // The same against when the flash was really drawn, so that a painter or server starved by the machine
    // does not count: the beep's distance from its flash in the clip less their distance when they were
    // drawn and heard. A flash can only be captured late, which makes this more negative; a positive one is
    // the sound's own delay.
    std::optional<double> sync_error_ms() const {
        if (!heard_ms || !drawn_by_server_ms) {
            return std::nullopt;
        }
        return offset_ms - (*heard_ms - *drawn_by_server_ms);
    }
};

struct SyncRun {
    std::string error;  // empty when the clip was recorded and saved
    std::vector<SyncCase> cases;
    std::vector<double> flashes;  // what the clip held, for messages
    std::vector<double> beeps;
};

// Needs DISPLAY on a private X server of at least 640 x 360 and the test world's PulseAudio (default sink
// galvony_out); `player` is galvony-tone-player, `dir` receives the clip. With `busy_per_core`, that many
// busy loops run on every core from before the recorder starts until the clip is saved. The recorder records
// `recorded_before` beyond the seconds the cases need before their first instant, as one that has run for
// minutes under a game's load.
SyncRun run_sync_cases(const std::filesystem::path& player, const std::filesystem::path& dir,
                       unsigned busy_per_core = 0, std::chrono::seconds recorded_before = {});

// Presentation times of the frames that turn white after a dark one.
std::vector<double> flash_times(const std::filesystem::path& clip);
// Start times of the loud bursts of one sound track (after at least 40 ms of quiet), as ffmpeg decodes it.
std::vector<double> beep_times(const std::filesystem::path& clip, int track);

}  // namespace galvony::core::testing
