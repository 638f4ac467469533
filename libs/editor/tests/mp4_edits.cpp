#include "mp4_edits.h"

#include <optional>
#include <span>
#include <string>

#include "galvony/testing/temp_dir.h"
#include "mp4_reader.h"

namespace galvony::editor::testing {

using core::testing::BoxRef;
using core::testing::find_box;
using core::testing::read_be;

namespace {

// A version 0 or 1 duration field of a full box: `at` is the first byte after the box header.
std::int64_t versioned(std::span<const std::uint8_t> bytes, std::uint64_t at, std::uint64_t narrow_at,
                       std::uint64_t wide_at) {
    return bytes[at] == 1 ? static_cast<std::int64_t>(read_be(bytes, at + wide_at, 8))
                          : static_cast<std::int64_t>(read_be(bytes, at + narrow_at, 4));
}

// Writes `value` big-endian into `count` bytes at `at`.
void write_be(std::string& bytes, std::uint64_t at, int count, std::uint64_t value) {
    for (int k = 0; k < count; ++k) {
        bytes[at + static_cast<std::uint64_t>(k)] = static_cast<char>(value >> (8 * (count - 1 - k)));
    }
}

// The timescale of a version 0 movie or media header, whose 32-bit duration follows it: `at` is the first byte
// after the box header. Nothing for version 1.
std::optional<std::uint64_t> narrow_timescale(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    return bytes[at] == 0 ? std::optional<std::uint64_t>(read_be(bytes, at + 12, 4)) : std::nullopt;
}

}  // namespace

MovieLength movie_length(const std::filesystem::path& file) {
    const std::string read = galvony::testing::read_file(file);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    MovieLength length;
    if (const auto mvhd = find_box(bytes, "moov/mvhd")) {
        length.header = versioned(bytes, mvhd->offset + mvhd->header, 16, 24);
    }
    for (int index = 0;; ++index) {
        const auto trak = find_box(bytes, "moov/trak[" + std::to_string(index) + "]");
        if (!trak) {
            break;
        }
        TrackLength track;
        const auto handler = find_box(bytes, "mdia/hdlr", trak);
        track.sound = handler && read.compare(handler->offset + handler->header + 8, 4, "soun") == 0;
        if (const auto tkhd = find_box(bytes, "tkhd", trak)) {
            track.header = versioned(bytes, tkhd->offset + tkhd->header, 20, 28);
        }
        if (const auto elst = find_box(bytes, "edts/elst", trak)) {
            const std::uint64_t at = elst->offset + elst->header;
            const bool wide = bytes[at] == 1;
            const std::uint64_t entries = read_be(bytes, at + 4, 4);
            track.edits = 0;
            for (std::uint64_t k = 0; k < entries; ++k) {
                const std::uint64_t entry = at + 8 + k * (wide ? 20 : 12);
                track.edits += static_cast<std::int64_t>(read_be(bytes, entry, wide ? 8 : 4));
            }
        }
        length.tracks.push_back(track);
    }
    return length;
}

// The media time of the first edit of each sound track (-1 for a sound track without an edit list).
std::vector<std::int64_t> sound_edit_starts(const std::filesystem::path& file) {
    const std::string read = galvony::testing::read_file(file);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    std::vector<std::int64_t> starts;
    for (int index = 0;; ++index) {
        const auto trak = find_box(bytes, "moov/trak[" + std::to_string(index) + "]");
        if (!trak) {
            break;
        }
        const auto handler = find_box(bytes, "mdia/hdlr", trak);
        if (!handler || read.compare(handler->offset + handler->header + 8, 4, "soun") != 0) {
            continue;
        }
        std::int64_t start = -1;
        const auto elst = find_box(bytes, "edts/elst", trak);
        if (elst) {
            const std::uint64_t at = elst->offset + elst->header;
            // Version 0 holds 32-bit segment durations and media times, version 1 64-bit ones.
            const bool wide = bytes[at] == 1;
            if (read_be(bytes, at + 4, 4) >= 1) {
                start = wide ? static_cast<std::int64_t>(read_be(bytes, at + 16, 8))
                             : static_cast<std::int32_t>(read_be(bytes, at + 12, 4));
            }
        }
        starts.push_back(start);
    }
    return starts;
}

bool with_sample_size(const std::filesystem::path& clip, int track, std::uint64_t sample, std::uint32_t size,
                      const std::filesystem::path& out) {
    std::string read = galvony::testing::read_file(clip);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    const auto stsz = find_box(bytes, "moov/trak[" + std::to_string(track) + "]/mdia/minf/stbl/stsz");
    // Version and flags, the one size of every sample (0: each has its own), the count, then the sizes.
    if (!stsz || read_be(bytes, stsz->offset + 12, 4) != 0 || read_be(bytes, stsz->offset + 16, 4) <= sample) {
        return false;
    }
    const std::uint64_t at = stsz->offset + 20 + 4 * sample;
    write_be(read, at, 4, size);
    galvony::testing::write_file(out, read);
    return true;
}

bool with_damaged_lengths(const std::filesystem::path& clip, double movie_seconds, double sound_step,
                          const std::filesystem::path& out) {
    std::string read = galvony::testing::read_file(clip);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    const auto mvhd = find_box(bytes, "moov/mvhd");
    const auto movie_scale = mvhd ? narrow_timescale(bytes, mvhd->offset + mvhd->header) : std::nullopt;
    if (!movie_scale) {
        return false;
    }
    if (movie_seconds > 0) {
        write_be(read, mvhd->offset + mvhd->header + 16, 4, static_cast<std::uint64_t>(movie_seconds * *movie_scale));
    }
    if (sound_step > 0) {
        std::optional<BoxRef> trak;
        for (int index = 0; (trak = find_box(bytes, "moov/trak[" + std::to_string(index) + "]")); ++index) {
            const auto handler = find_box(bytes, "mdia/hdlr", trak);
            if (handler && read.compare(handler->offset + handler->header + 8, 4, "soun") == 0) {
                break;
            }
        }
        const auto mdhd = trak ? find_box(bytes, "mdia/mdhd", trak) : std::nullopt;
        const auto stts = trak ? find_box(bytes, "mdia/minf/stbl/stts", trak) : std::nullopt;
        const auto elst = trak ? find_box(bytes, "edts/elst", trak) : std::nullopt;
        const auto media_scale = mdhd ? narrow_timescale(bytes, mdhd->offset + mdhd->header) : std::nullopt;
        if (!media_scale || !stts || !elst || bytes[elst->offset + elst->header] != 0) {
            return false;
        }
        // Every packet of the table's first entry that far apart; the track's length and its edit say as much.
        const std::uint64_t entries = stts->offset + stts->header + 8;
        const std::uint64_t packets = read_be(bytes, entries, 4);
        const double seconds = sound_step * static_cast<double>(packets + 1);
        write_be(read, entries + 4, 4, static_cast<std::uint64_t>(sound_step * *media_scale));
        write_be(read, mdhd->offset + mdhd->header + 16, 4, static_cast<std::uint64_t>(seconds * *media_scale));
        write_be(read, elst->offset + elst->header + 8, 4, static_cast<std::uint64_t>(seconds * *movie_scale));
    }
    galvony::testing::write_file(out, read);
    return true;
}

}  // namespace galvony::editor::testing
