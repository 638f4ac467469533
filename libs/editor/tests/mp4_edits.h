#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace galvony::editor::testing {

// The media time of the first edit of each sound track in file order, read from the file's boxes; -1 for a
// sound track without an edit list.
std::vector<std::int64_t> sound_edit_starts(const std::filesystem::path& file);

// How long a file says it lasts, in its movie timescale: the movie header, and per track its header and the
// sum of its edits (-1 without an edit list).
struct TrackLength {
    bool sound = false;
    std::int64_t header = 0;
    std::int64_t edits = -1;
};
struct MovieLength {
    std::int64_t header = 0;
    std::vector<TrackLength> tracks;
};
MovieLength movie_length(const std::filesystem::path& file);

// Writes a copy of the clip to `out` with one entry of a track's sample size table set to `size`: 0 reads
// as an empty sample, a size no reader takes cuts the table short there. False when the track holds no
// table of one size per sample that long.
bool with_sample_size(const std::filesystem::path& clip, int track, std::uint64_t sample, std::uint32_t size,
                      const std::filesystem::path& out);

// Writes a copy of the clip to `out` whose lengths are damaged: with `movie_seconds` > 0 the movie header
// says the clip lasts that long; with `sound_step` > 0 the first sound track's packets are stamped that many
// seconds apart, its headers and edit agreeing. False when the clip lacks a box to change.
bool with_damaged_lengths(const std::filesystem::path& clip, double movie_seconds, double sound_step,
                          const std::filesystem::path& out);

// Writes a copy of the clip to `out` whose first sound track's last packet is stamped `seconds` later than it
// lies, the track's header and edit running up to it, and whose movie header says the clip lasts
// `movie_seconds`: one packet of a writer whose clock glitched, in a file whose header was damaged too. False
// when the clip lacks a box to change.
bool with_late_last_sound_packet(const std::filesystem::path& clip, double seconds, double movie_seconds,
                                 const std::filesystem::path& out);

// Writes a copy of the clip to `out` in which every track's clock jumps `jump` seconds at `at` seconds: each
// packet from then on is stamped that much later, and every header and edit agrees, as a writer that met a
// clock jump writes it. False when the clip lacks a box to change.
bool with_clock_jump(const std::filesystem::path& clip, double at, double jump, const std::filesystem::path& out);

// Writes a copy of the clip to `out` whose sound tracks claim more than they hold: each one's time-to-sample table
// counts `more_packets` packets past its last, and its headers, its edit and the movie header say the clip lasts
// `seconds`. The packets themselves, their sizes and places, are the clip's own. False when the clip lacks a box
// to change.
bool with_claimed_sound(const std::filesystem::path& clip, std::uint64_t more_packets, double seconds,
                        const std::filesystem::path& out);

}  // namespace galvony::editor::testing
