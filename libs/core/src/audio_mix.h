#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "galvony/core/duration.h"

namespace galvony::core {

// Keeps one member stream of a mix on a steady position: timestamps jitter by a few milliseconds, so a
// packet close to where the member stands follows on directly, and only a real jump moves it.
class MemberPlacement {
public:
    // The absolute position of a packet's first frame; nothing when it cannot be placed yet.
    std::optional<std::int64_t> place(std::optional<Duration> time, std::uint64_t frames);

private:
    std::optional<std::int64_t> next_;
};

// Carries one stream's frames onto its track while the track follows the stream's stamps. A stamp a little
// off the track (a stream clock that settled, a sink whose sample clock runs a little fast) is followed by
// playing the sound a little faster or slower, one frame in a hundred, never by a jump; the rate runs on
// from packet to packet and the correction ends on a whole frame, so the frames pass through unchanged
// again once the track is back on its stamps.
class StampFollower {
public:
    // Stamps this close to the track count as on it: they round to a frame or so.
    static constexpr std::int64_t k_dead_frames = 24;

    // Appends the packet's frames (stereo 16-bit; empty for silence of `frames`) to `out` and returns
    // how many it appended: as many as came, give or take a frame in a hundred while `offset` (where the
    // packet's stamp lies after the track's end, in frames) says the track is off.
    std::uint64_t follow(std::span<const std::uint8_t> pcm, std::uint64_t frames, std::int64_t offset,
                         std::vector<std::uint8_t>& out);
    // True while frames pass through unchanged: nothing is being corrected.
    bool exact() const { return step_ == k_unit && next_ == 0; }
    // The track jumped (silence put in, sound dropped): what came before does not run on into what follows.
    void restart();

private:
    static constexpr std::int64_t k_unit = 100;  // positions are counted in hundredths of a frame

    std::int64_t step_ = k_unit;  // how far the input moves for each frame put out
    std::int64_t next_ = 0;       // where the next frame put out lies, from the next packet's first frame
    std::int64_t owed_ = 0;       // hundredths of a frame still to make up, of the correction under way
    std::int16_t last_[2] = {};   // the frame before the next packet's first
};

// Sums member streams that cover the same time into one stream, by position. Frames behind what was
// already handed out come too late and are dropped; so are frames more than a second ahead.
class StreamMix {
public:
    explicit StreamMix(std::uint64_t start) : start_(start) {}

    void add(std::int64_t position, std::span<const std::uint8_t> pcm);

    struct Taken {
        std::uint64_t start = 0;
        std::uint64_t frames = 0;
        std::span<const std::uint8_t> pcm;  // empty when nothing was added in the range: silence
    };
    // Hands out everything before `horizon` (nothing when it is not past the start); the bytes stay
    // valid until the next call.
    Taken take(std::uint64_t horizon);

    std::uint64_t start() const { return start_; }

private:
    std::uint64_t start_;
    std::vector<std::int32_t> sums_;  // interleaved left and right from start_
    std::uint64_t written_end_ = 0;   // absolute end of the frames any member added
    std::vector<std::uint8_t> out_;
};

}  // namespace galvony::core
