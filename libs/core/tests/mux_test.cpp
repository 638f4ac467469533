/*
 * Tests the writing of clips as MP4: splitting Annex B streams, finding parameter sets, muxing
 * video and sound, and the uuid box that names the sound tracks. One test spells out a tiny file
 * byte by byte with Expect and the box helpers and compares the whole of it. Others mux small
 * clips into a temporary directory and read single fields back through find_box, read_be and
 * read_tables. Files of 4 GiB and more go to CountingSink, which keeps only the parts that the
 * checks look at.
 */
#include "galvony/core/mux.h"

#include <gtest/gtest.h>

#include "galvony/testing/temp_dir.h"
#include "mp4_reader.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using testing::find_box;
using testing::read_be;

// Takes ints so that the byte lists in the tests need no casts; each value is cut to its low 8
// bits.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Byte strings are compared as text, so that a failed check prints them readably: 0x09 0x10
// becomes "09 10 " with a space after each byte.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
        text += ' ';
    }
    return text;
}

std::string as_text(std::span<const std::uint8_t> unit) { return hex(unit); }

TEST(AnnexB, SplitsOnStartCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    // In the first case the leading zero of a four-byte code must not stay on the unit before it:
    // 09 10, not 09 10 00. In the third, the zeros after 0x41 are cut, and the two codes that
    // follow each other directly enclose an empty unit, which is left out.
    const Case cases[] = {
        {"three- and four-byte codes leave no stray zero",
         bytes_of({0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xEE}),
         {bytes_of({0x09, 0x10}), bytes_of({0x67, 0x64}), bytes_of({0x68, 0xEE})}},
        {"bytes before the first code are ignored", bytes_of({7, 7, 0, 0, 1, 0x65, 1}), {bytes_of({0x65, 1})}},
        {"trailing zeros are cut and empty units left out",
         bytes_of({0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0, 0, 1, 0x41, 2, 0}),
         {bytes_of({0x41}), bytes_of({0x41, 2})}},
        {"no start code", bytes_of({1, 2, 3, 0, 0}), {}},
        {"matches do not overlap", bytes_of({0, 0, 1, 0, 0, 1, 5}), {bytes_of({5})}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const auto unit : annexb_split(c.stream)) {
            got.push_back(as_text(unit));
        }
        std::vector<std::string> want;
        for (const Bytes& unit : c.units) {
            want.push_back(as_text(unit));
        }
        EXPECT_EQ(got, want) << c.name;
    }
}

// The low five bits of a unit's first byte are its H.264 type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice). Both sets must turn up before the first
// slice, otherwise there is no configuration at all. The result holds them without start codes.
TEST(AnnexB, ParameterSetsComeFromBeforeTheFirstSlice) {
    struct Case {
        const char* name;
        Bytes stream;
        std::optional<CodecConfig> expected;
    };
    const Bytes sps = bytes_of({0x67, 0x64, 0x00, 0x1F, 0xAC});
    const Bytes pps = bytes_of({0x68, 0xEE, 0x3C, 0x80});
    const Case cases[] = {
        {"AUD, SPS, PPS, SEI, IDR",
         bytes_of({0, 0, 0,    1,    0x09, 0x10, 0, 0, 0, 1,    0x67, 0x64, 0x00, 0x1F, 0xAC, 0,   0,
                   0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 1, 0x06, 5,    0,    0,    1,    0x65, 0x88}),
         CodecConfig{sps, pps}},
        {"the first of each wins", bytes_of({0, 0,    1,    0x67, 0x64, 0x00, 0x1F, 0xAC, 0,    0, 1, 0x67, 9, 0,   0,
                                             1, 0x68, 0xEE, 0x3C, 0x80, 0,    0,    1,    0x68, 9, 0, 0,    1, 0x65}),
         CodecConfig{sps, pps}},
        {"a PPS after the slice does not count",
         bytes_of({0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 1, 0x41, 1, 0, 0, 1, 0x68, 0xEE}), std::nullopt},
        {"no slice: the whole stream is searched",
         bytes_of({0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80}), CodecConfig{sps, pps}},
        {"a P slice alone", bytes_of({0, 0, 1, 0x41, 1}), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_parameter_sets(c.stream), c.expected) << c.name;
    }
}

// The expected file, box by box, spelled out independently of the writer.
class Expect {
public:
    // Each writer returns the object itself, so a box body reads as one chain in file order.
    Expect& u8(int value) {
        bytes_.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    // The wider fields are built from the narrower ones, high part first, as MP4 is big-endian:
    // u32(3600) gives 00 00 0E 10. A value too large for its field loses its upper bits silently.
    Expect& u16(std::uint32_t value) { return u8(static_cast<int>(value >> 8)).u8(static_cast<int>(value & 0xFF)); }
    Expect& u24(std::uint32_t value) { return u8(static_cast<int>((value >> 16) & 0xFF)).u16(value & 0xFFFF); }
    Expect& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    Expect& text(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    Expect& raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Expect& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    // The identity transform of the track and movie headers. The first two columns are 16.16 fixed
    // point, where 0x00010000 is 1.0, and the last is 2.30, where 1.0 is 0x40000000.
    Expect& matrix() {
        return u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000);
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// The size counts its own four bytes and the type as well, so an empty body gives 8 and a body of
// four bytes 12.
Bytes box(std::string_view type, const Expect& body) {
    Expect out;
    out.u32(static_cast<std::uint32_t>(8 + body.bytes().size())).text(type).raw(body.bytes());
    return out.bytes();
}
// Puts one byte of version and three of flags before the body, so the box is 12 bytes longer than
// the body given.
Bytes full_box(std::string_view type, int version, std::uint32_t flags, const Expect& body) {
    Expect out;
    out.u8(version).u24(flags).raw(body.bytes());
    return box(type, out);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// One data reference whose flag 1 says that the media lie in this same file, which is why the url
// box carries no address.
Bytes dinf() {
    return box("dinf", Expect().raw(full_box("dref", 0, 0, Expect().u32(1).raw(full_box("url ", 0, 1, Expect())))));
}

// The final zero byte is an empty handler name, which still needs its terminator.
Bytes hdlr(std::string_view handler) { return full_box("hdlr", 0, 0, Expect().u32(0).text(handler).zeros(12).u8(0)); }

// Flags 3 mark the track as enabled and used in the movie. The duration is in the movie's
// timescale of 1000 a second, not the track's own. Volume is 8.8 fixed point, 1.0 for sound and 0
// for pictures, and the sizes are 16.16, so a width of 64 is stored as 0x00400000.
Bytes tkhd(std::uint32_t id, std::uint32_t duration, bool sound, std::uint32_t width, std::uint32_t height) {
    return full_box("tkhd", 0, 3,
                    Expect()
                        .u32(0)
                        .u32(0)
                        .u32(id)
                        .u32(0)
                        .u32(duration)
                        .zeros(8)
                        .u16(0)
                        .u16(0)
                        .u16(sound ? 0x0100 : 0)
                        .u16(0)
                        .matrix()
                        .u32(width << 16)
                        .u32(height << 16));
}

// Here the duration is in the track's own timescale. 0x55C4 is the language "und", packed as three
// letters of five bits each: 21, 14 and 4.
Bytes mdhd(std::uint32_t timescale, std::uint32_t duration) {
    return full_box("mdhd", 0, 0, Expect().u32(0).u32(0).u32(timescale).u32(duration).u16(0x55C4).u16(0));
}

// Nested descriptors, each a tag, a length and a body, so the lengths depend on one another: 17 is
// 13 bytes of decoder fields plus the 2 + 2 of the AAC setup, and 25 is 3 + (2 + 17) + (2 + 1).
// Adding a field means changing each length around it. 0x11 0x90 stands for AAC-LC at 48 kHz in
// stereo. `largest` is the size of the track's largest frame.
Bytes esds(std::uint32_t largest) {
    return full_box("esds", 0, 0,
                    Expect()
                        .u8(0x03)
                        .u8(25)
                        .u16(0)
                        .u8(0)
                        .u8(0x04)
                        .u8(17)
                        .u8(0x40)
                        .u8(0x15)
                        .u24(largest)
                        .u32(160000)
                        .u32(160000)
                        .u8(0x05)
                        .u8(2)
                        .u8(0x11)
                        .u8(0x90)
                        .u8(0x06)
                        .u8(1)
                        .u8(0x02));
}

// `ticks` is the full media length at 48000 a second, priming frame included, and goes into mdhd;
// tkhd and the edit hold the presented length in milliseconds instead.
Bytes sound_trak(std::uint32_t id, std::uint32_t ticks, const Bytes& sample_tables, std::uint32_t largest) {
    const Bytes mp4a = box(
        "mp4a", Expect().zeros(6).u16(1).zeros(8).u16(2).u16(16).u16(0).u16(0).u32(48000u << 16).raw(esds(largest)));
    const Bytes stbl = box("stbl", Expect().raw(full_box("stsd", 0, 0, Expect().u32(1).raw(mp4a))).raw(sample_tables));
    const Bytes minf = box("minf", Expect().raw(full_box("smhd", 0, 0, Expect().u32(0))).raw(dinf()).raw(stbl));
    // One edit from the encoder's delay on: players skip the priming frames, and the track lasts as long as
    // its edit.
    const std::uint32_t edit = ticks > 1024 ? (ticks - 1024) * 1000 / 48000 : 0;
    const Bytes edts =
        box("edts", Expect().raw(full_box("elst", 0, 0, Expect().u32(1).u32(edit).u32(1024).u16(1).u16(0))));
    return box("trak", Expect()
                           .raw(tkhd(id, edit, true, 0, 0))
                           .raw(edts)
                           .raw(box("mdia", Expect().raw(mdhd(48000, ticks)).raw(hdlr("soun")).raw(minf))));
}

struct TinyClip {
    std::vector<VideoSample> video;
    std::vector<AacTrack> audio;
    StreamParameters stream;
};

SharedBytes shared(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// A small clip with many of the odd cases in it: three- and four-byte start codes, units that must
// not reach the samples, a trailing zero, an empty game track between two filled ones and an empty
// call track at the end. The mix frames differ in size and the mic frames do not, so both forms of
// the size table are needed.
TinyClip tiny_clip() {
    TinyClip clip;
    clip.stream.codec = {bytes_of({0x67, 0x64, 0x00, 0x1F, 0xAC}), bytes_of({0x68, 0xEE, 0x3C, 0x80})};
    clip.stream.tail = 50ms;
    clip.stream.width = 64;
    clip.stream.height = 48;
    clip.stream.fps = 30;
    clip.video = {
        {0ns, shared(bytes_of({0,    0,    0,    1,    0x09, 0x10, 0,    0,    0,    1,    0x67, 0x64, 0x00,
                               0x1F, 0xAC, 0,    0,    0,    1,    0x68, 0xEE, 0x3C, 0x80, 0,    0,    1,
                               0x06, 0x05, 0x01, 0xAA, 0,    0,    1,    0x65, 0x88, 0x84, 0x21})),
         true},
        {33333333ns, shared(bytes_of({0, 0, 0, 1, 0x41, 0x9A, 0x02})), false},
        {66666667ns, shared(bytes_of({0, 0, 1, 0x41, 0x9A, 0x04, 0})), false},
    };
    const Bytes mix_frames[] = {bytes_of({0x21, 0x10, 0x04}), bytes_of({0x21, 0x10, 0x05, 0x06}),
                                bytes_of({0x21, 0x11}), bytes_of({0x21, 0x12, 0x07}), bytes_of({0x21, 0x13, 0x08})};
    AacTrack mix;
    // One AAC frame is 1024 positions, at 48 kHz about 21.3 ms, so five frames span 5120 ticks.
    for (std::uint64_t k = 0; k < 5; ++k) {
        mix.push_back({position_to_time(1024 * k), shared(mix_frames[k])});
    }
    AacTrack mic = {{0ns, shared(bytes_of({0xDE, 0xAD}))}, {position_to_time(1024), shared(bytes_of({0xBE, 0xEF}))}};
    clip.audio = {mix, {}, mic, {}};
    return clip;
}

TEST(ClipMux, TinyClipGoldenBytes) {
    galvony::testing::TempDir dir;
    const TinyClip clip = tiny_clip();
    ASSERT_TRUE(clip_mux(dir / "tiny.mp4", clip.video, clip.audio, clip.stream).has_value());
    const std::string file = galvony::testing::read_file(dir / "tiny.mp4");
    const Bytes written(file.begin(), file.end());

    // 32 bytes long: 8 of header, brand and version, then three more brands. The offsets further
    // down rest on this.
    const Bytes ftyp = box("ftyp", Expect().text("isom").u32(512).text("isom").text("iso2").text("avc1").text("mp41"));
    // 65 is 16 bytes of header and wide box, 16 + 7 + 7 of video, 15 of mix and 4 of mic. The
    // samples therefore begin at 32 + 16 = 48, the mix at 78 and the mic at 93. The wide box is an
    // 8-byte filler that leaves room for a 64-bit size.
    const Bytes mdat = cat({
        Expect().u32(65).text("mdat").u32(8).text("wide").bytes(),
        // Video: SEI and IDR slice with 4-byte lengths (AUD, SPS and PPS dropped), then two P slices.
        bytes_of({0, 0, 0, 4, 0x06, 0x05, 0x01, 0xAA, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21}),
        bytes_of({0, 0, 0, 3, 0x41, 0x9A, 0x02, 0, 0, 0, 3, 0x41, 0x9A, 0x04}),
        // The mix chunk, then the mic chunk; the game track has no samples and the call track is dropped.
        bytes_of({0x21, 0x10, 0x04, 0x21, 0x10, 0x05, 0x06, 0x21, 0x11, 0x21, 0x12, 0x07, 0x21, 0x13, 0x08}),
        bytes_of({0xDE, 0xAD, 0xBE, 0xEF}),
    });

    // The movie lasts as long as its longest track, here the video with 106 ms. The closing 5 is
    // the next free track ID after one video and three sound tracks.
    const Bytes mvhd = full_box(
        "mvhd", 0, 0,
        Expect().u32(0).u32(0).u32(1000).u32(106).u32(0x00010000).u16(0x0100).zeros(10).matrix().zeros(24).u32(5));
    // In avcC the bytes 0x64, 0x00 and 0x1F repeat the second to fourth byte of the SPS. The low
    // two bits of 0xFF hold 3, meaning lengths of 4 bytes before each unit, and the low five bits
    // of 0xE1 say that one SPS follows. 0x00480000 is 72 dpi in 16.16.
    const Bytes avc1 = box("avc1", Expect()
                                       .zeros(6)
                                       .u16(1)
                                       .zeros(16)
                                       .u16(64)
                                       .u16(48)
                                       .u32(0x00480000)
                                       .u32(0x00480000)
                                       .u32(0)
                                       .u16(1)
                                       .zeros(32)
                                       .u16(0x18)
                                       .u16(0xFFFF)
                                       .raw(box("avcC", Expect()
                                                            .u8(1)
                                                            .u8(0x64)
                                                            .u8(0x00)
                                                            .u8(0x1F)
                                                            .u8(0xFF)
                                                            .u8(0xE1)
                                                            .u16(5)
                                                            .raw(clip.stream.codec.sps)
                                                            .u8(1)
                                                            .u16(4)
                                                            .raw(clip.stream.codec.pps))));
    // Frames at 0, 1/30 and 2/30 s; the last lasts until the longer sound track ends (5 AAC frames).
    const Bytes video_stbl =
        box("stbl", Expect()
                        .raw(full_box("stsd", 0, 0, Expect().u32(1).raw(avc1)))
                        .raw(full_box("stts", 0, 0, Expect().u32(2).u32(2).u32(3000).u32(1).u32(3600)))
                        .raw(full_box("stss", 0, 0, Expect().u32(1).u32(1)))
                        .raw(full_box("stsc", 0, 0, Expect().u32(1).u32(1).u32(3).u32(1)))
                        .raw(full_box("stsz", 0, 0, Expect().u32(0).u32(3).u32(16).u32(7).u32(7)))
                        .raw(full_box("stco", 0, 0, Expect().u32(1).u32(48))));
    // 9600 is the sum of the sample durations, 3000 + 3000 + 3600. That equals the five AAC
    // frames, 5120 / 48000 s, at 90000 ticks a second, and is 106 ms when rounded down for tkhd.
    const Bytes video_trak = box(
        "trak",
        Expect()
            .raw(tkhd(1, 106, false, 64, 48))
            .raw(box("mdia", Expect()
                                 .raw(mdhd(90000, 9600))
                                 .raw(hdlr("vide"))
                                 .raw(box("minf", Expect()
                                                      .raw(full_box("vmhd", 0, 1, Expect().u16(0).u16(0).u16(0).u16(0)))
                                                      .raw(dinf())
                                                      .raw(video_stbl))))));
    // Every AAC frame can be decoded by itself, so stss lists all five. The sizes differ, so stsz
    // gives 0 as the common size and then each one.
    const Bytes mix_tables = cat({
        full_box("stts", 0, 0, Expect().u32(1).u32(5).u32(1024)),
        full_box("stss", 0, 0, Expect().u32(5).u32(1).u32(2).u32(3).u32(4).u32(5)),
        full_box("stsc", 0, 0, Expect().u32(1).u32(1).u32(5).u32(1)),
        full_box("stsz", 0, 0, Expect().u32(0).u32(5).u32(3).u32(4).u32(2).u32(3).u32(3)),
        full_box("stco", 0, 0, Expect().u32(1).u32(78)),
    });
    // The empty game track is still written, since the mic track comes after it and a track is
    // known by its place. Its tables hold no entries, and there is no stss.
    const Bytes empty_tables = cat({
        full_box("stts", 0, 0, Expect().u32(0)),
        full_box("stsc", 0, 0, Expect().u32(0)),
        full_box("stsz", 0, 0, Expect().u32(0).u32(0)),
        full_box("stco", 0, 0, Expect().u32(0)),
    });
    // Both frames are 2 bytes long, so stsz gives that as the common size with the count and no
    // list.
    const Bytes mic_tables = cat({
        full_box("stts", 0, 0, Expect().u32(1).u32(2).u32(1024)),
        full_box("stss", 0, 0, Expect().u32(2).u32(1).u32(2)),
        full_box("stsc", 0, 0, Expect().u32(1).u32(1).u32(2).u32(1)),
        full_box("stsz", 0, 0, Expect().u32(2).u32(2)),
        full_box("stco", 0, 0, Expect().u32(1).u32(93)),
    });
    // The last argument of each sound track is the largest frame: 4 bytes in the mix, 2 in the
    // mic, 0 where there is none.
    const Bytes moov = box("moov", Expect()
                                       .raw(mvhd)
                                       .raw(video_trak)
                                       .raw(sound_trak(2, 5120, mix_tables, 4))
                                       .raw(sound_trak(3, 0, empty_tables, 0))
                                       .raw(sound_trak(4, 2048, mic_tables, 2)));
    const Bytes expected = cat({ftyp, mdat, moov});
    // Box by box first, so a mismatch names the box.
    for (const char* path : {"ftyp", "moov/mvhd", "moov/trak[0]", "moov/trak[1]", "moov/trak[2]", "moov/trak[3]"}) {
        const auto got = find_box(written, path);
        const auto want = find_box(expected, path);
        ASSERT_TRUE(got && want) << path;
        EXPECT_EQ(hex(std::span(written).subspan(got->offset, got->size)),
                  hex(std::span(expected).subspan(want->offset, want->size)))
            << path;
    }
    // Covers what the loop leaves out: the mdat, the header of moov and the order of the boxes.
    EXPECT_EQ(hex(written), hex(expected));
}

// With no sound in any track, no sound track is written at all, in contrast to an empty one that
// stands before a filled one.
TEST(ClipMux, OnlyTheVideoTrackWhenNoSoundHasFrames) {
    galvony::testing::TempDir dir;
    TinyClip clip = tiny_clip();
    clip.audio = {{}, {}, {}, {}};
    ASSERT_TRUE(clip_mux(dir / "silent.mp4", clip.video, clip.audio, clip.stream).has_value());
    const std::string file = galvony::testing::read_file(dir / "silent.mp4");
    const Bytes written(file.begin(), file.end());
    EXPECT_TRUE(find_box(written, "moov/trak[0]"));
    EXPECT_FALSE(find_box(written, "moov/trak[1]"));
    const auto mvhd = find_box(written, "moov/mvhd");
    // The next track ID is the last field of mvhd, so it is read from the end of the box.
    EXPECT_EQ(read_be(written, mvhd->offset + mvhd->size - 4, 4), 2u) << "next track ID";
    // Without sound the last frame lasts the tail: 50 ms.
    const auto stts = find_box(written, "moov/trak[0]/mdia/minf/stbl/stts");
    // In stts the entry count stands at 12, after the header, version and flags, and pairs of
    // count and duration follow from 16. Offsets 24 and 28 are the second pair, which is the last
    // frame alone: 50 ms at 90 ticks each is 4500.
    EXPECT_EQ(read_be(written, stts->offset + 12, 4), 2u);
    EXPECT_EQ(read_be(written, stts->offset + 24, 4), 1u);
    EXPECT_EQ(read_be(written, stts->offset + 28, 4), 4500u);
}

TEST(ClipMux, LastVideoSampleCoversTheLongestSoundTrack) {
    struct Case {
        const char* name;
        std::optional<Duration> audio_beyond_video;  // nothing: no sound
        std::uint32_t last_ticks;
    };
    // The wait after the last frame is what the sound has beyond it, but at least one frame and at
    // most the tail. At 90000 ticks a second, 0.1 s is 9000, one frame at 60 fps is 1500 and the
    // tail of 500 ms is 45000; 3 s would be 270000 and is capped.
    const Case cases[] = {
        {"no sound: the tail", std::nullopt, 45000},
        {"sound 0.1 s longer", 100ms, 9000},
        {"sound shorter: one frame", -200ms, 1500},
        {"sound far longer: at most the tail", 3s, 45000},
    };
    for (const Case& c : cases) {
        StreamParameters stream{{bytes_of({0x67, 0x64, 0, 0x1F}), bytes_of({0x68})}, 500ms, 16, 16, 60};
        std::vector<VideoSample> video = {{1s, shared(bytes_of({0, 0, 1, 0x65, 1})), true},
                                          {2s, shared(bytes_of({0, 0, 1, 0x41, 1})), false}};
        std::vector<AacTrack> audio(1);
        if (c.audio_beyond_video) {
            // Audio span = last - first + one AAC frame = video span + the wanted difference.
            const Duration last = 1s + *c.audio_beyond_video - 21333333ns;
            audio[0] = {{1s, shared(bytes_of({1}))}, {1s + last, shared(bytes_of({2}))}};
        }
        galvony::testing::TempDir dir;
        ASSERT_TRUE(clip_mux(dir / "c.mp4", video, audio, stream).has_value()) << c.name;
        const std::string file = galvony::testing::read_file(dir / "c.mp4");
        const Bytes written(file.begin(), file.end());
        const auto stts = find_box(written, "moov/trak[0]/mdia/minf/stbl/stts");
        ASSERT_TRUE(stts) << c.name;
        // Two entries are certain here because the first picture lasts 90000 ticks, unlike any of
        // the expected last ones. Only then does offset 28 hold the last duration.
        ASSERT_EQ(read_be(written, stts->offset + 12, 4), 2u) << c.name;
        EXPECT_EQ(read_be(written, stts->offset + 28, 4), c.last_ticks) << c.name;
    }
}

// A sound track lasts as long as players present it (its edit, without the priming frames), and the movie
// as long as its longest track.
TEST(ClipMux, TrackDurationsAreWhatPlayersPresent) {
    struct Case {
        const char* name;
        Duration tail;
        std::optional<Duration> sound_length;
        std::uint32_t video_ms;
        std::uint32_t sound_ms;  // edit and header alike
        std::uint32_t movie_ms;
    };
    // Video at 0 and 1/30 s; sound from 0, 20 AAC frames: 19 heard after the priming one, 405 ms.
    const Case cases[] = {
        {"sound longer than the video", 100ms, std::nullopt, 133, 405, 405},
        // The last video sample covers the whole sound track, priming frame included.
        {"video longer than the sound", 900ms, std::nullopt, 426, 405, 426},
        {"sound cut at the length asked for", 100ms, 120ms, 133, 120, 133},
        {"a length past the sound changes nothing", 900ms, 2s, 426, 405, 426},
    };
    for (const Case& c : cases) {
        StreamParameters stream{{bytes_of({0x67, 0x64, 0, 0x1F}), bytes_of({0x68})}, c.tail, 16, 16, 30};
        stream.sound_length = c.sound_length;
        const std::vector<VideoSample> video = {{0s, shared(bytes_of({0, 0, 1, 0x65, 1})), true},
                                                {Duration(1s) / 30, shared(bytes_of({0, 0, 1, 0x41, 1})), false}};
        std::vector<AacTrack> audio(1);
        for (std::uint64_t k = 0; k < 20; ++k) {
            audio[0].push_back({position_to_time(1024 * k), shared(bytes_of({1, static_cast<int>(k)}))});
        }
        galvony::testing::TempDir dir;
        ASSERT_TRUE(clip_mux(dir / "c.mp4", video, audio, stream).has_value()) << c.name;
        const std::string file = galvony::testing::read_file(dir / "c.mp4");
        const Bytes written(file.begin(), file.end());
        const auto mvhd = find_box(written, "moov/mvhd");
        const auto video_tkhd = find_box(written, "moov/trak[0]/tkhd");
        const auto sound_tkhd = find_box(written, "moov/trak[1]/tkhd");
        const auto elst = find_box(written, "moov/trak[1]/edts/elst");
        ASSERT_TRUE(mvhd && video_tkhd && sound_tkhd && elst) << c.name;
        // The durations stand after the header, version, flags and the fields before them: at 28
        // in tkhd, at 24 in mvhd and, for the first edit, at 16 in elst.
        EXPECT_EQ(read_be(written, video_tkhd->offset + 28, 4), c.video_ms) << c.name;
        EXPECT_EQ(read_be(written, elst->offset + 16, 4), c.sound_ms) << c.name;
        EXPECT_EQ(read_be(written, sound_tkhd->offset + 28, 4), c.sound_ms) << c.name;
        EXPECT_EQ(read_be(written, mvhd->offset + 24, 4), c.movie_ms) << c.name;
    }
}

// Sample tables of one track, read back.
struct Tables {
    std::vector<std::uint64_t> chunk_offsets;
    std::vector<std::uint32_t> sizes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // first chunk, samples per chunk
    bool wide_offsets = false;
};

// Track 0 is the video and the sound tracks follow. The track must exist and have its stsz and
// stsc, as the boxes found are used without a check.
Tables read_tables(std::span<const std::uint8_t> file, std::size_t track) {
    Tables tables;
    const std::string stbl = "moov/trak[" + std::to_string(track) + "]/mdia/minf/stbl/";
    const auto stsz = find_box(file, stbl + "stsz");
    const auto common = read_be(file, stsz->offset + 12, 4);
    const auto count = read_be(file, stsz->offset + 16, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        // A common size other than 0 holds for every sample, and then no list follows at offset
        // 20.
        tables.sizes.push_back(
            static_cast<std::uint32_t>(common != 0 ? common : read_be(file, stsz->offset + 20 + 4 * i, 4)));
    }
    const auto stsc = find_box(file, stbl + "stsc");
    for (std::uint64_t i = 0; i < read_be(file, stsc->offset + 12, 4); ++i) {
        // Each stsc entry is 12 bytes long; the third field, the sample description, is not read.
        tables.stsc.emplace_back(static_cast<std::uint32_t>(read_be(file, stsc->offset + 16 + 12 * i, 4)),
                                 static_cast<std::uint32_t>(read_be(file, stsc->offset + 20 + 12 * i, 4)));
    }
    // A track has either the 32-bit stco or the 64-bit co64, so the second is looked for only when
    // the first is missing.
    auto offsets = find_box(file, stbl + "stco");
    if (!offsets) {
        offsets = find_box(file, stbl + "co64");
        tables.wide_offsets = true;
    }
    const int width = tables.wide_offsets ? 8 : 4;
    for (std::uint64_t i = 0; i < read_be(file, offsets->offset + 12, 4); ++i) {
        tables.chunk_offsets.push_back(
            read_be(file, offsets->offset + 16 + static_cast<std::uint64_t>(width) * i, width));
    }
    return tables;
}

TEST(ClipMux, ChunksHoldAboutOneSecondAndFollowTimeOrder) {
    // 2.5 s of video at 30 fps and two sound tracks of 2.5 s with the same frame times.
    StreamParameters stream{{bytes_of({0x67, 0x64, 0, 0x1F}), bytes_of({0x68})}, 1s / 30, 16, 16, 30};
    std::vector<VideoSample> video;
    for (int k = 0; k < 75; ++k) {
        // The byte k tells the samples apart, so a sample stored in the wrong place shows up. The
        // 1 after it keeps k = 0 from being cut off as a trailing zero.
        video.push_back(
            {Duration(1s) * k / 30, shared(bytes_of({0, 0, 1, k % 30 == 0 ? 0x65 : 0x41, k, 1})), k % 30 == 0});
    }
    std::vector<AacTrack> audio(2);
    // 117 frames are 2.496 s, which makes two chunks of 47 and a rest of 23.
    for (std::uint64_t k = 0; k < 117; ++k) {
        audio[0].push_back({position_to_time(1024 * k), shared(bytes_of({1, static_cast<int>(k), 0xA}))});
        audio[1].push_back({position_to_time(1024 * k), shared(bytes_of({2, static_cast<int>(k)}))});
    }
    galvony::testing::TempDir dir;
    ASSERT_TRUE(clip_mux(dir / "c.mp4", video, audio, stream).has_value());
    const std::string file = galvony::testing::read_file(dir / "c.mp4");
    const Bytes written(file.begin(), file.end());

    const Tables v = read_tables(written, 0);
    const Tables mix = read_tables(written, 1);
    const Tables game = read_tables(written, 2);
    using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // An stsc entry holds until the next one begins: chunks 1 and 2 have 30 samples and chunk 3
    // has 15. For the sound, 46 frames are 47104 ticks, still short of a second, and 47 are 48128.
    EXPECT_EQ(v.stsc, (Runs{{1, 30}, {3, 15}})) << "30 frames of 3000 ticks make a second";
    EXPECT_EQ(mix.stsc, (Runs{{1, 47}, {3, 23}})) << "47 AAC frames first reach 48000 ticks";
    EXPECT_EQ(game.stsc, mix.stsc);
    // Full chunks go out when their last sample is handed over, in time order, the lower track ID first on
    // equal times; the rest follow at the end in track order.
    ASSERT_EQ(v.chunk_offsets.size(), 3u);
    ASSERT_EQ(mix.chunk_offsets.size(), 3u);
    ASSERT_EQ(game.chunk_offsets.size(), 3u);
    // The video chunk fills with the picture at 0.967 s and the sound chunks with the frame at
    // 0.981 s, so the video comes first; the second round goes the same way at 1.967 s and 1.984
    // s.
    const std::vector<std::uint64_t> in_file = {v.chunk_offsets[0], mix.chunk_offsets[0], game.chunk_offsets[0],
                                                v.chunk_offsets[1], mix.chunk_offsets[1], game.chunk_offsets[1],
                                                v.chunk_offsets[2], mix.chunk_offsets[2], game.chunk_offsets[2]};
    EXPECT_TRUE(std::is_sorted(in_file.begin(), in_file.end())) << hex(Bytes(in_file.begin(), in_file.end()));
    EXPECT_EQ(v.chunk_offsets[0], 48u);

    // Every sample is where the tables say.
    const auto check_samples = [&](const Tables& tables, const auto& expected_bytes) {
        std::size_t sample = 0;
        for (std::size_t chunk = 0; chunk < tables.chunk_offsets.size(); ++chunk) {
            const std::uint32_t per_chunk = chunk < 2 ? tables.stsc[0].second : tables.stsc.back().second;
            std::uint64_t at = tables.chunk_offsets[chunk];
            for (std::uint32_t i = 0; i < per_chunk; ++i, ++sample) {
                const Bytes want = expected_bytes(sample);
                ASSERT_EQ(tables.sizes[sample], want.size());
                EXPECT_EQ(Bytes(written.begin() + static_cast<std::ptrdiff_t>(at),
                                written.begin() + static_cast<std::ptrdiff_t>(at + want.size())),
                          want);
                at += want.size();
            }
        }
    };
    check_samples(v, [](std::size_t k) {
        // In the file a 4-byte length stands where the start code was, so each video sample takes
        // 7 bytes.
        return bytes_of({0, 0, 0, 3, k % 30 == 0 ? 0x65 : 0x41, static_cast<int>(k), 1});
    });
    check_samples(mix, [](std::size_t k) { return bytes_of({1, static_cast<int>(k), 0xA}); });
    check_samples(game, [](std::size_t k) { return bytes_of({2, static_cast<int>(k)}); });
}

// Counts bytes instead of keeping them: only the file's head and its last two writes are kept (the
// muxer writes through a buffer of its own, so the moov lies in those), in buffers used again, so
// gigabytes pass through it at the cost of a copy into memory already touched.
class CountingSink final : public Mp4Sink {
public:
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        // The head is taken from the first write alone, up to 4096 bytes of it.
        if (position_ == 0) {
            head_.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min<std::size_t>(bytes.size(), k_head_bytes)));
        }
        // After the swap, last_ holds the older buffer, which the new bytes overwrite while
        // keeping its memory. After writes A, B and C, the sink has B and C.
        std::swap(last_, before_last_);
        last_.at = position_;
        last_.bytes.assign(bytes.begin(), bytes.end());
        position_ += bytes.size();
        return {};
    }
    // Patches are put aside and not applied, because the bytes they change may be gone already;
    // range lays them over its result.
    Result<void> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        patches_.push_back({offset, Bytes(bytes.begin(), bytes.end())});
        return {};
    }
    Result<void> finish() override {
        finished_ = true;
        return {};
    }

    // The bytes of [from, to) as far as they were kept, with patches applied.
    Bytes range(std::uint64_t from, std::uint64_t to) const {
        // Bytes that were not kept read as zero, so a check must ask only for the head or the last
        // two writes. `from` must not be greater than `to`.
        Bytes out(to - from);
        const auto copy = [&](const Piece& piece) {
            for (std::uint64_t i = std::max(piece.at, from); i < std::min(piece.at + piece.bytes.size(), to); ++i) {
                out[i - from] = piece.bytes[i - piece.at];
            }
        };
        // Later pieces overwrite earlier ones, and the patches come last, so the result is what a
        // real file would hold in the kept places.
        for (const Piece* piece : {&head_, &before_last_, &last_}) {
            copy(*piece);
        }
        for (const Piece& piece : patches_) {
            copy(piece);
        }
        return out;
    }
    std::uint64_t size() const { return position_; }
    bool finished() const { return finished_; }

private:
    static constexpr std::size_t k_head_bytes = 4096;
    struct Piece {
        std::uint64_t at = 0;
        Bytes bytes;
    };
    Piece head_;
    Piece before_last_;
    Piece last_;
    std::vector<Piece> patches_;
    std::uint64_t position_ = 0;
    bool finished_ = false;
};

struct Large {
    std::vector<VideoSample> video;
    std::vector<AacTrack> audio;
    StreamParameters stream{{bytes_of({0x67, 0x64, 0, 0x1F}), bytes_of({0x68})}, 2s, 16, 16, 60};
};

// One video sample that lasts 2 s (so it is written first, at offset 48) and a sound track whose frames
// share one big buffer, with a last frame sized so that the mdat holds exactly `mdat_bytes`.
Large large_clip(std::uint64_t mdat_bytes) {
    Large clip;
    clip.video = {{0s, shared(bytes_of({0, 0, 1, 0x65, 1, 2, 3})), true}};  // 8 bytes in the mdat
    constexpr std::size_t k_big = 4u << 20;
    const auto big = shared(Bytes(k_big, 0x55));
    // Takes off the 16 header bytes and the 8 of the video sample, a 4-byte length and 4 of data;
    // mdat_bytes must therefore be at least 24, or the subtraction wraps.
    std::uint64_t left = mdat_bytes - 16 - 8;
    AacTrack track;
    for (std::uint64_t k = 0; left > 0; ++k) {
        const std::uint64_t size = std::min<std::uint64_t>(left, k_big);
        // Full frames all point at the one 4 MiB buffer, so a clip of 5 GiB needs little more than
        // 8 MiB. For 0xFFFFFFFF there are 1023 full frames and a last one of 4194279 bytes.
        track.push_back({position_to_time(1024 * k), size == k_big ? big : shared(Bytes(size, 0x66))});
        left -= size;
    }
    clip.audio = {track};
    return clip;
}

TEST(ClipMux, LargeFilesGetTheExtendedMdatSizeAndCo64) {
    struct Case {
        std::uint64_t mdat_bytes;
        bool extended;
    };
    // The first value is the largest that a 32-bit size can hold, and the second is one more, so
    // the switch is tested on both sides. The third is 5 GiB, enough for chunks that begin past 4
    // GiB.
    const Case cases[] = {{0xFFFFFFFFull, false}, {0x100000000ull, true}, {0x140000000ull, true}};
    for (const Case& c : cases) {
        const Large clip = large_clip(c.mdat_bytes);
        CountingSink sink;
        ASSERT_TRUE(clip_mux_to(sink, clip.video, clip.audio, clip.stream).has_value());
        ASSERT_TRUE(sink.finished());
        const Bytes head = sink.range(0, 48);
        if (c.extended) {
            // A size of 1 points to the 64-bit size after the type, which takes the place of the
            // wide box. The samples thus start at 48 either way. For 5 GiB the two halves are 1
            // and 0x40000000.
            EXPECT_EQ(hex(std::span(head).subspan(32, 16)), hex(Expect()
                                                                    .u32(1)
                                                                    .text("mdat")
                                                                    .u32(static_cast<std::uint32_t>(c.mdat_bytes >> 32))
                                                                    .u32(static_cast<std::uint32_t>(c.mdat_bytes))
                                                                    .bytes()));
        } else {
            EXPECT_EQ(
                hex(std::span(head).subspan(32, 16)),
                hex(Expect().u32(static_cast<std::uint32_t>(c.mdat_bytes)).text("mdat").u32(8).text("wide").bytes()));
        }
        // The moov follows the mdat directly and ends the file, which the size check below
        // confirms. Taken out on its own it can still be searched by path, while the chunk offsets
        // in it go on counting from the start of the file.
        const Bytes moov = sink.range(32 + c.mdat_bytes, sink.size());
        ASSERT_EQ(read_be(moov, 4, 4), read_be(bytes_of({'m', 'o', 'o', 'v'}), 0, 4));
        EXPECT_EQ(read_be(moov, 0, 4), moov.size());

        const Tables video = read_tables(moov, 0);
        // The width is chosen for each track: the video's one chunk at 48 keeps 32-bit offsets
        // even when the sound needs 64.
        EXPECT_FALSE(video.wide_offsets);
        EXPECT_EQ(video.chunk_offsets, std::vector<std::uint64_t>{48});
        const Tables sound = read_tables(moov, 1);
        // Chunks of 47 frames: every offset is known, and one past 4 GiB makes the whole table 64-bit.
        std::vector<std::uint64_t> offsets;
        // The sound begins at 48 + 8 = 56. A full chunk is 47 * 4 MiB = 188 MiB, so at 4 GiB the
        // last one begins at frame 987, just below the limit, and the table stays 32-bit although
        // the mdat size is extended.
        for (std::uint64_t at = 56, k = 0; k < clip.audio[0].size(); k += 47) {
            offsets.push_back(at);
            for (std::uint64_t i = k; i < std::min<std::uint64_t>(k + 47, clip.audio[0].size()); ++i) {
                at += clip.audio[0][i].data->size();
            }
        }
        EXPECT_EQ(sound.chunk_offsets, offsets);
        const bool wide = std::any_of(offsets.begin(), offsets.end(), [](auto o) { return o > 0xFFFFFFFFull; });
        EXPECT_EQ(sound.wide_offsets, wide);
        // Pins down which case is wide, so the check above cannot pass with the same answer for
        // all three.
        EXPECT_EQ(wide, c.mdat_bytes > 0x140000000ull - 1) << "only the 5 GiB case has a chunk past 4 GiB";
    }
}

TEST(ClipMux, RefusesWhatCannotBeWritten) {
    galvony::testing::TempDir dir;
    TinyClip clip = tiny_clip();
    // The clip has sound but no picture. The refusal must come before the file is created, so that
    // no empty file stays behind.
    const auto empty = clip_mux(dir / "empty.mp4", {}, clip.audio, clip.stream);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "replay buffer is empty");
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.mp4"));

    const auto missing = clip_mux(dir / "no" / "such.mp4", clip.video, clip.audio, clip.stream);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(),
              "cannot create " + (dir / "no" / "such.mp4").string() + ": No such file or directory (0x00000002)");

    // Width and height are 16-bit fields in the sample entry, so 65535 is the most that fits.
    clip.stream.width = 65536;
    CountingSink sink;
    const auto wide = clip_mux_to(sink, clip.video, clip.audio, clip.stream);
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().text(), "frame size 65536 x 48 does not fit an MP4 sample entry");
    EXPECT_EQ(sink.size(), 0u) << "nothing written";

    // Starts from a fresh clip, so that the width set above cannot be the reason for the refusal.
    // avcC copies the second to fourth byte of the SPS, and this one has only three bytes.
    clip = tiny_clip();
    clip.stream.codec.sps = bytes_of({0x67, 0x64, 0});
    EXPECT_FALSE(clip_mux_to(sink, clip.video, clip.audio, clip.stream).has_value());
    EXPECT_EQ(sink.size(), 0u);
}

TEST(ClipSoundTracks, TrailingEmptyTracksAreDropped) {
    const AacTrack one = {{0ns, shared(bytes_of({1}))}};
    struct Case {
        std::vector<AacTrack> tracks;
        std::size_t kept;
        const char* layout;
    };
    // Only empty tracks at the end are dropped. In the second case the empty game track stays,
    // because the names go by place and the mic would otherwise be called game; just the call
    // track falls away, which leaves 3.
    const Case cases[] = {
        {{{}, {}, {}, {}}, 0, R"({"version":1,"tracks":[]})"},
        {{one, {}, one, {}}, 3, R"({"version":1,"tracks":["mix","game","mic"]})"},
        {{one, one, one, one}, 4, R"({"version":1,"tracks":["mix","game","mic","call"]})"},
        {{one}, 1, R"({"version":1,"tracks":["mix"]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clip_sound_track_count(c.tracks), c.kept);
        EXPECT_EQ(layout_payload(c.kept), c.layout);
    }
}

TEST(UuidBox, HeaderSizesAndLimit) {
    struct Case {
        std::uint64_t payload;
        std::optional<std::uint32_t> size;
    };
    // The header is 24 bytes: size, type and a 16-byte user type. A payload of 38 gives 62, and
    // 4294967271 is the largest whose total still fits 32 bits. Only the length is passed, so no
    // such payload has to exist.
    const Case cases[] = {{0, 24}, {38, 62}, {4294967271ull, 4294967295u}, {4294967272ull, std::nullopt}};
    for (const Case& c : cases) {
        const auto header = uuid_box_header(k_layout_user_type, c.payload);
        if (!c.size) {
            ASSERT_FALSE(header.has_value());
            EXPECT_EQ(header.error().text(), "metadata too large");
            continue;
        }
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(read_be(*header, 0, 4), *c.size);
    }
}

TEST(UuidBox, AppendsToAnExistingFileOnly) {
    galvony::testing::TempDir dir;
    galvony::testing::write_file(dir / "clip.mp4", "abc");
    const std::string payload = layout_payload(2);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    ASSERT_TRUE(mp4_append_uuid_box(dir / "clip.mp4", k_layout_user_type, std::span(bytes, payload.size())));
    const std::string file = galvony::testing::read_file(dir / "clip.mp4");
    // The length is given because the text begins with zero bytes, at which a plain C string would
    // end. 0x3D is 61, the 24 bytes of the header plus 37 of payload.
    const std::string header(
        "\x00\x00\x00\x3D"
        "uuid"
        "GalvonyLayout\x00\x00\x01",
        24);
    EXPECT_EQ(file, "abc" + header + R"({"version":1,"tracks":["mix","game"]})");

    // Appending must not create the file: a box by itself would not be a clip.
    const auto missing = mp4_append_uuid_box(dir / "gone.mp4", k_layout_user_type, std::span(bytes, payload.size()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (0x00000002)");
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.mp4"));
}

}  // namespace
}  // namespace galvony::core
