#pragma once

// A microphone that stops delivering for a while and runs on, its stream open all along: a pipe source on a
// private server, fed a steady tone in real time by a writer that pauses, as a USB or Bluetooth device that
// stops delivering does. The sound thread records it, and parec does too.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sound_continuity.h"
#include "sound_runs.h"

namespace galvony::core::testing {

// A clip saved while the microphone runs or pauses: `into` after pause `pause` began, or, with `before`, that
// long before it was due to begin.
struct PauseSave {
    std::size_t pause = 0;
    std::chrono::milliseconds into{0};
    bool before = false;
};

// A saved clip, read back.
struct PauseClip {
    PauseSave save;
    std::string error;          // empty when the clip was saved
    std::uint64_t pressed = 0;  // where the recorder's clock stood when the save was asked for, as a position
    std::uint64_t paused = 0;   // where its pause began, for a save in a pause
    std::uint64_t start = 0;    // the clip's first frame, as a position
    std::array<std::uint64_t, k_track_count> ends{};  // where the game, mic and call tracks stood just before
    std::vector<std::vector<std::int16_t>> tracks;    // mix, game, mic and call, decoded to mono
};

struct MicPauseRun {
    std::string error;                  // empty when the server, the writer and the recording ran
    std::vector<std::int16_t> track;    // the mic track, from the recorder's start
    std::vector<std::int16_t> numbers;  // with `numbered`, its right channel: the number of each frame it holds
    std::vector<std::uint64_t> starts;  // where each stretch of the tone began to be written, as positions
    std::vector<std::int16_t> parec;    // parec's recording of the same source
    // How far the track stood behind the recorder's clock, sampled every tenth of a second: when, and by how
    // many frames.
    std::vector<std::pair<std::uint64_t, std::int64_t>> lags;
    std::vector<PauseClip> clips;  // as `saves` asked for
    // With saves, what the game and call tracks hold at the end, from the recorder's start.
    std::vector<std::int16_t> game;
    std::vector<std::int16_t> call;
    // With `numbered`, the mic track as it stood a second after the writer had paid back what each late pause owed.
    struct Peek {
        std::vector<std::int16_t> track;
        std::vector<std::int16_t> numbers;
    };
    std::vector<Peek> peeks;
};

// Stretches of the tone with the pauses between them (each pause's `after` counts the tone before it). With
// `held_up`, the server's main thread is held for 1.2 s every 3 s meanwhile, while its source captures on. With
// `saves`, a game plays a tone of its own on the server's output, and so does a voice-chat app; the recorder
// captures them too, a picture is recorded a frame every 33 ms, and a clip is saved at each moment given. With
// `numbered`, the writer numbers its frames on the right (numbered_tone_pcm).
MicPauseRun run_mic_pauses(const std::filesystem::path& dir, std::chrono::milliseconds tone,
                           const std::vector<WriterPause>& pauses, bool held_up,
                           const std::vector<PauseSave>& saves = {}, bool numbered = false);

}  // namespace galvony::core::testing
