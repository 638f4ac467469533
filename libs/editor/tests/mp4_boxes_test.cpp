// The box walk, the layout box and the pairing of sound streams with the clip's tracks, on bytes built here.
#include "galvony/editor/mp4_boxes.h"

#include <gtest/gtest.h>

#include "galvony/core/mp4_read.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::editor {
namespace {

using galvony::testing::TempDir;
using galvony::testing::write_file;

// Big-endian, as MP4 fields are: each cast keeps the low eight bits of its shift, so 1000 becomes
// 00 00 03 E8.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The stated size counts the eight header bytes too: a payload of four bytes gives 12. Boxes nest
// by passing finished boxes as the payload, which keeps the outer size right.
std::string box(std::string_view type, std::string_view payload) {
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + std::string(payload);
}

std::string layout_user_type() { return std::string(k_layout_box_type.begin(), k_layout_box_type.end()); }

// The handler type sits eight bytes into hdlr and the sample count eight bytes into stsz. No sizes
// follow the count, so the number a case expects can come only from that field.
std::string track(std::string_view handler, std::uint32_t samples) {
    const std::string hdlr = box("hdlr", std::string(8, '\0') + std::string(handler) + std::string(12, '\0'));
    const std::string stsz = box("stsz", std::string(8, '\0') + be32(samples));
    return box("trak", box("tkhd", std::string(4, '\0')) +
                           box("mdia", hdlr + box("minf", box("stbl", box("stsd", "") + stsz))));
}

// A found box gives its payload without the 16-byte user type. A missing box, a broken size and a
// missing file all give nothing, with no reason told.
TEST(Mp4Boxes, FindsTheUuidBoxOrNothing) {
    const std::string uuid = box("uuid", layout_user_type() + "payload");
    const std::string other_uuid = box("uuid", std::string(16, 'x') + "other");
    // In the 64-bit case the long header takes 16 bytes, the user type 16 and the payload 3, so
    // the box states 35. A 64-bit size of 15 or a 32-bit size of 7 could not hold even its own
    // header.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"after other boxes", box("ftyp", "isom") + box("mdat", "xxxx") + other_uuid + uuid, "payload"},
        {"first of two", uuid + box("uuid", layout_user_type() + "second"), "payload"},
        {"size 0 runs to the end", box("ftyp", "isom") + be32(0) + "uuid" + layout_user_type() + "tail", "tail"},
        {"64-bit size", be32(1) + "uuid" + std::string(4, '\0') + be32(16 + 16 + 3) + layout_user_type() + "big",
         "big"},
        {"absent", box("ftyp", "isom") + other_uuid, std::nullopt},
        {"declared size beyond the file", box("ftyp", "isom") + be32(1000) + "uuid" + layout_user_type(), std::nullopt},
        {"64-bit size below 16", be32(1) + "uuid" + std::string(4, '\0') + be32(15) + layout_user_type(), std::nullopt},
        {"size below 8", be32(7) + "uuid" + layout_user_type(), std::nullopt},
        {"shorter than a header", "abc", std::nullopt},
        {"payload shorter than the user type", box("uuid", "GalvonyLay"), std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir / "clip.mp4", c.bytes);
        EXPECT_EQ(mp4_find_uuid_box(dir / "clip.mp4", k_layout_box_type), c.expected) << c.name;
    }
    EXPECT_EQ(mp4_find_uuid_box(dir / "missing.mp4", k_layout_box_type), std::nullopt);
}

// Tracks come back in file order. The meta track is dropped, while a sound track without samples
// stays as {0, true}, because the pairing with streams has to know about it.
TEST(Mp4Boxes, CountsSamplesOfSoundAndVideoTracks) {
    const std::string moov = box("moov", box("mvhd", std::string(4, '\0')) + track("vide", 60) + track("soun", 94) +
                                             track("meta", 3) + track("soun", 0));
    // A size of 4 inside moov ends the walk quietly, so the first track is kept and the sound
    // track behind it is lost; a size of 3 at the top level is an error instead.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::vector<Mp4Track>> expected;
        const char* error;
    } cases[] = {
        {"every kind of track", box("ftyp", "isom") + box("mdat", "xx") + moov,
         std::vector<Mp4Track>{{60, false}, {94, true}, {0, true}}, ""},
        {"a bad child size ends the walk with what was found",
         box("moov", track("vide", 5) + be32(4) + "trak" + track("soun", 1)), std::vector<Mp4Track>{{5, false}}, ""},
        {"trak without mdia", box("moov", box("trak", box("tkhd", ""))), std::nullopt, "trak without mdia"},
        {"mdia without hdlr", box("moov", box("trak", box("mdia", box("minf", "")))), std::nullopt,
         "mdia without hdlr"},
        {"short hdlr", box("moov", box("trak", box("mdia", box("hdlr", "1234567")))), std::nullopt, "short hdlr"},
        {"no stsz", box("moov", box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "soun") + box("minf", "")))),
         std::nullopt, "track without sample sizes"},
        {"short stsz",
         box("moov", box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "vide") +
                                                 box("minf", box("stbl", box("stsz", "1234567")))))),
         std::nullopt, "short stsz"},
        {"no moov", box("ftyp", "isom") + box("mdat", ""), std::nullopt, "box not found"},
        {"corrupt top level", box("ftyp", "isom") + be32(3) + "moov", std::nullopt, "corrupt MP4 box"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir / "clip.mp4", c.bytes);
        auto tracks = mp4_track_sample_counts(dir / "clip.mp4");
        if (c.expected) {
            // An assertion and not an expectation, since the next line dereferences the result.
            ASSERT_TRUE(tracks) << c.name << ": " << tracks.error().text();
            EXPECT_EQ(*tracks, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(tracks) << c.name;
            EXPECT_EQ(tracks.error().text(), c.error) << c.name;
        }
    }
}

// Thousands of empty boxes where a damaged or hostile writer may leave them: they change nothing the walk finds,
// and a stop asked once the walk is under way is heard among them, wherever they are.
TEST(Mp4Boxes, AStopIsHeardAmongManySmallBoxesWhereverTheyAre) {
    std::string flood;
    for (int k = 0; k < 20'000; ++k) {
        flood += be32(8) + "free";
    }
    // Puts the given bytes ahead of stsz, so the walk has to pass them before it reaches the
    // sample count.
    const auto sound = [](std::string_view inside_stbl) {
        const std::string hdlr = box("hdlr", std::string(8, '\0') + "soun" + std::string(12, '\0'));
        const std::string stsz = box("stsz", std::string(8, '\0') + be32(94));
        return box("trak", box("mdia", hdlr + box("minf", box("stbl", std::string(inside_stbl) + stsz))));
    };
    // One track: a walk that asks only before each track never asks again.
    const std::vector<Mp4Track> found = {{94, true}};
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"before the movie box", box("ftyp", "isom") + flood + box("moov", sound(""))},
        {"before the track", box("moov", flood + sound(""))},
        {"inside the track", box("moov", sound(flood))},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir / "clip.mp4", c.bytes);
        auto tracks = mp4_track_sample_counts(dir / "clip.mp4");
        ASSERT_TRUE(tracks) << c.name << ": " << tracks.error().text();
        EXPECT_EQ(*tracks, found) << c.name;
        // Going on at the first question, stopping at every later one.
        int asked = 0;
        // True means go on. With this callback the walk can be stopped only if it asks at least
        // twice, which is what each case has to show.
        auto stopped = mp4_track_sample_counts(dir / "clip.mp4", [&asked] { return ++asked == 1; });
        ASSERT_FALSE(stopped) << c.name;
        EXPECT_EQ(stopped.error().text(), "box walk stopped") << c.name;
    }
}

// The walk for a uuid box passes every top-level box before it: among thousands of empty ones a stop asked once
// it is under way is heard, and the box is not found; without a stop it is.
TEST(Mp4Boxes, TheUuidWalkHearsAStopAmongManyTopLevelBoxes) {
    std::string flood;
    for (int k = 0; k < 20'000; ++k) {
        flood += be32(8) + "free";
    }
    TempDir dir;
    const auto path = dir / "clip.mp4";
    write_file(path, box("ftyp", "isom") + flood + box("moov", "") + box("uuid", layout_user_type() + "payload"));
    EXPECT_EQ(mp4_find_uuid_box(path, k_layout_box_type), "payload");
    // The counter lives in the lambda, and a const object with a mutable call operator can be
    // called only through a copy, so both uses below start counting from 0.
    const auto once = [asked = 0]() mutable { return ++asked == 1; };
    EXPECT_EQ(mp4_find_uuid_box(path, k_layout_box_type, once), std::nullopt);
    // The finder above turns a stop into nothing, while this reader keeps the reason. The payload
    // has 7 bytes, so the limit of 64 plays no part in the failure.
    const auto stopped = core::mp4_read_uuid_box(path, k_layout_box_type, {.strict = true, .max_payload = 64}, once);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "box walk stopped");
}

// A blank between the colon and the bracket hides the list, while blanks around the names inside
// it do no harm. Empty items are skipped, an unquoted name counts, and a list without its closing
// bracket runs to the end of the text. One byte 0xFF in a name loses the whole list. An empty list
// gives an empty vector, which is not the same as nothing.
TEST(Mp4Boxes, ReadsLayoutNamesTextually) {
    using Names = std::optional<std::vector<std::string>>;
    struct Case {
        std::string payload;
        Names expected;
    } cases[] = {
        {R"({"version":1,"tracks":["mix","game","mic"]})", std::vector<std::string>{"mix", "game", "mic"}},
        {R"({"tracks":[ "mix" ,  "game"  , "call" ]})", std::vector<std::string>{"mix", "game", "call"}},
        {R"({"tracks":["mix",,"",game)", std::vector<std::string>{"mix", "game"}},
        {R"({"tracks":[]})", std::vector<std::string>{}},
        {R"({"tracks": ["mix"]})", std::nullopt},
        {"{\"tracks\":[\"g\xff\"]}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layout_track_names(c.payload), c.expected) << c.payload;
    }
}

TEST(Mp4Boxes, PairsSoundStreamsWithTracks) {
    using Tracks = std::optional<std::vector<Mp4Track>>;
    using Names = std::optional<std::vector<std::string>>;
    const auto G = TrackKind::game;
    const auto M = TrackKind::mic;
    const auto C = TrackKind::call;
    // Names belong to sound tracks by position. With tracks of 5, 5, 0 and 5 samples and three
    // streams, the empty track is passed over, so streams 1, 2 and 3 are mix, game and mic. With
    // four streams each track has its own: mic is stream 4, and the empty call track is still left
    // out of the result.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> streams;
        Tracks tracks;
        Names names;
        // When the counts can't be matched or the walk failed, the names are ignored and the first
        // stream is game, each later one mic: 1, 2, 3 give game, mic, mic. Stream numbers pass
        // through unchanged, gaps included, as 0 and 2 show.
        std::vector<AudioEntry> expected;
    } cases[] = {
        {"mix is left out",
         {1, 2, 3},
         std::vector<Mp4Track>{{9, false}, {5, true}, {5, true}, {5, true}},
         std::vector<std::string>{"mix", "game", "mic"},
         {{2, G}, {3, M}}},
        {"no layout: game then mic",
         {1, 2},
         std::vector<Mp4Track>{{9, false}, {5, true}, {5, true}},
         std::nullopt,
         {{1, G}, {2, M}}},
        {"empty call track not exposed",
         {1, 2, 3},
         std::vector<Mp4Track>{{9, false}, {5, true}, {5, true}, {0, true}, {5, true}},
         std::vector<std::string>{"mix", "game", "call", "mic"},
         {{2, G}, {3, M}}},
        {"empty track exposed as a stream",
         {1, 2, 3, 4},
         std::vector<Mp4Track>{{9, false}, {5, true}, {5, true}, {0, true}, {5, true}},
         std::vector<std::string>{"mix", "game", "call", "mic"},
         {{2, G}, {4, M}}},
        {"names beyond the list have no kind",
         {1, 2, 3},
         std::vector<Mp4Track>{{5, true}, {5, true}, {5, true}},
         std::vector<std::string>{"call", "other"},
         {{1, C}}},
        {"count mismatch falls back",
         {1, 2, 3},
         std::vector<Mp4Track>{{5, true}},
         std::vector<std::string>{"mic"},
         {{1, G}, {2, M}, {3, M}}},
        {"failed walk falls back", {0, 2}, std::nullopt, std::vector<std::string>{"call", "call"}, {{0, G}, {2, M}}},
        {"no sound", {}, std::vector<Mp4Track>{{9, false}}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_audio_streams(c.streams, c.tracks, c.names), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace galvony::editor
