#pragma once

// A microphone that stops delivering for a while and runs on, its stream open all along: a pipe source on a
// private server, fed a steady tone in real time by a writer that pauses, as a USB or Bluetooth device that
// stops delivering does. The sound thread records it, and parec does too.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sound_continuity.h"
#include "sound_runs.h"

namespace galvony::core::testing {

struct MicPauseRun {
    std::string error;                  // empty when the server, the writer and the recording ran
    std::vector<std::int16_t> track;    // the mic track, from the recorder's start
    std::vector<std::uint64_t> starts;  // where each stretch of the tone began to be written, as positions
    std::vector<std::int16_t> parec;    // parec's recording of the same source
    // How far the track stood behind the recorder's clock, sampled every tenth of a second: when, and by how
    // many frames.
    std::vector<std::pair<std::uint64_t, std::int64_t>> lags;
};

// Stretches of the tone with the pauses between them (each pause's `after` counts the tone before it). With
// `held_up`, the server's main thread is held for 1.2 s every 3 s meanwhile, while its source captures on.
MicPauseRun run_mic_pauses(const std::filesystem::path& dir, std::chrono::milliseconds tone,
                           const std::vector<WriterPause>& pauses, bool held_up);

}  // namespace galvony::core::testing
