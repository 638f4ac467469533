#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace galvony::core {

// How far a mix may fall behind while it waits for a member's sound that is on its way: more than a stopped
// or starved thread takes to catch up.
inline constexpr std::int64_t k_mix_wait_frames = 48000 * 3;
// How far ahead of what it handed out a mix keeps sound: what the others sent while it waited, and a second
// more. Anything further is a wild stamp.
inline constexpr std::int64_t k_mix_reach_frames = k_mix_wait_frames + 48000;

// Sums member streams that cover the same time into one stream, by position. Frames behind what was
// already handed out come too late and are dropped; so are frames beyond its reach.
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
    // Before anything was taken: starts the mix where its first sound begins, if any was added.
    void start_at_first_sound();

private:
    std::uint64_t start_;
    std::vector<std::int32_t> sums_;            // interleaved left and right from start_
    std::uint64_t written_begin_ = UINT64_MAX;  // absolute start of the frames any member added
    std::uint64_t written_end_ = 0;             // absolute end of the frames any member added
    std::vector<std::uint8_t> out_;
};

}  // namespace galvony::core
