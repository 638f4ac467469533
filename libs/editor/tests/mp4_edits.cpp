/*
 * Reads the lengths that an MP4 clip states about itself, and writes copies of a clip in which
 * chosen sizes, times or packet counts are changed. Each writer loads the whole clip into a
 * string, finds boxes by path, patches big-endian fields there and writes the copy last, so a
 * result of false means that nothing was written. Box positions are plain offsets into that
 * string: they are used before a table is replaced and looked up anew afterwards. The movie
 * header, track headers and edits count in the movie's timescale, media headers and packet steps
 * in the track's own, so seconds are multiplied by the scale of the field they go to.
 */
#include "mp4_edits.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
    // The first byte of a full box is its version. Version 1 widens the times before the duration
    // as well as the duration itself, which is why the two versions need different offsets and not
    // just different widths.
    return bytes[at] == 1 ? static_cast<std::int64_t>(read_be(bytes, at + wide_at, 8))
                          : static_cast<std::int64_t>(read_be(bytes, at + narrow_at, 4));
}

// Writes `value` big-endian into `count` bytes at `at`.
void write_be(std::string& bytes, std::uint64_t at, int count, std::uint64_t value) {
    // The bytes must exist already, since nothing here makes the string longer. The highest byte
    // goes first: 0x1234 in four bytes is written as 00 00 12 34, and bits that don't fit into
    // `count` bytes are dropped.
    for (int k = 0; k < count; ++k) {
        bytes[at + static_cast<std::uint64_t>(k)] = static_cast<char>(value >> (8 * (count - 1 - k)));
    }
}

// The timescale of a version 0 movie or media header, whose 32-bit duration follows it: `at` is the first byte
// after the box header. Nothing for version 1.
std::optional<std::uint64_t> narrow_timescale(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    // Callers take an empty result as a reason to give up, so they can go on to write the duration
    // as four bytes at offset 16 without asking for the version again.
    return bytes[at] == 0 ? std::optional<std::uint64_t>(read_be(bytes, at + 12, 4)) : std::nullopt;
}

// A time-to-sample table as its entries: a count of packets and the step each of them takes.
using SttsEntries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

SttsEntries stts_entries(std::span<const std::uint8_t> bytes, const BoxRef& stts) {
    // Skips the version and flags, so `at` points to the entry count. Entries of eight bytes
    // follow it: entry 0 has its count at `at` + 4 and its step at `at` + 8, entry 1 at `at` + 12
    // and `at` + 16.
    const std::uint64_t at = stts.offset + stts.header + 4;
    SttsEntries entries;
    for (std::uint64_t k = 0, count = read_be(bytes, at, 4); k < count; ++k) {
        entries.emplace_back(read_be(bytes, at + 4 + 8 * k, 4), read_be(bytes, at + 8 + 8 * k, 4));
    }
    return entries;
}

// A track's time-to-sample table as one time step per packet.
std::vector<std::uint64_t> packet_steps(std::span<const std::uint8_t> bytes, const BoxRef& stts) {
    std::vector<std::uint64_t> steps;
    for (const auto& [count, step] : stts_entries(bytes, stts)) {
        // An entry of 3 packets with step 1024 becomes 1024, 1024, 1024. The result is as long as
        // the stated packet count, however short the table is.
        steps.insert(steps.end(), count, step);
    }
    return steps;
}

std::string stts_box(const SttsEntries& entries) {
    // Sixteen bytes come before the entries: size, type, version with flags, and the entry count.
    // Two entries make a box of 32 bytes. The zero fill already gives version 0 and no flags.
    std::string box(16 + 8 * entries.size(), '\0');
    write_be(box, 0, 4, box.size());
    box.replace(4, 4, "stts");
    write_be(box, 12, 4, entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        write_be(box, 16 + 8 * k, 4, entries[k].first);
        write_be(box, 20 + 8 * k, 4, entries[k].second);
    }
    return box;
}

// The time-to-sample box of these steps, runs of equal steps as one entry.
std::string stts_box(const std::vector<std::uint64_t>& steps) {
    SttsEntries entries;
    for (const std::uint64_t step : steps) {
        // Only neighbours are merged, since the order of the steps is what gives the packet times:
        // 10, 10, 20 becomes (2, 10), (1, 20), while 10, 20, 10 keeps three entries.
        if (!entries.empty() && entries.back().second == step) {
            ++entries.back().first;
        } else {
            entries.emplace_back(1, step);
        }
    }
    return stts_box(entries);
}

std::span<const std::uint8_t> bytes_of(const std::string& file) {
    // A view, not a copy. Replacing a table can move the string's storage, so code that does so
    // asks for a new view at each use and doesn't keep one.
    return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

// Puts a new time-to-sample box into a track. The boxes that hold the table grow or shrink with it, and when the
// movie box lies before the sample data, the data's offsets move by as much.
bool set_stts(std::string& file, int track, const std::string& replacement) {
    const std::string trak = "moov/trak[" + std::to_string(track) + "]";
    // Outermost first: the front entry is the movie box, whose place relative to the sample data
    // is compared further down.
    const std::vector<std::string> holders = {"moov", trak, trak + "/mdia", trak + "/mdia/minf",
                                              trak + "/mdia/minf/stbl"};
    std::vector<BoxRef> boxes;
    for (const std::string& path : holders) {
        const auto box = find_box(bytes_of(file), path);
        // Only the short header is handled, because the new size is written into the four bytes at
        // the start of the box. With a longer header the size would be kept elsewhere.
        if (!box || box->header != 8) {
            return false;
        }
        boxes.push_back(*box);
    }
    const auto stts = find_box(bytes_of(file), trak + "/mdia/minf/stbl/stts");
    const auto mdat = find_box(bytes_of(file), "mdat");
    if (!stts || !mdat) {
        return false;
    }
    // Signed, since runs that merge can make the table smaller: from 40 bytes to 24 gives -16.
    const auto growth = static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(stts->size);
    file.replace(stts->offset, stts->size, replacement);
    // The holders all start before the table, so the offsets found before the replacement still
    // point at their size fields.
    for (const BoxRef& box : boxes) {
        write_be(file, box.offset, 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(box.size) + growth));
    }
    if (boxes.front().offset < mdat->offset) {
        // The chunk offsets are positions in the file, so the tables of all tracks need the shift,
        // not only those of the track that was changed. If the sample data lies before the movie
        // box it hasn't moved, and this is skipped.
        for (int index = 0;; ++index) {
            const auto stbl = find_box(bytes_of(file), "moov/trak[" + std::to_string(index) + "]/mdia/minf/stbl");
            if (!stbl) {
                break;
            }
            const auto stco = find_box(bytes_of(file), "stco", stbl);
            const auto co64 = find_box(bytes_of(file), "co64", stbl);
            const auto offsets = stco ? stco : co64;
            // stco holds 32-bit offsets and co64 64-bit ones. In both, the count comes after the
            // version and flags, and the offsets come straight after the count.
            const int width = stco ? 4 : 8;
            if (!offsets) {
                // The table and the box sizes are already changed here, so after false the string
                // is of no more use; the callers return without writing it out.
                return false;
            }
            const std::uint64_t at = offsets->offset + offsets->header + 4;
            for (std::uint64_t k = 0, count = read_be(bytes_of(file), at, 4); k < count; ++k) {
                const std::uint64_t entry = at + 4 + width * k;
                write_be(file, entry, width,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(read_be(bytes_of(file), entry, width)) +
                                                    growth));
            }
        }
    }
    return true;
}

// Puts new steps into a track's table.
bool set_packet_steps(std::string& file, int track, const std::vector<std::uint64_t>& steps) {
    return set_stts(file, track, stts_box(steps));
}

bool is_sound(const std::string& file, const BoxRef& trak) {
    const auto handler = find_box(bytes_of(file), "mdia/hdlr", trak);
    // The handler type comes after four bytes of version and flags and four more bytes. A track
    // without a handler box counts as not sound.
    return handler && file.compare(handler->offset + handler->header + 8, 4, "soun") == 0;
}

// Adds `amount` to a version 0 full box's 32-bit field `at` bytes after its header; false for another version.
bool add_to_narrow_field(std::string& file, const std::optional<BoxRef>& box, std::uint64_t at, std::uint64_t amount) {
    if (!box || bytes_of(file)[box->offset + box->header] != 0) {
        return false;
    }
    const std::uint64_t field = box->offset + box->header + at;
    write_be(file, field, 4, read_be(bytes_of(file), field, 4) + amount);
    return true;
}

// A track's header and its last edit (which plays its last packets) say it lasts `movie_units` longer.
bool lengthen_edit(std::string& file, const BoxRef& trak, double movie_units) {
    // A fraction of a unit is cut off: 0.5 seconds at a scale of 25 adds 12.
    const auto amount = static_cast<std::uint64_t>(movie_units);
    if (!add_to_narrow_field(file, find_box(bytes_of(file), "tkhd", trak), 20, amount)) {
        return false;
    }
    const auto elst = find_box(bytes_of(file), "edts/elst", trak);
    if (!elst) {
        // Without an edit list the track header alone states the length, so there is nothing more
        // to change.
        return true;
    }
    const std::uint64_t edits = read_be(bytes_of(file), elst->offset + elst->header + 4, 4);
    // A version 0 edit takes 12 bytes and begins with its duration, so with two edits the field is
    // at 8 + 12 = 20. The test for zero comes first because `edits` - 1 would wrap around.
    return edits > 0 && add_to_narrow_field(file, elst, 8 + 12 * (edits - 1), amount);
}

// The movie header, of version 0, and its timescale.
struct MovieHeader {
    BoxRef box;
    std::uint64_t scale = 0;
};

std::optional<MovieHeader> movie_header(const std::string& file) {
    const auto mvhd = find_box(bytes_of(file), "moov/mvhd");
    const auto scale = mvhd ? narrow_timescale(bytes_of(file), mvhd->offset + mvhd->header) : std::nullopt;
    return scale ? std::optional<MovieHeader>(MovieHeader{*mvhd, *scale}) : std::nullopt;
}

// A track's media header, of version 0, with its timescale, and its time-to-sample table.
struct MediaTables {
    // Both boxes are offsets into the string as it was when they were looked up. The media header
    // has to be patched before the table is replaced, which may move it.
    BoxRef mdhd;
    std::uint64_t scale = 0;
    BoxRef stts;
};

std::optional<MediaTables> media_tables(const std::string& file, const BoxRef& trak) {
    const auto mdhd = find_box(bytes_of(file), "mdia/mdhd", trak);
    const auto stts = find_box(bytes_of(file), "mdia/minf/stbl/stts", trak);
    const auto scale = mdhd ? narrow_timescale(bytes_of(file), mdhd->offset + mdhd->header) : std::nullopt;
    return scale && stts ? std::optional<MediaTables>(MediaTables{*mdhd, *scale, *stts}) : std::nullopt;
}

}  // namespace

MovieLength movie_length(const std::filesystem::path& file) {
    const std::string read = galvony::testing::read_file(file);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    MovieLength length;
    if (const auto mvhd = find_box(bytes, "moov/mvhd")) {
        length.header = versioned(bytes, mvhd->offset + mvhd->header, 16, 24);
    }
    // Asks for one index after another until there is no such track, so the result follows the
    // order of the tracks in the file.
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
            // Set to zero only when there is an edit list; otherwise the field keeps the default
            // that TrackLength gives it.
            track.edits = 0;
            for (std::uint64_t k = 0; k < entries; ++k) {
                // Sums the edits' durations alone: an entry holds duration, media time and rate,
                // in 8 + 8 + 4 bytes when wide and 4 + 4 + 4 when not. Durations of 600 and 1200
                // give 1800.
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
        // An edit list without entries leaves this at -1 too.
        std::int64_t start = -1;
        const auto elst = find_box(bytes, "edts/elst", trak);
        if (elst) {
            const std::uint64_t at = elst->offset + elst->header;
            // Version 0 holds 32-bit segment durations and media times, version 1 64-bit ones.
            const bool wide = bytes[at] == 1;
            if (read_be(bytes, at + 4, 4) >= 1) {
                // The cast to 32 bits keeps the sign: FF FF FF FF, the media time of an empty
                // edit, gives -1 and not 4294967295.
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
    // The sizes start 20 bytes into the box, four bytes each, and samples count from 0: sample 3
    // is at 32. The sample data and the other tables stay as they are, so the stated size no
    // longer fits them unless it was the same before.
    const std::uint64_t at = stsz->offset + 20 + 4 * sample;
    write_be(read, at, 4, size);
    galvony::testing::write_file(out, read);
    return true;
}

bool with_damaged_lengths(const std::filesystem::path& clip, double movie_seconds, double sound_step,
                          const std::filesystem::path& out) {
    std::string read = galvony::testing::read_file(clip);
    // This view stays good through the whole function, since the writes below replace bytes in
    // place and don't change the string's length.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    const auto mvhd = find_box(bytes, "moov/mvhd");
    const auto movie_scale = mvhd ? narrow_timescale(bytes, mvhd->offset + mvhd->header) : std::nullopt;
    if (!movie_scale) {
        return false;
    }
    // A value of zero or less leaves that part of the clip alone; the same holds for `sound_step`.
    if (movie_seconds > 0) {
        write_be(read, mvhd->offset + mvhd->header + 16, 4, static_cast<std::uint64_t>(movie_seconds * *movie_scale));
    }
    if (sound_step > 0) {
        std::optional<BoxRef> trak;
        // Stops at the first sound track. If there is none, `trak` ends up empty, the lookups
        // after the loop give nothing and the function returns false.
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
        // With a step of 2 seconds and 4 packets this is 10 seconds. At a media scale of 48000 and
        // a movie scale of 1000, the step is written as 96000, the media duration as 480000 and
        // the first edit as 10000.
        const double seconds = sound_step * static_cast<double>(packets + 1);
        write_be(read, entries + 4, 4, static_cast<std::uint64_t>(sound_step * *media_scale));
        write_be(read, mdhd->offset + mdhd->header + 16, 4, static_cast<std::uint64_t>(seconds * *media_scale));
        write_be(read, elst->offset + elst->header + 8, 4, static_cast<std::uint64_t>(seconds * *movie_scale));
    }
    galvony::testing::write_file(out, read);
    return true;
}

bool with_late_last_sound_packet(const std::filesystem::path& clip, double seconds, double movie_seconds,
                                 const std::filesystem::path& out) {
    std::string file = galvony::testing::read_file(clip);
    const auto movie = movie_header(file);
    if (!movie) {
        return false;
    }
    // The movie header gets exactly this length, whatever the delay adds to the track, so the two
    // can be made to disagree.
    write_be(file, movie->box.offset + movie->box.header + 16, 4,
             static_cast<std::uint64_t>(movie_seconds * movie->scale));
    for (int index = 0;; ++index) {
        const auto trak = find_box(bytes_of(file), "moov/trak[" + std::to_string(index) + "]");
        if (!trak) {
            return false;
        }
        if (!is_sound(file, *trak)) {
            continue;
        }
        const auto media = media_tables(file, *trak);
        if (!media) {
            return false;
        }
        std::vector<std::uint64_t> steps = packet_steps(bytes_of(file), media->stts);
        // With a single packet there is no step before the last one to lengthen.
        if (steps.size() < 2) {
            return false;
        }
        // The step before the last packet is what places it.
        const auto media_late = static_cast<std::uint64_t>(seconds * media->scale);
        // With four steps of 1024 the last packet is stamped 3072. A delay of 5 seconds at 48000
        // adds 240000 to the third step, which moves that packet to 243072 and leaves the others
        // in place.
        steps[steps.size() - 2] += media_late;
        if (!add_to_narrow_field(file, media->mdhd, 16, media_late) ||
            !lengthen_edit(file, *trak, seconds * movie->scale)) {
            return false;
        }
        if (!set_packet_steps(file, index, steps)) {
            return false;
        }
        galvony::testing::write_file(out, file);
        return true;
    }
}

bool with_clock_jump(const std::filesystem::path& clip, double at, double jump, const std::filesystem::path& out) {
    std::string file = galvony::testing::read_file(clip);
    const auto movie = movie_header(file);
    if (!movie) {
        return false;
    }
    const auto movie_jump = static_cast<std::uint64_t>(jump * movie->scale);
    if (!add_to_narrow_field(file, movie->box, 16, movie_jump)) {
        return false;
    }
    for (int index = 0;; ++index) {
        // Looked up again on each turn, because the table replaced on the turn before may have
        // moved this track.
        const auto trak = find_box(bytes_of(file), "moov/trak[" + std::to_string(index) + "]");
        if (!trak) {
            break;
        }
        const auto media = media_tables(file, *trak);
        if (!media) {
            return false;
        }
        const auto media_jump = static_cast<std::uint64_t>(jump * media->scale);
        std::vector<std::uint64_t> steps = packet_steps(bytes_of(file), media->stts);
        // The first packet stamped at or after `at` moves, and every one after it.
        std::uint64_t time = 0;
        std::size_t first_late = 0;
        // `time` is the stamp of packet `first_late`. With steps of 1024 and a limit of 2000 units
        // the loop passes stamps 0 and 1024 and stops at packet 2, stamped 2048; lengthening step
        // 1 then moves that packet and those behind it.
        while (first_late < steps.size() && static_cast<double>(time) < at * media->scale) {
            time += steps[first_late++];
        }
        // No step comes before the first packet, so it can't be moved, and a track that has no
        // packet as late as `at` has nothing to move. One such track makes the whole call fail.
        if (first_late == 0 || first_late >= steps.size()) {
            return false;
        }
        steps[first_late - 1] += media_jump;
        // The headers and the edit say the track lasts that much longer.
        if (!add_to_narrow_field(file, media->mdhd, 16, media_jump) ||
            !lengthen_edit(file, *trak, jump * movie->scale)) {
            return false;
        }
        if (!set_packet_steps(file, index, steps)) {
            return false;
        }
    }
    galvony::testing::write_file(out, file);
    return true;
}

bool with_claimed_sound(const std::filesystem::path& clip, std::uint64_t more_packets, double seconds,
                        const std::filesystem::path& out) {
    std::string file = galvony::testing::read_file(clip);
    const auto movie = movie_header(file);
    if (!movie) {
        return false;
    }
    const auto movie_units = static_cast<std::uint64_t>(seconds * movie->scale);
    write_be(file, movie->box.offset + movie->box.header + 16, 4, movie_units);
    bool claimed = false;
    for (int index = 0;; ++index) {
        const auto trak = find_box(bytes_of(file), "moov/trak[" + std::to_string(index) + "]");
        if (!trak) {
            break;
        }
        if (!is_sound(file, *trak)) {
            continue;
        }
        const auto tkhd = find_box(bytes_of(file), "tkhd", trak);
        const auto media = media_tables(file, *trak);
        // The version is checked here because the stated length is read as a 32-bit field just
        // below.
        if (!tkhd || !media || bytes_of(file)[tkhd->offset + tkhd->header] != 0) {
            return false;
        }
        // The track's header and its last edit, then its media header, say the claimed length.
        const std::uint64_t stated = read_be(bytes_of(file), tkhd->offset + tkhd->header + 20, 4);
        // The header must state less than the claim, or the unsigned difference would wrap around.
        // With 4000 stated and 100000 claimed, the header and the last edit each grow by 96000.
        if (stated >= movie_units || !lengthen_edit(file, *trak, static_cast<double>(movie_units - stated))) {
            return false;
        }
        write_be(file, media->mdhd.offset + media->mdhd.header + 16, 4,
                 static_cast<std::uint64_t>(seconds * media->scale));
        // The table counts that many more packets, of the step its last ones take, than the track holds.
        SttsEntries entries = stts_entries(bytes_of(file), media->stts);
        if (entries.empty()) {
            return false;
        }
        // Added as one entry and not expanded into single steps, so even a huge packet count makes
        // the table only eight bytes longer.
        entries.emplace_back(more_packets, entries.back().second);
        if (!set_stts(file, index, stts_box(entries))) {
            return false;
        }
        claimed = true;
    }
    // A clip without a sound track gets no copy, although its movie header was already changed in
    // memory.
    if (claimed) {
        galvony::testing::write_file(out, file);
    }
    return claimed;
}

}  // namespace galvony::editor::testing
