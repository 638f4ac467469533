#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "galvony/core/capture.h"
#include "galvony/core/clock.h"
#include "galvony/core/convert.h"
#include "galvony/core/duration.h"
#include "galvony/core/encoder.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/platform/error.h"

namespace galvony::core {

struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const OutputSize&) const = default;
};

// Scaled down to the wanted height when the capture is taller (never up), both sides made even, at least 2.
OutputSize output_size(CaptureSize capture, std::optional<std::uint32_t> output_height);

// The reference bitrate is for 2560 x 1440 at 60 frames per second; it scales with the pixel rate and is
// kept within 4 and 80 Mbit/s.
std::uint32_t video_bitrate(std::uint32_t reference, OutputSize size, std::uint32_t fps);

// The frame grid: slot k starts floor(k × 1 s / fps) after the recorder started.
std::uint64_t grid_index(Duration since_start, std::uint32_t fps);  // the nearest slot, halves up
Duration grid_time(std::uint64_t index, std::uint32_t fps);
Duration slot_middle(std::uint64_t index, std::uint32_t fps);  // between slot index and the next one

// What the video thread counts, for tools that watch the engine from outside.
struct VideoStats {
    std::atomic<std::uint64_t> captured{0};   // frames the capture handed over
    std::atomic<std::uint64_t> submitted{0};  // frames the encoder took, repeats included
    std::atomic<std::uint64_t> repeated{0};   // submissions of a frame that was already submitted
};

struct SubmitOutcome {
    enum class Kind { Submitted, NotTaken, NoFrame };
    Kind kind = Kind::NoFrame;
    std::uint64_t generation = 0;
    std::uint64_t index = 0;
};

// Stamps the newest frame of the slot on the grid and gives it to the encoder, all under the slot's mutex
// so the capture cannot reuse its buffer meanwhile. A frame seen before is stamped with the current time.
Result<SubmitOutcome> submit_captured_frame(Capture& capture, std::uint64_t last_generation, const RecorderClock& clock,
                                            std::optional<std::uint64_t> last_index, std::uint32_t fps,
                                            H264Encoder& encoder, VideoConverter& converter);

struct VideoLoopParts {
    Capture* capture = nullptr;
    VideoConverter* converter = nullptr;
    H264Encoder* encoder = nullptr;
    RecorderClock clock;
    std::uint32_t fps = 0;
    bool window_target = false;
};

// Paces frames until the stop flag is set or the capture halts (its error is the result): new frames land on the grid
// no closer than half a slot apart, and an unchanged picture is sent again after a second, or sooner when a keyframe is
// due.
Result<void> run_video_loop(const VideoLoopParts& parts, RecorderShared& shared, const ItemClosedFlag& item_closed,
                            VideoStats* stats);

}  // namespace galvony::core
