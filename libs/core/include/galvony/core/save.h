#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "galvony/core/aac.h"
#include "galvony/core/duration.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/platform/error.h"

namespace galvony::core {

struct SavedClip {
    std::uint64_t saved_at = 0;  // wall clock in FILETIME ticks: 100 ns since 1601-01-01 UTC
    Duration duration{};
};

// What a save needs from a running recorder. The Recorder builds one from itself; tests build one around
// a store they fill by hand.
struct ClipSource {
    std::shared_ptr<RecorderShared> shared;
    std::function<Duration()> clock_now;  // the recorder clock
    std::function<bool()> running;        // false once the video thread has ended
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;  // never 0
    AacCodecFactory aac = open_native_aac;
    unsigned encode_threads = 0;  // 0: one for each CPU the process may run on
    // How long the save waits for every live track to hold its sound up to where the clip ends: a live track gets
    // it a little after the moment the save was asked for, as the sound thread takes what came every 50 ms at most
    // and a mix hands out its members' sound 60 ms behind the clock, and a busy machine holds either up now and
    // then. A track still short of it then is silent at the clip's end; the store takes its sound once it comes.
    Duration sound_wait = std::chrono::seconds(1);
};

// Writes the last seconds of the store as a clip at `path`, replacing a file of that name. The clip is
// written under a hidden name beside it and renamed into place only when complete and synced, so a failed
// or killed save leaves nothing where the library looks.
Result<SavedClip> recorder_save_clip(const ClipSource& source, const std::filesystem::path& path);

// The hidden name a clip is written under before it is renamed to `path`.
std::filesystem::path clip_temporary_path(const std::filesystem::path& path);

// The wall clock as FILETIME ticks.
std::uint64_t filetime_now();

class Recorder;
// The handle's entry: a ClipSource from the handle's shared block, clock, video-thread liveness, frame size
// and rate. The caller's reference keeps the recorder alive during the save.
Result<SavedClip> recorder_save_clip(const Recorder& recorder, const std::filesystem::path& path);

}  // namespace galvony::core
