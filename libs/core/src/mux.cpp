/*
 * Writes a replay clip as an MP4 file: ftyp, then the sample data, then the moov index, so offsets
 * and sizes are known before the index is built. Samples pass from add_video or add_sound into a
 * per-track table, wait there until the next start gives their duration, collect into chunks of
 * about a second and leave through one shared buffer whose position supplies the chunk offsets. A
 * writer has to be started, fed and then finished, since finish closes the tracks, patches the
 * mdat size and appends the moov. The clip_mux_to functions drive that writer, merging video and
 * sound by time.
 */
#include "galvony/core/mux.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "box_writer.h"

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

// Ticks per second for the mvhd, tkhd and edit list durations, while mdhd and stts use each
// track's own timescale. sound_edit_ticks takes a millisecond count as movie ticks, so this value
// cannot change on its own.
constexpr std::uint32_t k_movie_timescale = 1000;
constexpr std::uint32_t k_video_timescale = 90000;
constexpr std::uint32_t k_sound_timescale = 48000;
constexpr std::uint32_t k_aac_frame_ticks = 1024;
// 1024 samples at 48 kHz last 21.333333 ms, cut to whole nanoseconds.
constexpr Duration k_aac_frame_time = 21333333ns;
constexpr std::size_t k_write_buffer_bytes = 1 << 20;
constexpr std::uint32_t k_unity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Everything goes through one buffer, large samples too: the kernel copies from a buffer it has read
// before several times faster than from pages it has never read (in a virtual machine each such page
// costs it a fault), and the samples of a replay buffer are pages it has never read.
class BufferedOutput {
public:
    explicit BufferedOutput(Mp4Sink& sink) : sink_(sink), buffer_(k_write_buffer_bytes) {}

    // The position moves on before the bytes reach the sink, so it also counts what is still
    // buffered. A buffer that fills is flushed at once, which leaves room for at least one byte on
    // each pass and keeps the loop moving.
    Result<void> write(std::span<const std::uint8_t> data) {
        position_ += data.size();
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), buffer_.size() - used_);
            std::copy_n(data.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ += n;
            data = data.subspan(n);
            if (used_ == buffer_.size()) {
                if (auto flushed = flush(); !flushed) {
                    return flushed;
                }
            }
        }
        return {};
    }

    Result<void> flush() {
        if (used_ == 0) {
            return {};
        }
        const std::size_t count = used_;
        // Cleared before the sink is called, so bytes from a failed write are dropped and a later
        // flush does not send them again.
        used_ = 0;
        return sink_.write(std::span(buffer_.data(), count));
    }

    // Chunk offsets are taken from here and stored as file offsets, which holds only if the sink's
    // output starts with this writer's first byte.
    std::uint64_t position() const { return position_; }

private:
    Mp4Sink& sink_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint64_t position_ = 0;
};

// One sample waiting for its chunk: the bytes to write are the kept NAL units (video, each behind a
// 4-byte length) or the frame itself (sound). The shared buffer keeps the slices alive.
struct PendingSample {
    SharedBytes owner;
    std::vector<std::span<const std::uint8_t>> units;  // empty for sound
    bool sync = false;
};

// Everything the moov needs to know about one track, plus the samples not yet written. A sample
// moves from held to pending in add_sample, which also records its size and duration, and leaves
// pending when write_chunk writes it.
struct TrackTable {
    std::uint32_t id = 0;
    bool video = false;
    std::uint32_t timescale = 0;
    std::vector<std::uint32_t> durations;  // ticks
    std::vector<std::uint32_t> sizes;
    // Sample numbers count from 1, as stss expects.
    std::vector<std::uint32_t> sync_numbers;
    std::vector<std::uint64_t> chunk_offsets;
    // Runs parallel to chunk_offsets: write_chunk adds one entry to each.
    std::vector<std::uint32_t> chunk_samples;
    std::vector<PendingSample> pending;
    // Sum of the durations in pending; write_chunk sets it back to zero when it empties the list.
    std::uint64_t pending_ticks = 0;
    std::uint64_t total_ticks = 0;
    std::uint32_t largest = 0;
    // A sample's duration is known once the next one of its track comes: until then it waits here.
    std::optional<PendingSample> held;
    Duration base{};               // time of the track's first sample
    std::uint64_t held_start = 0;  // ticks from base, rounded
};

// Values too large for 32 bits stop at the maximum instead of wrapping round. Sample sizes go
// through here as well as durations.
std::uint32_t ticks32(std::uint64_t ticks) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, std::numeric_limits<std::uint32_t>::max()));
}

// The unit must hold at least one byte. Types 7 and 8 are the H.264 parameter sets, which the avcC
// box carries instead, and 9 is the access unit delimiter, which the length prefixes make
// needless.
bool nal_kept(std::span<const std::uint8_t> unit) {
    const std::uint8_t type = unit[0] & 0x1F;
    return type != 7 && type != 8 && type != 9;
}

// Writes the pending samples back to back as one chunk. With nothing pending it records nothing,
// so finish can call it on each track without creating empty chunks.
Result<void> write_chunk(TrackTable& track, BufferedOutput& out) {
    if (track.pending.empty()) {
        return {};
    }
    // Has to be read before the first byte goes out, because the offset is that of the chunk's
    // start.
    track.chunk_offsets.push_back(out.position());
    track.chunk_samples.push_back(static_cast<std::uint32_t>(track.pending.size()));
    for (const PendingSample& sample : track.pending) {
        if (!track.video) {
            if (auto written = out.write(*sample.owner); !written) {
                return written;
            }
            continue;
        }
        for (const auto unit : sample.units) {
            const auto n = static_cast<std::uint32_t>(unit.size());
            // Big-endian, as MP4 requires: a unit of 300 bytes is preceded by 00 00 01 2C.
            const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            if (auto written = out.write(length); !written) {
                return written;
            }
            if (auto written = out.write(unit); !written) {
                return written;
            }
        }
    }
    track.pending.clear();
    track.pending_ticks = 0;
    return {};
}

Result<void> add_sample(TrackTable& track, PendingSample sample, std::uint32_t duration, BufferedOutput& out) {
    std::uint64_t size = 0;
    if (track.video) {
        for (const auto unit : sample.units) {
            // Must match what write_chunk writes, or players lose their place inside the chunk.
            // Units of 100 and 50 bytes make a sample of 158 bytes.
            size += 4 + unit.size();
        }
    } else {
        size = sample.owner->size();
    }
    track.sizes.push_back(ticks32(size));
    track.largest = std::max(track.largest, ticks32(size));
    if (sample.sync) {
        // The size was pushed just above, so the count is already this sample's number: 1 for the
        // first.
        track.sync_numbers.push_back(static_cast<std::uint32_t>(track.sizes.size()));
    }
    track.durations.push_back(duration);
    track.total_ticks += duration;
    track.pending.push_back(std::move(sample));
    track.pending_ticks += duration;
    // A chunk closes with the sample that brings it to a second. Sound frames of 1024 ticks reach
    // 47104 after 46 frames, so the 47th closes the chunk at 48128.
    if (track.pending_ticks >= track.timescale) {
        return write_chunk(track, out);
    }
    return {};
}

// The held sample is the track's last; it lasts `last_ticks`.
Result<void> end_track(TrackTable& track, std::uint64_t last_ticks, BufferedOutput& out) {
    if (!track.held) {
        return {};
    }
    PendingSample last = std::move(*track.held);
    // Moving out of an optional leaves it engaged. Without the reset, finish would add the same
    // sample a second time.
    track.held.reset();
    return add_sample(track, std::move(last), ticks32(last_ticks), out);
}

// Starts rounded to the track's timescale from its first sample; the held sample lasts until this one starts.
Result<void> add_timed(TrackTable& track, Duration time, PendingSample sample, BufferedOutput& out) {
    // The first sample sets the track's zero and only waits. An ended track holds nothing either,
    // so a sample added after end_track would set a new base.
    if (!track.held) {
        track.base = time;
        track.held_start = 0;
        track.held = std::move(sample);
        return {};
    }
    // Converting the whole distance from the base, not each gap, keeps rounding errors from adding
    // up. A time earlier than the held sample's start is raised to it: the held sample then lasts
    // zero ticks and the subtraction below cannot wrap.
    const std::uint64_t start = std::max(track.held_start, time_to_ticks(time - track.base, track.timescale));
    PendingSample previous = std::move(*track.held);
    track.held = std::move(sample);
    const std::uint64_t previous_start = track.held_start;
    track.held_start = start;
    // The duration belongs to the sample that was waiting; the new one stays held until its own
    // successor or end_track.
    return add_sample(track, std::move(previous), ticks32(start - previous_start), out);
}

// A full box whose 32-bit times become 64-bit (version 1) only when a value needs it.
void time_fields(BoxWriter& box, bool wide, std::uint64_t duration, std::uint32_t middle, bool middle_first) {
    // The creation and modification times are left at zero. The caller must have opened the box
    // with version 1 exactly when wide is true, since readers take the field widths from the
    // version.
    if (wide) {
        box.u64(0);
        box.u64(0);
    } else {
        box.u32(0);
        box.u32(0);
    }
    if (middle_first) {
        box.u32(middle);
    }
    if (wide) {
        box.u64(duration);
    } else {
        box.u32(static_cast<std::uint32_t>(duration));
    }
}

// 4294967295 still fits the 32-bit form; 4294967296 is the first value that does not.
bool needs_wide(std::uint64_t value) { return value > std::numeric_limits<std::uint32_t>::max(); }

std::uint64_t movie_ticks(const TrackTable& track) {
    // The product is formed in 128 bits so that a long track cannot overflow it, and the division
    // rounds down: 135000 video ticks become 1500 movie ticks.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(track.total_ticks) * k_movie_timescale /
                                      track.timescale);
}

// How long players present each sound track: from the encoder's delay to the end of its frames, cut at the
// sound length the caller asks for.
std::uint64_t sound_edit_ticks(const TrackTable& track, const StreamParameters& stream) {
    // A track no longer than the delay gets zero, where an unsigned subtraction would wrap to a
    // huge length.
    const std::uint64_t media = track.total_ticks > stream.sound_delay ? track.total_ticks - stream.sound_delay : 0;
    // For 96 frames and a delay of 2048, 98304 - 2048 = 96256 media ticks, which round down to
    // 2005 movie ticks.
    std::uint64_t duration =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(media) * k_movie_timescale / track.timescale);
    if (stream.sound_length) {
        duration = std::min(duration, static_cast<std::uint64_t>(*stream.sound_length / 1ms));
    }
    return duration;
}

// A track lasts as long as players present it: a sound track as long as its edit, the video its samples.
std::uint64_t track_duration(const TrackTable& track, const StreamParameters& stream) {
    return track.video ? movie_ticks(track) : sound_edit_ticks(track, stream);
}

// The duration here is in movie ticks. The track number sits between the times and the duration
// with a reserved word after it, so time_fields does not fit and both widths are spelled out.
void write_tkhd(BoxWriter& box, const TrackTable& track, const StreamParameters& stream) {
    const std::uint64_t duration = track_duration(track, stream);
    const bool wide = needs_wide(duration);
    const auto at = box.open_full("tkhd", wide ? 1 : 0, 0x000003);
    if (wide) {
        box.u64(0);
        box.u64(0);
        box.u32(track.id);
        box.u32(0);
        box.u64(duration);
    } else {
        box.u32(0);
        box.u32(0);
        box.u32(track.id);
        box.u32(0);
        box.u32(static_cast<std::uint32_t>(duration));
    }
    box.zeros(8);
    box.u16(0);  // layer
    box.u16(0);  // alternate group
    // Volume in 8.8 fixed point: 1.0 for sound, zero for video.
    box.u16(track.video ? 0 : 0x0100);
    box.u16(0);
    for (const std::uint32_t value : k_unity_matrix) {
        box.u32(value);
    }
    // Width and height are 16.16 fixed point, so 1920 becomes 0x07800000. check_stream has limited
    // both to 0xFFFF, so the shift loses no bits.
    box.u32(track.video ? stream.width << 16 : 0);
    box.u32(track.video ? stream.height << 16 : 0);
    box.close(at);
}

// Unlike tkhd, this counts the whole media in the track's own ticks, including the encoder delay
// that the edit list skips.
void write_mdhd(BoxWriter& box, const TrackTable& track) {
    const bool wide = needs_wide(track.total_ticks);
    const auto at = box.open_full("mdhd", wide ? 1 : 0, 0);
    time_fields(box, wide, track.total_ticks, track.timescale, true);
    // Three letters of five bits each, counted from a = 1: 21, 14 and 4 pack into 0x55C4.
    box.u16(0x55C4);  // "und"
    box.u16(0);
    box.close(at);
}

void write_hdlr(BoxWriter& box, std::string_view handler) {
    const auto at = box.open_full("hdlr", 0, 0);
    box.u32(0);
    box.fourcc(handler);
    box.zeros(12);
    box.u8(0);  // empty name
    box.close(at);
}

// One data reference whose flag says the samples are in this same file, so it carries no address.
// The sample entries point to it by index 1.
void write_dinf(BoxWriter& box) {
    const auto dinf = box.open("dinf");
    const auto dref = box.open_full("dref", 0, 0);
    box.u32(1);
    const auto url = box.open_full("url ", 0, 0x000001);  // self-contained
    box.close(url);
    box.close(dref);
    box.close(dinf);
}

void write_avc1(BoxWriter& box, const StreamParameters& stream) {
    const auto at = box.open("avc1");
    box.zeros(6);
    box.u16(1);  // data reference index
    box.zeros(16);
    // The casts keep the full value because finish runs check_stream before the moov is built.
    box.u16(static_cast<std::uint16_t>(stream.width));
    box.u16(static_cast<std::uint16_t>(stream.height));
    box.u32(0x00480000);  // 72 dpi
    box.u32(0x00480000);
    box.u32(0);
    box.u16(1);  // frame count
    box.zeros(32);
    box.u16(0x0018);
    box.u16(0xFFFF);
    const auto avcc = box.open("avcC");
    const Bytes& sps = stream.codec.sps;
    const Bytes& pps = stream.codec.pps;
    box.u8(1);
    // Profile, compatibility flags and level are the three bytes after the NAL header, so the SPS
    // must be stored without a start code. check_stream has made sure that four bytes exist.
    box.u8(sps[1]);
    box.u8(sps[2]);
    box.u8(sps[3]);
    // The low two bits hold the length size minus one, so 3 stands for the four bytes write_chunk
    // puts before each unit. The two have to change together.
    box.u8(0xFF);  // 4-byte NAL unit lengths
    box.u8(0xE1);  // one SPS
    box.u16(static_cast<std::uint16_t>(sps.size()));
    box.append(sps);
    box.u8(1);
    box.u16(static_cast<std::uint16_t>(pps.size()));
    box.append(pps);
    box.close(avcc);
    box.close(at);
}

// Reads the track's largest frame size, so it must run after the last sample has been added.
void write_mp4a(BoxWriter& box, const TrackTable& track) {
    const auto at = box.open("mp4a");
    box.zeros(6);
    box.u16(1);
    box.zeros(8);
    box.u16(2);   // channels
    box.u16(16);  // sample size
    box.u16(0);
    box.u16(0);
    // 16.16 fixed point; 48000 shifted by 16 still fits in an unsigned 32-bit value.
    box.u32(k_sound_timescale << 16);
    const auto esds = box.open_full("esds", 0, 0);
    // Descriptor lengths stay below 128, so each fits one byte.
    box.u8(0x03);  // ES_Descriptor
    // 25 bytes follow: 3 of ES fields, 2 + 13 for the decoder config, 2 + 2 for the specific info
    // and 3 for the SL config. A field added below must be counted here and, if it lies inside the
    // decoder config, in that length too.
    box.u8(3 + 2 + 13 + 2 + 2 + 3);
    box.u16(0);  // ES_ID
    box.u8(0);
    box.u8(0x04);  // DecoderConfigDescriptor
    box.u8(13 + 2 + 2);
    box.u8(0x40);          // MPEG-4 audio
    box.u8((5 << 2) | 1);  // audio stream
    box.u24(track.largest);
    box.u32(k_aac_bitrate);
    box.u32(k_aac_bitrate);
    box.u8(0x05);  // DecoderSpecificInfo: AAC LC, 48 kHz, stereo
    box.u8(2);
    // The two bytes read as bits 00010 0011 0010 000: object type 2 (AAC LC), frequency index 3
    // (48 kHz), two channels.
    box.u8(0x11);
    box.u8(0x90);
    box.u8(0x06);  // SLConfigDescriptor
    box.u8(1);
    box.u8(0x02);
    box.close(esds);
    box.close(at);
}

void write_stbl(BoxWriter& box, const TrackTable& track, const StreamParameters& stream) {
    const auto stbl = box.open("stbl");

    const auto stsd = box.open_full("stsd", 0, 0);
    box.u32(1);
    if (track.video) {
        write_avc1(box, stream);
    } else {
        write_mp4a(box, track);
    }
    box.close(stsd);

    // Equal neighbouring durations are merged: 3000, 3000, 3001 become (2, 3000) and (1, 3001).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // (count, duration)
    for (const std::uint32_t duration : track.durations) {
        if (!runs.empty() && runs.back().second == duration) {
            ++runs.back().first;
        } else {
            runs.emplace_back(1, duration);
        }
    }
    const auto stts = box.open_full("stts", 0, 0);
    box.u32(static_cast<std::uint32_t>(runs.size()));
    for (const auto& [count, duration] : runs) {
        box.u32(count);
        box.u32(duration);
    }
    box.close(stts);

    // Readers take a track without stss as made up of sync samples throughout. add_sound marks
    // each frame as sync, so a sound track with samples lists them all.
    if (!track.sync_numbers.empty()) {
        const auto stss = box.open_full("stss", 0, 0);
        box.u32(static_cast<std::uint32_t>(track.sync_numbers.size()));
        for (const std::uint32_t number : track.sync_numbers) {
            box.u32(number);
        }
        box.close(stss);
    }

    // A new entry appears only where the samples per chunk change. Chunks of 47, 47, 47 and 12
    // samples give (1, 47) and (4, 12), with chunks numbered from 1.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunk_runs;  // (first chunk, samples per chunk)
    for (std::size_t i = 0; i < track.chunk_samples.size(); ++i) {
        if (chunk_runs.empty() || chunk_runs.back().second != track.chunk_samples[i]) {
            chunk_runs.emplace_back(static_cast<std::uint32_t>(i + 1), track.chunk_samples[i]);
        }
    }
    const auto stsc = box.open_full("stsc", 0, 0);
    box.u32(static_cast<std::uint32_t>(chunk_runs.size()));
    for (const auto& [first, samples] : chunk_runs) {
        box.u32(first);
        box.u32(samples);
        // Index of the sample description, the single entry written to stsd above.
        box.u32(1);
    }
    box.close(stsc);

    // When the samples share one size, it is written once in the header and the table is left out.
    // A zero in that place announces one size per sample.
    const bool uniform =
        !track.sizes.empty() &&
        std::all_of(track.sizes.begin(), track.sizes.end(), [&](std::uint32_t size) { return size == track.sizes[0]; });
    const auto stsz = box.open_full("stsz", 0, 0);
    box.u32(uniform ? track.sizes[0] : 0);
    box.u32(static_cast<std::uint32_t>(track.sizes.size()));
    if (!uniform) {
        for (const std::uint32_t size : track.sizes) {
            box.u32(size);
        }
    }
    box.close(stsz);

    // The box type fixes the width for the whole table, so one offset past 32 bits moves all of
    // this track's offsets to 64 bits.
    const bool wide = std::any_of(track.chunk_offsets.begin(), track.chunk_offsets.end(), needs_wide);
    const auto offsets = box.open_full(wide ? "co64" : "stco", 0, 0);
    box.u32(static_cast<std::uint32_t>(track.chunk_offsets.size()));
    for (const std::uint64_t offset : track.chunk_offsets) {
        if (wide) {
            box.u64(offset);
        } else {
            box.u32(static_cast<std::uint32_t>(offset));
        }
    }
    box.close(offsets);

    box.close(stbl);
}

// One edit over the whole track that starts at the encoder's delay, so players drop the priming frames
// and a sound track's first heard frame lines up with the video's first frame.
void write_edts(BoxWriter& box, const TrackTable& track, const StreamParameters& stream) {
    // The two edit fields use different units: the start is in sound ticks (1024 skips one frame),
    // the duration in movie ticks.
    const std::uint32_t delay = stream.sound_delay;
    const std::uint64_t duration = sound_edit_ticks(track, stream);
    const bool wide = needs_wide(duration);
    const auto edts = box.open("edts");
    const auto elst = box.open_full("elst", wide ? 1 : 0, 0);
    box.u32(1);
    if (wide) {
        box.u64(duration);
        box.u64(delay);
    } else {
        box.u32(static_cast<std::uint32_t>(duration));
        box.u32(delay);
    }
    box.u16(1);  // rate 1.0
    box.u16(0);
    box.close(elst);
    box.close(edts);
}

// Needs finished tables: the samples ended and the chunks written. Because the moov follows the
// media, its own size does not shift the chunk offsets it stores.
Bytes build_moov(const std::vector<TrackTable>& tracks, const StreamParameters& stream) {
    BoxWriter box;
    std::uint64_t movie_duration = 0;
    for (const TrackTable& track : tracks) {
        movie_duration = std::max(movie_duration, track_duration(track, stream));
    }
    const auto moov = box.open("moov");
    const bool wide = needs_wide(movie_duration);
    const auto mvhd = box.open_full("mvhd", wide ? 1 : 0, 0);
    time_fields(box, wide, movie_duration, k_movie_timescale, true);
    box.u32(0x00010000);  // rate 1.0
    box.u16(0x0100);      // volume 1.0
    box.zeros(10);
    for (const std::uint32_t value : k_unity_matrix) {
        box.u32(value);
    }
    box.zeros(24);
    // The next free track number; start numbers the tracks from 1 without gaps.
    box.u32(static_cast<std::uint32_t>(tracks.size() + 1));
    box.close(mvhd);

    for (const TrackTable& track : tracks) {
        const auto trak = box.open("trak");
        write_tkhd(box, track, stream);
        if (!track.video) {
            write_edts(box, track, stream);
        }
        const auto mdia = box.open("mdia");
        write_mdhd(box, track);
        write_hdlr(box, track.video ? "vide" : "soun");
        const auto minf = box.open("minf");
        if (track.video) {
            const auto vmhd = box.open_full("vmhd", 0, 0x000001);
            box.zeros(8);
            box.close(vmhd);
        } else {
            const auto smhd = box.open_full("smhd", 0, 0);
            box.zeros(4);
            box.close(smhd);
        }
        write_dinf(box);
        write_stbl(box, track, stream);
        box.close(minf);
        box.close(mdia);
        box.close(trak);
    }
    box.close(moov);
    return box.bytes();
}

Bytes ftyp_box() {
    BoxWriter box;
    const auto at = box.open("ftyp");
    box.fourcc("isom");
    box.u32(512);
    for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) {
        box.fourcc(brand);
    }
    box.close(at);
    return box.bytes();
}

// How long the last video sample lasts: long enough for the video to cover the longest sound track, at
// least a frame and at most the tail.
Result<Duration> last_video_duration(std::span<const VideoSample> video, AacFrameSource& audio,
                                     const StreamParameters& stream) {
    const Duration frame = Duration(1s) / stream.fps;
    const Duration tail = stream.tail;
    // The minimum marks that no sound frame was found, in which case the last picture simply lasts
    // the tail.
    Duration audio_span = Duration::min();
    for (std::size_t t = 0; t < audio.track_count(); ++t) {
        auto count = audio.frame_count(t);
        if (!count) {
            return std::move(count).error();
        }
        if (*count == 0) {
            continue;
        }
        auto first = audio.frame(t, 0);
        auto last = audio.frame(t, *count - 1);
        if (!first || !last) {
            return (!first ? first : last).error();
        }
        if (*first && *last) {
            // Only lengths are compared, not end times. The sound's last frame start is extended
            // by one frame to reach its end.
            audio_span = std::max(audio_span, (*last)->time - (*first)->time + k_aac_frame_time);
        }
    }
    if (audio_span == Duration::min()) {
        return tail;
    }
    const Duration video_span = video.back().time - video.front().time;
    const Duration beyond = std::max(audio_span - video_span, Duration::zero());
    // With a tail of 100 ms and a frame of 16 ms, sound reaching 40 ms beyond gives 40, 5 ms gives
    // 16 and 500 ms gives 100. The inner minimum lets a tail shorter than a frame win.
    return std::min(tail, std::max(std::min(tail, frame), beyond));
}

// What an MP4 sample entry cannot hold fails before any sample is written.
Result<void> check_stream(const StreamParameters& stream) {
    if (stream.width > 0xFFFF || stream.height > 0xFFFF) {
        return ErrorReport("frame size " + std::to_string(stream.width) + " x " + std::to_string(stream.height) +
                           " does not fit an MP4 sample entry");
    }
    // write_avc1 reads bytes 1 to 3 of the SPS.
    if (stream.codec.sps.size() < 4) {
        return ErrorReport("sequence parameter set too short");
    }
    return {};
}

}  // namespace

// Counted by the same adapter clip_mux_to wraps this sound in, so the number agrees with the
// tracks it writes.
std::size_t clip_sound_track_count(std::span<const AacTrack> tracks) { return AacTrackFrames(tracks).track_count(); }

// Lives on the heap, so moving the writer leaves the buffer and its reference to the sink in
// place. The sink is not owned and must outlive the writer.
struct Mp4StreamWriter::State {
    explicit State(Mp4Sink& sink) : sink(sink), out(sink) {}
    Mp4Sink& sink;
    BufferedOutput out;
    // Where the mdat header begins: the origin of its size and the place finish patches.
    std::uint64_t mdat_at = 0;
    std::vector<TrackTable> tables;
};

Mp4StreamWriter::Mp4StreamWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Mp4StreamWriter::Mp4StreamWriter(Mp4StreamWriter&&) noexcept = default;
Mp4StreamWriter& Mp4StreamWriter::operator=(Mp4StreamWriter&&) noexcept = default;
// The move members and destructor are defaulted here because the unique_ptr needs the complete
// State to delete it.
Mp4StreamWriter::~Mp4StreamWriter() = default;

Result<Mp4StreamWriter> Mp4StreamWriter::start(Mp4Sink& sink, std::size_t sound_tracks) {
    auto state = std::make_unique<State>(sink);
    if (auto written = state->out.write(ftyp_box()); !written) {
        return std::move(written).error();
    }
    state->mdat_at = state->out.position();
    // An empty mdat box followed by an 8-byte filler box. If the data stays within 32 bits, finish
    // patches just the first size and the filler becomes unused payload; otherwise the 64-bit size
    // overwrites the filler, so no sample has to move.
    constexpr std::uint8_t headers[16] = {0, 0, 0, 8, 'm', 'd', 'a', 't', 0, 0, 0, 8, 'w', 'i', 'd', 'e'};
    if (auto written = state->out.write(headers); !written) {
        return std::move(written).error();
    }
    // Table 0 is the video and sound track t is table t + 1; the add methods rely on this layout.
    state->tables.resize(1 + sound_tracks);
    for (std::size_t t = 0; t < state->tables.size(); ++t) {
        TrackTable& table = state->tables[t];
        table.id = static_cast<std::uint32_t>(t + 1);
        table.video = t == 0;
        table.timescale = t == 0 ? k_video_timescale : k_sound_timescale;
    }
    return Mp4StreamWriter(std::move(state));
}

Result<void> Mp4StreamWriter::add_video(Duration time, SharedBytes access_unit, bool keyframe,
                                        std::optional<Duration> last) {
    // The buffer is shared with the sample, not moved into it, because the split below still reads
    // through access_unit.
    PendingSample pending{access_unit, {}, keyframe};
    for (const auto unit : annexb_split(*access_unit)) {
        if (nal_kept(unit)) {
            pending.units.push_back(unit);
        }
    }
    TrackTable& video = state_->tables[0];
    if (auto added = add_timed(video, time, std::move(pending), state_->out); !added || !last) {
        return added;
    }
    // At least one tick, so rounding cannot leave the last picture with no duration.
    return end_track(video, std::max<std::uint64_t>(1, time_to_ticks(*last, k_video_timescale)), state_->out);
}

Result<void> Mp4StreamWriter::add_sound(std::size_t track, Duration time, SharedBytes frame, bool last) {
    // Sound tracks are numbered from 0. With two of them there are three tables, so track 2 gives
    // 3 >= 3 and is refused.
    if (track + 1 >= state_->tables.size()) {
        return ErrorReport("no sound track " + std::to_string(track));
    }
    TrackTable& sound = state_->tables[track + 1];
    if (auto added = add_timed(sound, time, PendingSample{std::move(frame), {}, true}, state_->out); !added || !last) {
        return added;
    }
    return end_track(sound, k_aac_frame_ticks, state_->out);
}

Result<void> Mp4StreamWriter::finish(const StreamParameters& stream, Duration last_video) {
    State& state = *state_;
    // A lone sample added without a last duration has no recorded size yet and is found only in
    // held.
    if (state.tables[0].sizes.empty() && !state.tables[0].held) {
        return ErrorReport("replay buffer is empty");
    }
    if (auto checked = check_stream(stream); !checked) {
        return checked;
    }
    // Tracks already ended through their last sample hold nothing, and end_track leaves them as
    // they are.
    for (TrackTable& table : state.tables) {
        const std::uint64_t last =
            table.video ? std::max<std::uint64_t>(1, time_to_ticks(last_video, k_video_timescale)) : k_aac_frame_ticks;
        if (auto ended = end_track(table, last, state.out); !ended) {
            return ended;
        }
    }
    for (TrackTable& table : state.tables) {
        if (auto written = write_chunk(table, state.out); !written) {
            return written;
        }
    }
    // The patch goes straight to the sink. In a short clip the header itself may still be in the
    // buffer, so it has to be handed over first.
    if (auto flushed = state.out.flush(); !flushed) {
        return flushed;
    }

    // Taken before the moov is written, so it spans the 16 header bytes and the samples and
    // nothing after them.
    const std::uint64_t mdat_size = state.out.position() - state.mdat_at;
    BoxWriter size;
    // Size 1 tells readers that the real size follows the type as 64 bits. This form patches 16
    // bytes, the other only the first 4.
    if (needs_wide(mdat_size)) {
        size.u32(1);
        size.fourcc("mdat");
        size.u64(mdat_size);
    } else {
        size.u32(static_cast<std::uint32_t>(mdat_size));
    }
    if (auto patched = state.sink.patch(state.mdat_at, size.bytes()); !patched) {
        return patched;
    }
    if (auto written = state.out.write(build_moov(state.tables, stream)); !written) {
        return written;
    }
    if (auto flushed = state.out.flush(); !flushed) {
        return flushed;
    }
    return state.sink.finish();
}

Result<void> clip_mux_to(Mp4Sink& sink, std::span<const VideoSample> video, std::span<const AacTrack> audio,
                         const StreamParameters& stream) {
    AacTrackFrames frames(audio);
    return clip_mux_to(sink, video, frames, stream);
}

Result<void> clip_mux_to(Mp4Sink& sink, std::span<const VideoSample> video, AacFrameSource& audio,
                         const StreamParameters& stream) {
    if (video.empty()) {
        return ErrorReport("replay buffer is empty");
    }
    // finish checks again, but by then the ftyp and samples would already have gone out.
    if (auto checked = check_stream(stream); !checked) {
        return checked;
    }
    const std::size_t sound_count = audio.track_count();
    auto writer = Mp4StreamWriter::start(sink, sound_count);
    if (!writer) {
        return std::move(writer).error();
    }
    // Samples go out by time, the video first and then the sound tracks in order where times are equal.
    // Sound frames come in time order already; the video is put in order here.
    std::vector<std::uint32_t> video_order(video.size());
    // Indices are sorted, so the samples stay where they are; the stable sort keeps the given
    // order for equal times.
    for (std::size_t k = 0; k < video.size(); ++k) {
        video_order[k] = static_cast<std::uint32_t>(k);
    }
    std::stable_sort(video_order.begin(), video_order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return video[a].time < video[b].time; });
    // The next unsent frame of each sound track, empty once the track has run out; next holds that
    // frame's index.
    std::vector<std::optional<AacFrame>> heads(sound_count);
    std::vector<std::size_t> next(sound_count, 0);
    for (std::size_t t = 0; t < sound_count; ++t) {
        auto head = audio.frame(t, 0);
        if (!head) {
            return std::move(head).error();
        }
        heads[t] = std::move(*head);
    }
    std::optional<Duration> last_video;
    for (std::size_t v = 0;;) {
        std::optional<std::size_t> track;  // the sound track whose frame goes next, if one does
        std::optional<Duration> earliest;
        if (v < video_order.size()) {
            earliest = video[video_order[v]].time;
        }
        for (std::size_t t = 0; t < sound_count; ++t) {
            // Strictly earlier, so on a tie the video keeps its turn, and then the lower sound
            // track. Video at 0 and 33 ms with sound at 0 and 21 ms goes out as video 0, sound 0,
            // sound 21, video 33.
            if (heads[t] && (!earliest || heads[t]->time < *earliest)) {
                earliest = heads[t]->time;
                track = t;
            }
        }
        if (!earliest) {
            break;
        }
        Result<void> added;
        if (!track) {
            const VideoSample& sample = video[video_order[v]];
            ++v;
            if (v == video_order.size()) {
                // Each track ends with its last sample, so a full last chunk goes out in time order like the
                // others.
                auto duration = last_video_duration(video, audio, stream);
                if (!duration) {
                    return std::move(duration).error();
                }
                last_video = *duration;
            }
            added = writer->add_video(sample.time, sample.data, sample.keyframe, last_video);
        } else {
            const std::size_t t = *track;
            // The following frame is fetched before the current one is sent, since its absence
            // tells add_sound that this is the track's last.
            auto following = audio.frame(t, ++next[t]);
            if (!following) {
                return std::move(following).error();
            }
            const AacFrame frame = std::move(*heads[t]);
            heads[t] = std::move(*following);
            added = writer->add_sound(t, frame.time, frame.data, !heads[t]);
        }
        if (!added) {
            return added;
        }
    }
    // Video is not empty, so the loop has sent its final sample and set last_video. That sample
    // has already ended the track, so finish does not apply the duration again.
    return writer->finish(stream, *last_video);
}

}  // namespace galvony::core
