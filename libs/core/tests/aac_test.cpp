/*
 * Checks how PCM becomes timed AAC frames: cutting into blocks, padding, the shortcut for long
 * silence, track order and the choice of error when several tracks fail. Most tests replace the
 * encoder through the codec factory, either with a fake that logs its blocks and numbers its
 * frames or with one that fails on marked blocks, so the expected results can be counted by hand.
 * The last tests run libavcodec's own encoder and look at its configuration, its raw frames and
 * whether the thread count changes the bytes.
 */
#include "galvony/core/aac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "galvony/core/av_error.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;

using Block = std::array<std::uint8_t, k_aac_block_bytes>;

// Stands in for the codec where the rules are about blocks and frames, not about AAC: each block it is
// given comes back `delay` blocks later as a frame naming the block's number.
struct FakeLog {
    // Blocks of all codecs made with this log, in the order they were sent. There is no lock, so
    // tests that use the log encode on one thread.
    std::vector<Block> blocks;
    int codecs_opened = 0;
};

class FakeCodec final : public AacCodec {
public:
    // Blocks are numbered from 0 for each codec. An unset option matches no block, because an
    // empty optional never equals a number.
    struct Options {
        std::size_t delay = 0;
        std::optional<std::size_t> fail_at_block;
        std::optional<std::size_t> empty_frame_at_block;
    };
    FakeCodec(FakeLog& log, Options options) : log_(log), options_(options) {}

    Result<void> send_block(std::span<const std::uint8_t, k_aac_block_bytes> pcm) override {
        // The failing block is neither logged nor counted, so the log ends with the last block
        // that was accepted.
        if (options_.fail_at_block == sent_) {
            return ErrorReport("fake codec failed");
        }
        Block block;
        std::copy(pcm.begin(), pcm.end(), block.begin());
        log_.blocks.push_back(block);
        ++sent_;
        return {};
    }
    Result<void> send_end() override {
        ended_ = true;
        return {};
    }
    Result<std::optional<Bytes>> receive_frame() override {
        // Frame k comes out once more than k + delay blocks were sent; after send_end the rest
        // follow without waiting. With a delay of 2 and five blocks, frames 0 to 2 come while
        // sending and 3 and 4 only after the end.
        if (received_ + options_.delay >= sent_ && !(ended_ && received_ < sent_)) {
            return std::optional<Bytes>();
        }
        const std::size_t number = received_++;
        // A frame with no bytes is not the same as no frame: the optional is set here, which is
        // how the encoding code can tell a broken codec from one that is still waiting.
        if (options_.empty_frame_at_block == number) {
            return std::optional<Bytes>(Bytes{});
        }
        // The second byte carries the block number for frame_number to read. It is one byte wide,
        // so a test can tell at most 256 blocks apart.
        return std::optional<Bytes>(Bytes{0xAA, static_cast<std::uint8_t>(number)});
    }

private:
    FakeLog& log_;
    Options options_;
    std::size_t sent_ = 0;
    std::size_t received_ = 0;
    bool ended_ = false;
};

FakeCodec::Options delayed(std::size_t delay) {
    FakeCodec::Options options;
    options.delay = delay;
    return options;
}
FakeCodec::Options failing_at(std::size_t block) {
    FakeCodec::Options options;
    options.fail_at_block = block;
    return options;
}
FakeCodec::Options empty_frame_at(std::size_t block) {
    FakeCodec::Options options;
    options.empty_frame_at_block = block;
    return options;
}

// The log is held by reference and must outlive the factory and its codecs. The options are
// copied, and each codec starts counting at 0 again, so a second track numbers its frames from 0
// too.
AacCodecFactory fake_factory(FakeLog& log, FakeCodec::Options options = {}) {
    return [&log, options]() -> Result<std::unique_ptr<AacCodec>> {
        ++log.codecs_opened;
        return std::unique_ptr<AacCodec>(std::make_unique<FakeCodec>(log, options));
    };
}

Bytes frames_of(std::size_t count, std::uint8_t value) { return Bytes(count * k_frame_bytes, value); }

// A block described as runs of (frames, byte value).
Block block_of(std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
    Block block{};
    std::size_t at = 0;
    for (const auto& [frames, value] : runs) {
        std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(at), frames * k_frame_bytes, value);
        at += frames * k_frame_bytes;
    }
    // The runs must fill the block exactly, as 476 + 100 + 448 = 1024 does; this catches a
    // mistyped expectation.
    EXPECT_EQ(at, block.size());
    return block;
}

// Only for frames made by FakeCodec, which have two bytes; those of PoisonedCodec have one.
std::uint8_t frame_number(const AacFrame& frame) { return (*frame.data)[1]; }

// Lead and sound form one stream that is cut every 1024 frames, whatever lies at the cut. For lead
// 1500 and 100 frames of sound, the first block is all lead, the second holds the other 476 and
// the sound, and 2048 - 1600 = 448 zero frames fill it up.
TEST(AacBlocks, LeadAndPaddingMakeWholeBlocks) {
    struct Case {
        const char* name;
        std::uint64_t lead;
        std::size_t frames;
        std::vector<Block> blocks;
    };
    const Case cases[] = {
        {"1000 frames are one block padded with 24 zero frames", 0, 1000, {block_of({{1000, 7}, {24, 0}})}},
        {"lead 1500 then 100 frames", 1500, 100, {block_of({{1024, 0}}), block_of({{476, 0}, {100, 7}, {448, 0}})}},
        {"exactly one block needs no padding", 0, 1024, {block_of({{1024, 7}})}},
        {"lead alone", 1024, 0, {block_of({{1024, 0}})}},
    };
    for (const Case& c : cases) {
        FakeLog log;
        auto encoded = aac_encode_track(fake_factory(log), 0, c.lead, frames_of(c.frames, 7));
        ASSERT_TRUE(encoded.has_value()) << c.name;
        EXPECT_EQ(log.blocks, c.blocks) << c.name;
        // The fake holds nothing back here, so there is one frame for each block.
        EXPECT_EQ(encoded->size(), c.blocks.size()) << c.name;
    }
}

TEST(AacBlocks, SourceTrackIsReadInPlaceFromItsChunks) {
    // Two chunks, the second one silence, starting 10 frames before the end of the first.
    auto chunk = std::make_shared<AudioChunk>();
    std::fill(chunk->bytes.end() - 10 * k_frame_bytes, chunk->bytes.end(), std::uint8_t{5});
    TrackSnapshot track;
    track.chunks = {chunk, nullptr};
    // Counted in frames at 48 kHz, which is where the expected time of 2 s comes from. The lead is
    // in frames as well, while offset and length are in bytes.
    track.clip_start = 96000;
    track.lead = 20;
    track.offset = k_chunk_bytes - 10 * k_frame_bytes;
    // Ten frames come from the end of the first chunk and twenty from the null one, which must
    // read as zeros.
    track.length = 30 * k_frame_bytes;
    FakeLog log;
    auto encoded = aac_encode_source_track(fake_factory(log), track);
    ASSERT_TRUE(encoded.has_value());
    // The 994 zero frames are the 20 of the null chunk and 974 of padding.
    EXPECT_EQ(log.blocks, std::vector<Block>{block_of({{20, 0}, {10, 5}, {994, 0}})});
    ASSERT_EQ(encoded->size(), 1u);
    EXPECT_EQ(encoded->front().time, 2s);
}

TEST(AacBlocks, ATrackThatEndsBeforeTheClipIsSilentUpToItsEnd) {
    auto chunk = std::make_shared<AudioChunk>();
    std::fill(chunk->bytes.begin(), chunk->bytes.end(), std::uint8_t{5});
    TrackSnapshot track;
    track.chunks = {chunk};
    track.lead = 20;
    track.length = 30 * k_frame_bytes;
    // 20 + 30 + 2000 = 2050 frames, two more than two blocks hold, so a third block is needed. The
    // trail gives 974 frames to the first block, 1024 to the second and 2 to the third.
    track.trail = 2000;
    FakeLog log;
    auto encoded = aac_encode_source_track(fake_factory(log), track);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(log.blocks, (std::vector<Block>{block_of({{20, 0}, {30, 5}, {974, 0}}), block_of({{1024, 0}}),
                                              block_of({{1024, 0}})}));
}

TEST(AacBlocks, FramesAreStampedFromTheStartInOutputOrder) {
    FakeLog log;
    // A codec that holds two blocks back still gives frame k the time of start + 1024 k.
    auto encoded = aac_encode_track(fake_factory(log, delayed(2)), 48000, 0, frames_of(5 * 1024, 1));
    ASSERT_TRUE(encoded.has_value());
    ASSERT_EQ(encoded->size(), 5u);
    for (std::size_t k = 0; k < encoded->size(); ++k) {
        // Computed from the frame's position each time, not by adding up a rounded step, so no
        // error builds up: frame 1 is at 49024 / 48000 s, or 1,021,333,333 ns.
        EXPECT_EQ((*encoded)[k].time, Duration((48000 + 1024 * static_cast<std::int64_t>(k)) * 1'000'000'000 / 48000));
        EXPECT_EQ(frame_number((*encoded)[k]), k);
    }
    EXPECT_EQ((*encoded)[0].time, 1s);
}

// After enough silent blocks in a row the track stops calling the encoder and repeats one kept
// frame. Both sides are checked: how many blocks reached the codec, and which frame stands at each
// place of the output.
TEST(AacSilence, KeptFrameAnswersLongSilence) {
    struct Case {
        const char* name;
        std::size_t delay;
        std::vector<Bytes> input;  // one entry per block
        std::size_t blocks_encoded;
        std::vector<std::uint8_t> frame_numbers;
    };
    const Bytes zero = frames_of(1024, 0);
    Bytes one_byte = zero;
    // One odd byte in the middle of the block is enough: silence means that every byte is zero.
    one_byte[2047] = 1;
    // With a delay of 1, the fifth silent block brings out frame 3, which is kept; it answers the
    // five remaining blocks, and frame 4 follows at the end. With a delay of 6, frame 0 first
    // appears at the seventh block and answers the last three, then frames 1 to 6 are drained. In
    // the last case the count starts again after the non-zero byte: four silent blocks are
    // encoded, and the fifth is answered by frame 4, kept from the first silence.
    const Case cases[] = {
        {"ten silent blocks: the frame after block 5 repeats",
         0,
         std::vector<Bytes>(10, zero),
         5,
         {0, 1, 2, 3, 4, 4, 4, 4, 4, 4}},
        {"a late codec: the first frame it returns from the fifth silent block on",
         1,
         std::vector<Bytes>(10, zero),
         5,
         {0, 1, 2, 3, 3, 3, 3, 3, 3, 4}},
        {"a codec that returned nothing by the fifth block: the first frame it returns later",
         6,
         std::vector<Bytes>(10, zero),
         7,
         {0, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
        {"one non-zero byte resets the count; the kept frame is never replaced",
         0,
         {zero, zero, zero, zero, zero, one_byte, zero, zero, zero, zero, zero},
         10,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4}},
    };
    for (const Case& c : cases) {
        Bytes pcm;
        for (const Bytes& block : c.input) {
            pcm.insert(pcm.end(), block.begin(), block.end());
        }
        FakeLog log;
        auto encoded = aac_encode_track(fake_factory(log, delayed(c.delay)), 0, 0, pcm);
        ASSERT_TRUE(encoded.has_value()) << c.name;
        EXPECT_EQ(log.blocks.size(), c.blocks_encoded) << c.name;
        std::vector<std::uint8_t> numbers;
        for (const AacFrame& frame : *encoded) {
            numbers.push_back(frame_number(frame));
        }
        EXPECT_EQ(numbers, c.frame_numbers) << c.name;
        for (std::size_t k = 0; k < encoded->size(); ++k) {
            // Repeated frames share their data but not their time; each one still moves on by 1024
            // frames.
            EXPECT_EQ((*encoded)[k].time, position_to_time(1024 * k)) << c.name;
        }
    }
}

TEST(AacErrors, FirstFailureEndsTheTrack) {
    FakeLog log;
    // Four blocks are offered and the third, number 2, fails. The caller gets the codec's own text
    // and no partial track.
    auto failed = aac_encode_track(fake_factory(log, failing_at(2)), 0, 0, frames_of(4096, 1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "fake codec failed");

    // The log is shared with the failed run, but this codec is new and counts from 0, so the empty
    // frame belongs to its second block.
    auto empty = aac_encode_track(fake_factory(log, empty_frame_at(1)), 0, 0, frames_of(4096, 1));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "AAC encoder returned no sample");

    // An encoder that cannot be opened is reported with the factory's error, unchanged.
    const AacCodecFactory cannot_open = []() -> Result<std::unique_ptr<AacCodec>> { return ErrorReport("no encoder"); };
    auto unopened = aac_encode_track(cannot_open, 0, 0, frames_of(10, 1));
    ASSERT_FALSE(unopened.has_value());
    EXPECT_EQ(unopened.error().text(), "no encoder");
}

std::array<TrackSnapshot, k_track_count> three_tracks() {
    std::array<TrackSnapshot, k_track_count> tracks;
    for (std::size_t i = 0; i < k_track_count; ++i) {
        auto chunk = std::make_shared<AudioChunk>();
        // Tracks are filled with 1, 2 and 3, so the first byte of a logged block tells which track
        // it came from.
        std::fill(chunk->bytes.begin(), chunk->bytes.end(), static_cast<std::uint8_t>(i + 1));
        tracks[i].chunks = {chunk};
        tracks[i].clip_start = 4800;
        // 2000 frames need two blocks, the second padded with 48 zero frames.
        tracks[i].length = 2000 * k_frame_bytes;
    }
    return tracks;
}

TEST(AacTracks, OrderMixGameMicCallAndNoEncoderForAnEmptyTrack) {
    auto tracks = three_tracks();
    // Neither lead nor sound, so this track must come out empty and open no codec.
    tracks[1] = TrackSnapshot{.chunks = {}, .clip_start = 4800, .lead = 0, .offset = 0, .length = 0};
    FakeLog log;
    auto encoded = encode_audio_tracks(fake_factory(log), std::nullopt, tracks, 1);
    ASSERT_TRUE(encoded.has_value());
    ASSERT_EQ(encoded->size(), 4u);
    EXPECT_TRUE((*encoded)[0].empty()) << "no mix";
    EXPECT_EQ((*encoded)[1].size(), 2u);
    EXPECT_TRUE((*encoded)[2].empty());
    EXPECT_EQ((*encoded)[3].size(), 2u);
    // One codec each for the game and the call; the missing mix and the empty microphone need
    // none.
    EXPECT_EQ(log.codecs_opened, 2);
    EXPECT_EQ((*encoded)[1][0].time, 100ms);
    // Blocks in track order when run on one thread: game's two blocks, then call's.
    ASSERT_EQ(log.blocks.size(), 4u);
    EXPECT_EQ(log.blocks[0][0], 1);
    EXPECT_EQ(log.blocks[2][0], 3);

    // A track that is only lead still gets encoded silence.
    tracks[1].lead = 10;
    FakeLog lead_log;
    auto with_lead = encode_audio_tracks(fake_factory(lead_log), std::nullopt, tracks, 1);
    ASSERT_TRUE(with_lead.has_value());
    EXPECT_EQ((*with_lead)[2].size(), 1u);
}

// Gives a frame for every block, but fails on a block whose first byte is 0x40 or more, naming that byte.
class PoisonedCodec final : public AacCodec {
public:
    Result<void> send_block(std::span<const std::uint8_t, k_aac_block_bytes> pcm) override {
        if (pcm[0] >= 0x40) {
            return ErrorReport("failed on " + std::to_string(pcm[0]));
        }
        // Each accepted block makes one frame available at once, so frame k always stands for
        // block k and can be asked for by a block's number.
        ++waiting_;
        return {};
    }
    Result<void> send_end() override { return {}; }
    Result<std::optional<Bytes>> receive_frame() override {
        if (waiting_ == 0) {
            return std::optional<Bytes>();
        }
        --waiting_;
        return std::optional<Bytes>(Bytes{0xAA});
    }

private:
    std::size_t waiting_ = 0;
};

// A track of `blocks` blocks of the byte `value`, whose block `poisoned` (when set) holds 0x40 + value.
Bytes poisoned_pcm(std::uint64_t blocks, std::uint8_t value, std::optional<std::uint64_t> poisoned) {
    // The value must be non-zero, so that no block is silent and skips the encoder, and below
    // 0x40, so that only the marked block fails.
    Bytes pcm(blocks * k_aac_block_bytes, value);
    if (poisoned) {
        // The error text then names the track: 65 for the game, 66 for the microphone, 67 for the
        // call and 70 for the mix, which is filled with 6.
        std::fill_n(pcm.begin() + static_cast<std::ptrdiff_t>(*poisoned * k_aac_block_bytes), k_aac_block_bytes,
                    static_cast<std::uint8_t>(0x40 + value));
    }
    return pcm;
}

TrackSnapshot track_in_chunks(const Bytes& pcm) {
    TrackSnapshot track;
    track.length = pcm.size();
    for (std::size_t at = 0; at < pcm.size(); at += k_chunk_bytes) {
        // A chunk is made even for the short piece at the end; length tells the reader where the
        // sound stops in it.
        auto chunk = std::make_shared<AudioChunk>();
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), std::min(k_chunk_bytes, pcm.size() - at),
                    chunk->bytes.begin());
        track.chunks.push_back(std::move(chunk));
    }
    return track;
}

// Tracks long enough to be cut into several segments each, which the threads take by time and then by
// track: a track earlier in track order may fail later in time, or be taken after a later track failed.
TEST(AacTracks, TheFirstErrorInTrackOrderIsReturned) {
    constexpr std::uint64_t blocks = 512;
    using Poison = std::optional<std::uint64_t>;
    struct Case {
        const char* name;
        // Two levels of optional: outer unset means no mix at all, while an outer value with
        // nothing inside means a mix in which no block fails.
        std::optional<Poison> mix;  // no mix track when unset
        Poison game, mic, call;
        const char* error;
        // A track number in output order, with the mix as 0; 4 means there is no such track to
        // check.
        std::size_t readable;  // a track every frame of which still reads
    };
    // What counts is the track, not the time of the failure. With the game failing at block 450
    // and the call at block 3, the call's error is likely to be met first, yet the game's "failed
    // on 65" must be returned.
    const Case cases[] = {
        {"every track at its start", Poison{0}, 0, 0, 0, "failed on 70", 4},
        {"the mix late, the rest early", Poison{500}, 0, 0, 0, "failed on 70", 4},
        {"no mix", std::nullopt, 0, 0, 0, "failed on 65", 0},
        {"the game late, the call early", Poison{}, 450, std::nullopt, 3, "failed on 65", 0},
        {"the mic in its middle, the call at its start", Poison{}, std::nullopt, 200, 0, "failed on 66", 1},
        {"the call alone, at its end", Poison{}, std::nullopt, std::nullopt, 511, "failed on 67", 2},
    };
    // These codecs share nothing with each other, so the factory can be used from several threads
    // at once, unlike the one with a log.
    const AacCodecFactory poisoned = []() -> Result<std::unique_ptr<AacCodec>> {
        return std::unique_ptr<AacCodec>(std::make_unique<PoisonedCodec>());
    };
    for (const Case& c : cases) {
        const std::array<TrackSnapshot, k_track_count> tracks = {track_in_chunks(poisoned_pcm(blocks, 1, c.game)),
                                                                 track_in_chunks(poisoned_pcm(blocks, 2, c.mic)),
                                                                 track_in_chunks(poisoned_pcm(blocks, 3, c.call))};
        const std::optional<Bytes> mix =
            c.mix ? std::optional<Bytes>(poisoned_pcm(blocks, 6, *c.mix)) : std::optional<Bytes>();
        // The answer must not depend on how the segments happen to be spread, so each case runs
        // with one thread and with several.
        for (const unsigned threads : {1u, 2u, 4u, 8u}) {
            const auto whole = encode_audio_tracks(poisoned, mix, tracks, threads);
            ASSERT_FALSE(whole.has_value()) << c.name << ", " << threads;
            EXPECT_EQ(whole.error().text(), c.error) << c.name << ", " << threads << " threads";

            // A reader meets the same error at every poisoned frame, whichever track it is in, and nothing
            // in a track before the first failure.
            const auto encoding = ClipSoundEncoding::start_audio_tracks(poisoned, mix, tracks, threads);
            // Put in output order, mix first, so that the index is also the track number. A
            // missing mix and one without a failing block both become an empty entry and are
            // skipped below.
            const Poison poisons[] = {c.mix.value_or(std::nullopt), c.game, c.mic, c.call};
            for (std::size_t track = 0; track < std::size(poisons); ++track) {
                if (poisons[track]) {
                    const auto frame = encoding->frame(track, *poisons[track]);
                    ASSERT_FALSE(frame.has_value()) << c.name << ", track " << track << ", " << threads;
                    EXPECT_EQ(frame.error().text(), c.error) << c.name << ", track " << track << ", " << threads;
                }
            }
            if (c.readable < 4) {
                const auto count = encoding->frame_count(c.readable);
                ASSERT_TRUE(count.has_value()) << c.name << ": " << count.error().text();
                // 512 blocks give 512 frames, as this codec holds none back; a mix that was not
                // given has none.
                EXPECT_EQ(*count, c.readable == 0 && !c.mix ? 0u : blocks) << c.name;
            }
        }
    }
}

TEST(AvError, LibraryTextAndCode) {
    struct Case {
        int code;
        const char* text;
    };
    // The hexadecimal part is the negative code as 32 unsigned bits: -22 is 0x100000000 - 0x16 =
    // 0xFFFFFFEA.
    const Case cases[] = {
        {-22, "Invalid argument (0xFFFFFFEA)"},                       // AVERROR(EINVAL)
        {-static_cast<int>(0x20464F45), "End of file (0xDFB9B0BB)"},  // AVERROR_EOF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(av_error(c.code).text(), c.text);
    }
    // With a context given, it goes in front of the library's text, followed by a colon.
    EXPECT_EQ(av_error("cannot encode AAC", -22).text(), "cannot encode AAC: Invalid argument (0xFFFFFFEA)");
}

// A stereo tone of the given frequency at half scale.
Bytes sine(double hertz, std::size_t frames) {
    Bytes pcm(frames * k_frame_bytes);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<std::int16_t>(
            std::lround(16000 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 48000)));
        for (int channel = 0; channel < 2; ++channel) {
            // Samples are 16-bit little-endian with the channels interleaved, four bytes a frame;
            // 0x1234 is stored as 0x34, 0x12. Both channels get the same value.
            pcm[i * 4 + static_cast<std::size_t>(channel) * 2] = static_cast<std::uint8_t>(value & 0xFF);
            pcm[i * 4 + static_cast<std::size_t>(channel) * 2 + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        }
    }
    return pcm;
}

TEST(AacNative, DeclaresLowComplexity48kStereo) {
    auto config = native_aac_specific_config();
    ASSERT_TRUE(config.has_value()) << config.error().text();
    // AAC LC, 48 kHz, two channels: the two bytes every clip's esds carries.
    ASSERT_GE(config->size(), 2u);
    // Read as bits, 0x11 0x90 is 00010 for object type 2 (LC), 0011 for 48 kHz and 0010 for two
    // channels, then three zero bits.
    EXPECT_EQ(config->at(0), 0x11);
    EXPECT_EQ(config->at(1), 0x90);
    // All it may add is the sync extension saying "no SBR" (0x2B7, object type 5, flag 0).
    EXPECT_EQ(Bytes(config->begin() + 2, config->end()), (Bytes{0x56, 0xE5, 0x00}));
}

TEST(AacNative, EncodesRawFramesAndReusesSilence) {
    Bytes pcm = sine(440, 48000);
    // 48000 frames are 46.875 blocks, so the first 128 zero frames complete block 47. The others
    // fill 19 blocks and 896 frames of another, which padding completes: twenty fully silent
    // blocks in all.
    pcm.resize(pcm.size() + 20 * k_aac_block_bytes, 0);  // then 20 blocks of silence
    const AacCodecFactory native = open_native_aac;
    auto encoded = aac_encode_track(native, 0, 0, pcm);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    // 47 blocks of tone, 20 of silence, and the encoder's held-back frame.
    EXPECT_EQ(encoded->size(), 47u + 20u + 1u);
    for (const AacFrame& frame : *encoded) {
        ASSERT_FALSE(frame.data->empty());
        // Raw frames: no ADTS sync word.
        EXPECT_FALSE(frame.data->size() >= 2 && (*frame.data)[0] == 0xFF && ((*frame.data)[1] & 0xF0) == 0xF0);
    }
    // From the sixth silent block on, one kept frame answers every block without the encoder: the kept
    // frame and fifteen copies, followed by what the encoder still held at the end.
    const auto kept = (*encoded)[encoded->size() - 3].data;
    // Compares the shared pointers, not the bytes, so a frame the encoder made anew does not count
    // even if its contents are equal.
    const auto copies =
        std::count_if(encoded->begin(), encoded->end(), [&](const AacFrame& frame) { return frame.data == kept; });
    EXPECT_EQ(copies, 16);
}

TEST(AacNative, ParallelEncodingGivesTheSameBytes) {
    auto tracks = three_tracks();
    const Bytes tones[] = {sine(300, 16384), sine(500, 16384), sine(700, 16384)};
    for (std::size_t i = 0; i < k_track_count; ++i) {
        auto chunk = std::make_shared<AudioChunk>();
        std::copy(tones[i].begin(), tones[i].end(), chunk->bytes.begin());
        tracks[i].chunks = {chunk};
        // Leads of 0, 100 and 200 frames put the block borders at a different place in each
        // track's sound, so the tracks and their mix are not cut alike.
        tracks[i].lead = 100 * i;
        tracks[i].length = 16000 * k_frame_bytes;
    }
    const auto mix = mix_audio_tracks(tracks);
    const AacCodecFactory native = open_native_aac;
    auto one = encode_audio_tracks(native, mix, tracks, 1);
    auto four = encode_audio_tracks(native, mix, tracks, 4);
    ASSERT_TRUE(one.has_value()) << one.error().text();
    ASSERT_TRUE(four.has_value()) << four.error().text();
    ASSERT_EQ(one->size(), 4u);
    ASSERT_EQ(four->size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_EQ((*one)[t].size(), (*four)[t].size());
        // Without this, two runs that both gave nothing would pass as equal.
        ASSERT_FALSE((*one)[t].empty());
        for (std::size_t k = 0; k < (*one)[t].size(); ++k) {
            EXPECT_EQ((*one)[t][k].time, (*four)[t][k].time);
            // The two runs made their frames separately, so the contents are compared here, not
            // the pointers.
            EXPECT_EQ(*(*one)[t][k].data, *(*four)[t][k].data) << "track " << t << " frame " << k;
        }
    }
}

}  // namespace
}  // namespace galvony::core
