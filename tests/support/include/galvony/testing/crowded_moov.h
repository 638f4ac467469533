#pragma once

#include <cstdint>
#include <filesystem>

namespace galvony::testing {

// Writes a copy of the MP4 `clip` to `out` with `count` empty 8-byte "free" boxes at the start of its movie box,
// before its tracks: a clip every reader can still play, whose index costs a walk over that many boxes. False
// when the clip's movie box is missing or lies before its media data (the sample tables would then point
// `count` x 8 bytes short).
bool with_small_boxes_in_moov(const std::filesystem::path& clip, std::uint64_t count, const std::filesystem::path& out);

// Writes a copy of the MP4 `clip` to `out` with `count` empty 8-byte "free" boxes at its top level, just before its
// movie box: every walk over the file's top-level boxes passes them. False when the clip's movie box is missing or
// lies before its media data.
bool with_small_boxes_before_moov(const std::filesystem::path& clip, std::uint64_t count,
                                  const std::filesystem::path& out);

}  // namespace galvony::testing
