#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "galvony/editor/audio.h"
#include "galvony/editor/media.h"

namespace galvony::editor {

// Where the player reports. Called from the preview and the audio-decode threads, so every
// implementation is safe to call from any thread.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // `frame` is valid only during the call.
    virtual void present_frame(Duration time, const FrameView& frame) = 0;
    // The range of the play the caller named `play` ended by itself at `position`. A pause or a seek ends a
    // play without a report, and the report of a range that ended just before may be on its way still: the
    // name tells which play it is of.
    virtual void playback_stopped(Duration position, std::uint64_t play) = 0;
    virtual void waveforms_ready(const std::vector<PcmTrack>& tracks, Duration duration) = 0;
    // The full text of what failed.
    virtual void failed(const std::string& message) = 0;
};

}  // namespace galvony::editor
