#pragma once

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
    // A range ended by itself at `position`.
    virtual void playback_stopped(Duration position) = 0;
    virtual void waveforms_ready(const std::vector<PcmTrack>& tracks, Duration duration) = 0;
    // The full text of what failed.
    virtual void failed(const std::string& message) = 0;
};

}  // namespace galvony::editor
