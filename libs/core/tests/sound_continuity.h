#pragma once

// A steady tone played into the output and into the microphone by real players, recorded for a while by
// the sound thread and, at the same time, by parec from the same sources; breaks in the tone counted in
// both. What parec hears is what the server delivered: our tracks should have no more breaks than it.
// The continuity test and the sound-breaks bench both run it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace galvony::core::testing {

class DevicePace;

enum class SteadyPlayer {
    Paplay,      // paplay of a WAV file, with the server's default buffering
    Game5ms,     // the tone player as a game's mixer at 5 ms
    Pacat200ms,  // pacat --latency-msec=200
    Buffered,    // the tone player with the server's default buffering
};

const char* steady_player_name(SteadyPlayer player);

// What the machine does while both record.
enum class ContinuityLoad {
    Quiet,
    BusyCores,     // one busy loop per core, as a game keeps the machine
    ServerStalls,  // the sound server stopped for 250 ms now and then, as a busy machine starves it
    ServerHeldUp,  // the server's main thread stopped for 1.2 s now and then: what it kept comes late at once
    TwoBusyCores,  // our process on two cores, each also running two busy loops
};

const char* continuity_load_name(ContinuityLoad load);

struct TrackBreaks {
    std::string track;  // "game" or "mic"
    SteadyPlayer player = SteadyPlayer::Paplay;
    std::size_t ours = 0;
    std::size_t parec = 0;
    std::size_t beyond = 0;   // how many more than parec's, for the same length of sound
    double ours_seconds = 0;  // how much of each recording held the tone
    double parec_seconds = 0;
    // Runs of digital silence of 20 ms or more inside the tone, and the longest of them, in milliseconds.
    std::size_t ours_holes = 0;
    std::size_t parec_holes = 0;
    double ours_longest_hole_ms = 0;
    double parec_longest_hole_ms = 0;
    // How much of each recording held the tone, its silences left out; and how much of it parec holds for the time
    // ours recorded, laid by when the server captured it, however late parec wrote it.
    double ours_sound_seconds = 0;
    double parec_sound_seconds = 0;
    double delivered_seconds = 0;
    // How far parec's writing ran behind what the server captured at worst: how much the machine starved it.
    double parec_behind_ms = 0;
};

struct ContinuityRun {
    std::string error;  // empty when the players started
    std::vector<TrackBreaks> tracks;
};

// Needs the test world's PulseAudio (galvony_out, galvony_mic_in and the default source galvony_mic);
// `tone_player` is galvony-tone-player, `dir` receives the tone files and parec's recordings.
ContinuityRun run_continuity(const std::filesystem::path& tone_player, const std::filesystem::path& dir,
                             SteadyPlayer game, SteadyPlayer mic, std::chrono::milliseconds length,
                             ContinuityLoad load);

// Ours against another recording of the same sound, 0.1 s at a time from `from`: how far the lag moved from
// one matched stretch to the next (per stretch), and the largest move. The first lag is looked for within
// [low, high] frames; stretches mostly silent are passed over.
struct LagSteps {
    std::vector<double> steps_ms;
    double largest_step_ms = 0;
    std::size_t stretches = 0;  // from `from` on
    std::size_t sounding = 0;   // how many of them held sound
    std::size_t matched = 0;
    // Each stretch matched, where it begins and at what lag.
    std::vector<std::pair<std::size_t, std::int64_t>> lags;
    // The first and last lag found, and the stretches they were found at.
    std::int64_t first_lag = 0;
    std::size_t first_at = 0;
    std::int64_t last_lag = 0;
    std::size_t last_at = 0;
};
// Each stretch after the first is looked for within `search` frames either way of the lag before.
LagSteps follow_lag(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& theirs, std::size_t from,
                    std::int64_t low, std::int64_t high, std::int64_t search = 2400);

// Pink noise on the output and on the microphone from players with the server's default buffering, while
// another program (parec) has been recording the microphone for a while: a voice-chat app, as is usual
// while gaming. The sound thread starts shortly before the sinks' next render, the output's a little after
// the microphone's.
struct MicStart {
    std::string error;               // empty when the players started and the tracks held sound
    double output_after_mic_ms = 0;  // how long after the microphone's sink the output's renders
    double game_head_s = 0;          // where each track's first sound lies, from the recorder's start
    double mic_head_s = 0;
    LagSteps lag;  // the mic track against the other program's recording
};
MicStart run_mic_start(const std::filesystem::path& dir, std::chrono::milliseconds length);

// A microphone with a clock of its own that runs at `pace` against the machine's, as a USB headset's crystal runs a
// little fast or slow: a pipe source on a private server, fed pink noise at that rate. The sound thread records it
// while parec does too; with `busy`, one busy loop on every core meanwhile.
struct DriftRun {
    std::string error;
    std::size_t head = 0;  // the track's first sound
    LagSteps lag;          // the track against parec's recording
    // Where the device began, as a position of the track: its sound at position p was captured `p - began` frames
    // into its pace.
    std::int64_t began = 0;
};
DriftRun run_drift(const std::filesystem::path& dir, const DevicePace& pace, std::chrono::milliseconds length,
                   bool busy = false);

// Every player on every track once: the game and mic players of each run.
std::vector<std::pair<SteadyPlayer, SteadyPlayer>> continuity_rotation();

}  // namespace galvony::core::testing
