#pragma once

// The recorder as a user runs it (galvony-record, a process of its own) records steady tones while parec
// records the same sounds; meanwhile the recorder is stopped now and then, as a debugger, a frozen session
// or a machine that starves it stops it. The sound server keeps what a late reader has not read, so the
// saved clip's tracks should hold no more breaks or silences than parec's recordings. The stall test and
// the sound-breaks bench both run it.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sound_continuity.h"

namespace galvony::core::testing {

// What stops for a while: the whole recorder (SIGSTOP), or its sound thread alone (ptrace).
enum class Stalled { Process, SoundThread };

struct Stall {
    Stalled what = Stalled::Process;
    std::chrono::milliseconds length{0};
};

const char* stalled_name(Stalled what);

struct RecorderRunOptions {
    // A voice-chat app plays too: the game and call tracks then come from applications' own streams, mixed.
    bool call_app = false;
    std::vector<Stall> stalls;  // one after another, a few seconds apart
    // How long to record at least; longer when the stalls need it.
    std::chrono::milliseconds length{0};
    unsigned busy_per_core = 0;  // busy loops on every core while it records
    // The recorder may not raise its threads' priority, as for most desktop users.
    bool unprivileged = true;
    std::vector<std::string> recorder_args{"--fps", "30", "--height", "360"};
};

struct RecorderRun {
    std::string error;                // empty when the players, parec and the recorder ran and the clip was saved
    std::vector<TrackBreaks> tracks;  // "game", "mic", and "call" with a voice-chat app
    double seconds = 0;               // how long the clip is
    // The nice level of each of the recorder's threads by name, read as it records.
    std::map<std::string, std::vector<int>> thread_levels;
};

// Needs the test world (X display, PulseAudio with galvony_out and galvony_mic). `tone_player` is
// galvony-tone-player, `recorder` galvony-record; `dir` receives the tones, parec's recordings and the clip.
RecorderRun run_recorder(const std::filesystem::path& tone_player, const std::filesystem::path& recorder,
                         const std::filesystem::path& dir, const RecorderRunOptions& options);

}  // namespace galvony::core::testing
