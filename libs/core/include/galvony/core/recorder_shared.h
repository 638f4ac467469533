#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "galvony/core/duration.h"
#include "galvony/core/guarded.h"
#include "galvony/core/replay.h"

namespace galvony::core {

class FrameSlot;  // the capture's hand-over of the newest frame

// The engine's shared block, one per started recorder, held by the Recorder and its two threads.
// The replay and codec mutexes are never held together: the encoder output replaces the parameter sets,
// lets go, then appends; a save snapshots, lets go, then copies the parameter sets.
struct RecorderShared {
    explicit RecorderShared(Duration replay_length) { replay.lock()->replay_length = replay_length; }

    // replay: the video ring, the three sound tracks and the replay length.
    Guarded<ReplayStore> replay;
    // codec: the newest SPS and PPS, absent until a keyframe carried both.
    Guarded<std::optional<CodecConfig>> codec;
    // frame_slot: the capture's slot once the video thread made it; recorder_stop wakes it under this mutex.
    Guarded<std::shared_ptr<FrameSlot>> frame_slot;
    // Set once by recorder_stop, read by both threads.
    std::atomic<bool> stop{false};
};

}  // namespace galvony::core
