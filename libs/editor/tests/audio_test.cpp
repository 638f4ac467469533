// Sound decoding of clips made with ffmpeg, the peaks of the waveforms and the playback mix.
#include "galvony/editor/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "clip_maker.h"
#include "data_limit.h"
#include "galvony/editor/media.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_edits.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::TempDir;
using testing::make_clip;

int peak_of(std::span<const std::int16_t> values, std::size_t first, std::size_t end) {
    int peak = 0;
    for (std::size_t i = first; i < std::min(end, values.size()); ++i) {
        peak = std::max(peak, std::abs(int{values[i]}));
    }
    return peak;
}

// The track as the clip plays it: every value from clip time 0, silence where nothing is held.
std::vector<std::int16_t> clip_values(const PcmTrack& track) {
    std::vector<std::int16_t> values(2 * pcm_frames(track), 0);
    pcm_visit(track, 0, pcm_frames(track), [&](std::uint64_t offset, std::span<const std::int16_t> held) {
        std::copy(held.begin(), held.end(), values.begin() + static_cast<std::ptrdiff_t>(2 * offset));
    });
    return values;
}

// The loudest value a track holds between two clip times (seconds); -1 where it holds nothing.
int held_peak(const PcmTrack& track, double from, double to) {
    const auto first = static_cast<std::uint64_t>(from * 48000);
    int peak = -1;
    pcm_visit(
        track, first, static_cast<std::uint64_t>(to * 48000) - first,
        [&](std::uint64_t, std::span<const std::int16_t> held) { peak = std::max(peak, peak_of(held, 0, SIZE_MAX)); });
    return peak;
}

TEST(AudioDecode, DecodesKindedTracksInEditorOrder) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.tones = {300, 1000, 0}, .layout = {"mix", "game", "mic"}}, &error)) << error;
    auto tracks = clip_audio_decode(path);
    ASSERT_TRUE(tracks) << tracks.error().text();
    ASSERT_EQ(tracks->size(), 2u);
    EXPECT_EQ((*tracks)[0].kind, TrackKind::game);
    EXPECT_EQ((*tracks)[1].kind, TrackKind::mic);
    for (const PcmTrack& track : *tracks) {
        EXPECT_NEAR(static_cast<double>(track.samples.size()) / 2 / 48000, 2.0, 0.05);
    }
    EXPECT_GT(peak_of((*tracks)[0].samples, 0, SIZE_MAX), 3000);
    EXPECT_EQ(peak_of((*tracks)[1].samples, 0, SIZE_MAX), 0);
}

TEST(AudioDecode, SoundThatStartsLateIsPaddedWithSilence) {
    TempDir dir;
    const auto path = dir / "late.mp4";
    const auto run = galvony::testing::run_process({"ffmpeg",
                                                    "-nostdin",
                                                    "-y",
                                                    "-loglevel",
                                                    "error",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc=size=160x120:rate=30:d=2",
                                                    "-itsoffset",
                                                    "0.5",
                                                    "-f",
                                                    "lavfi",
                                                    "-t",
                                                    "1.5",
                                                    "-i",
                                                    "sine=frequency=1000:sample_rate=48000",
                                                    "-map",
                                                    "0:v",
                                                    "-map",
                                                    "1:a",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-c:a",
                                                    "aac",
                                                    "-ac",
                                                    "2",
                                                    path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto tracks = clip_audio_decode(path);
    ASSERT_TRUE(tracks) << tracks.error().text();
    ASSERT_EQ(tracks->size(), 1u);
    const auto values = clip_values((*tracks)[0]);
    // Silence for (about) the first half second, then the tone: AAC priming shifts the edge by ~1024 frames.
    EXPECT_EQ(peak_of(values, 0, 2 * 20000), 0);
    EXPECT_GT(peak_of(values, 2 * 25000, 2 * 30000), 2000);
    EXPECT_NEAR(static_cast<double>(values.size()) / 2 / 48000, 2.0, 0.05);
}

TEST(AudioDecode, AClipWithoutSoundDecodesToNoTracks) {
    TempDir dir;
    const auto path = dir / "silent.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.seconds = 0.5}, &error)) << error;
    auto tracks = clip_audio_decode(path);
    ASSERT_TRUE(tracks) << tracks.error().text();
    EXPECT_TRUE(tracks->empty());
    EXPECT_FALSE(clip_audio_decode(dir / "missing.mp4"));
}

// Damaged lengths cost no more memory than the clip's sound. Sound stamped past the clip's end is never heard:
// a 2 s clip whose packets say they lie half a second apart would otherwise hold 48 s, mostly silence. A
// length the movie header overstates is never taken as room for the sound.
TEST(AudioDecode, DamagedLengthsHoldNoMoreThanTheClip) {
    TempDir dir;
    const auto clip = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(clip, {.tones = {1000}}, &error)) << error;
    struct Case {
        const char* name;
        double movie_seconds;
        double sound_step;
        double clip_seconds;  // as the editor reads it
    } cases[] = {
        {"packets 0.5 s apart", 0, 0.5, 2},
        {"a movie header of an hour", 3600, 0, 3600},
    };
    for (const Case& c : cases) {
        const auto damaged = dir / "damaged.mp4";
        ASSERT_TRUE(testing::with_damaged_lengths(clip, c.movie_seconds, c.sound_step, damaged)) << c.name;
        const auto info = clip_duration(damaged);
        ASSERT_TRUE(info) << c.name << ": " << info.error().text();
        ASSERT_NEAR(std::chrono::duration<double>(info->duration).count(), c.clip_seconds, 0.01) << c.name;
        auto tracks = clip_audio_decode(damaged);
        ASSERT_TRUE(tracks) << c.name << ": " << tracks.error().text();
        ASSERT_EQ(tracks->size(), 1u) << c.name;
        const auto& values = (*tracks)[0].samples;
        EXPECT_GT(peak_of(values, 0, SIZE_MAX), 3000) << c.name;
        // At most the clip's 2 s of sound and a second.
        EXPECT_LE(values.capacity(), 2u * 48000 * 3) << c.name << ": room for " << values.capacity() / 96000.0 << " s";
    }
}

// A writer whose clock jumped hours, or one sound packet stamped hours out in a file whose header says ten hours:
// the sound costs what the clip holds, eight seconds, never the hours between, and lies where its times put it.
// Allowed a gigabyte more than the process holds, hours held as silence fail at once for want of memory.
TEST(AudioDecode, DamagedClocksCostOnlyTheSoundHeld) {
    TempDir dir;
    std::string error;
    const std::string video = "testsrc=size=160x90:rate=10";
    const auto one_track = dir / "one track.mp4";
    ASSERT_TRUE(make_clip(one_track, {.video = video, .seconds = 8, .tones = {1000}}, &error)) << error;
    const auto two_tracks = dir / "two tracks.mp4";
    ASSERT_TRUE(
        make_clip(two_tracks, {.video = video, .seconds = 8, .tones = {1000, 440}, .layout = {"game", "mic"}}, &error))
        << error;
    constexpr double hours = 3 * 3600;
    const auto late = dir / "late.mp4";
    ASSERT_TRUE(testing::with_late_last_sound_packet(one_track, hours, 10 * 3600, late));
    const auto jumped = dir / "jumped.mp4";
    ASSERT_TRUE(testing::with_clock_jump(two_tracks, 4, hours, jumped));
    struct Case {
        const char* name;
        std::filesystem::path clip;
        std::size_t tracks;
        double stops;    // the sound before the hours of nothing ends here
        double resumes;  // and sounds again here, up to `ends`
        double ends;
    } cases[] = {
        {"last packet 3 h late, a header of 10 h", late, 1, 7.95, hours + 7.95, hours + 8},
        {"a clock jump of 3 h at 4 s in every track", jumped, 2, 3.95, hours + 3.95, hours + 8},
    };
    for (const Case& c : cases) {
        std::optional<Result<std::vector<PcmTrack>>> tracks;
        {
            testing::DataLimit limit(1ull << 30);
            ASSERT_TRUE(limit.active()) << c.name;
            tracks = clip_audio_decode(c.clip);
        }
        ASSERT_TRUE(*tracks) << c.name << ": " << (*tracks).error().text();
        ASSERT_EQ((*tracks)->size(), c.tracks) << c.name;
        for (const PcmTrack& track : **tracks) {
            // Room for what its packets can make, at most 2048 frames each: 16 s.
            EXPECT_LE(track.samples.capacity(), 2u * 48000 * 20) << c.name;
            EXPECT_GT(held_peak(track, 0.1, c.stops - 0.1), 2000) << c.name;
            EXPECT_EQ(held_peak(track, c.stops + 0.1, c.resumes - 0.1), -1) << c.name;
            EXPECT_GE(held_peak(track, c.resumes - 0.1, c.ends + 0.1), 0) << c.name;
            EXPECT_NEAR(static_cast<double>(pcm_frames(track)) / 48000, c.ends, 0.1) << c.name;
        }
    }
}

// Held sound lies where its runs put it; the silence between them is never held, and reads as silence.
TEST(PcmRuns, HeldSoundLiesWhereItsRunsPutIt) {
    // Six held frames: two at 0, three from clip frame 10, one at 20.
    PcmTrack track({100, 100, 200, 200, 300, 300, 400, 400, 500, 500, 600, 600}, TrackKind::game,
                   {{0, 0}, {10, 2}, {20, 5}});
    EXPECT_EQ(pcm_frames(track), 21u);
    using Pieces = std::vector<std::pair<std::uint64_t, std::vector<std::int16_t>>>;
    const auto pieces = [](const PcmTrack& t, std::uint64_t first, std::uint64_t frames) {
        Pieces found;
        pcm_visit(t, first, frames, [&](std::uint64_t offset, std::span<const std::int16_t> values) {
            found.emplace_back(offset, std::vector<std::int16_t>(values.begin(), values.end()));
        });
        return found;
    };
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t first;
        std::uint64_t frames;
        Pieces expected;
    } cases[] = {
        {0, 21, {{0, {100, 100, 200, 200}}, {10, {300, 300, 400, 400, 500, 500}}, {20, {600, 600}}}},
        {1, 10, {{0, {200, 200}}, {9, {300, 300}}}},
        {11, 5, {{0, {400, 400, 500, 500}}}},
        {13, 7, {}},
        {5, 3, {}},
        {20, most, {{0, {600, 600}}}},
        {most - 1, 5, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pieces(track, c.first, c.frames), c.expected) << c.first << " + " << c.frames;
    }
    // Without runs, held frame f is clip frame f.
    const PcmTrack dense({1, 2, 3, 4, 5, 6, 7, 8}, TrackKind::mic);
    EXPECT_EQ(pcm_frames(dense), 4u);
    EXPECT_EQ(pieces(dense, 2, 5), (Pieces{{0, {5, 6, 7, 8}}}));
    // Sound that starts late: nothing held before its run.
    const PcmTrack late({9, 9}, TrackKind::call, {{30, 0}});
    EXPECT_EQ(pcm_frames(late), 31u);
    EXPECT_EQ(pieces(late, 0, 100), (Pieces{{30, {9, 9}}}));

    EXPECT_EQ(audio_peaks(track, 3, 21), (std::vector<float>{200 / 32768.0f, 500 / 32768.0f, 600 / 32768.0f}));
    const std::vector<PcmTrack> tracks = {track};
    TrackGains gains;
    std::vector<float> mixed(8, 9.0f);
    audio_mix(mixed, &tracks, gains, 9, 100);
    EXPECT_EQ(mixed, (std::vector<float>{0.0f, 0.0f, 300 / 32768.0f, 300 / 32768.0f, 400 / 32768.0f, 400 / 32768.0f,
                                         500 / 32768.0f, 500 / 32768.0f}));
}

Duration thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + Duration(now.tv_nsec);
}

// An export's cancel, or a closed editor, is heard at the decoding's next question. Between two questions the
// decoding thread works far less than the second a cancel may take, however long the clip: an export decodes
// at below-normal priority, which beside a busy loop per core gets about a quarter of a core. Counted in the
// thread's own CPU time, which a busy machine stretches in wall time but does not grow. Eleven minutes of three
// tracks decode into 380 MB.
TEST(AudioDecode, AsksToGoOnOftenInTheThreadsOwnTime) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(testing::make_long_clip(dir / "long.mp4", testing::three_track_recipe(), 66, &error)) << error;
    std::optional<Duration> last;
    Duration longest{};
    std::size_t questions = 0;
    std::size_t longest_after = 0;  // questions
    const auto note = [&] {
        const Duration now = thread_cpu_time();
        if (last && now - *last > longest) {
            longest = now - *last;
            longest_after = questions;
        }
        last = now;
    };
    auto tracks = clip_audio_decode(dir / "long.mp4", nullptr, [&] {
        note();
        ++questions;
        return true;
    });
    note();
    ASSERT_TRUE(tracks) << tracks.error().text();
    ASSERT_EQ(tracks->size(), 3u);
    EXPECT_NEAR(static_cast<double>((*tracks)[2].samples.size()) / 2 / 48000, 660, 1);
    EXPECT_LT(longest, 250ms) << std::chrono::duration<double, std::milli>(longest).count() << " ms after question "
                              << longest_after << " of " << questions;
}

// Sound that cannot be held is refused before any of it is decoded, from what the demuxer counts: eleven minutes
// of three tracks want 380 MB. Allowed 256 MB more than the process holds, not one packet is read, where a decode
// that grows its tracks would read on until the memory ran out.
TEST(AudioDecode, SoundThatCannotBeHeldIsRefusedBeforeAnyIsDecoded) {
    TempDir dir;
    std::string error;
    const auto path = dir / "long.mp4";
    ASSERT_TRUE(testing::make_long_clip(path, testing::three_track_recipe(), 66, &error)) << error;
    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();
    std::size_t packets = 0;
    std::optional<Result<std::vector<PcmTrack>>> tracks;
    {
        testing::DataLimit limit(256ull << 20);
        ASSERT_TRUE(limit.active());
        tracks = clip_audio_decode(path, *reader, [&packets] {
            ++packets;
            return true;
        });
    }
    ASSERT_FALSE(*tracks);
    EXPECT_EQ(tracks->error().text(), "not enough memory for the sound of " + path.string());
    EXPECT_EQ(packets, 0u);
}

// A clip joined from pieces with ffmpeg's concat demuxer keeps, at each join, the next piece's priming packet squeezed
// in just before the piece's first one. Its sound lies at its packets' times: every beep lies where its pictures are,
// within a millisecond and a half, where adding each priming packet's sound after what the track held put the last
// piece's beeps half a second late. An earlier piece's last packet decodes past its end, by its padding or by sound
// that runs on into the next piece: the next piece keeps its sound from its start, as its pictures are shown from
// theirs, where keeping what was held put each join's beep late by the padding, or lost it. Pieces of whole AAC
// packets; pieces whose last packet is padded, by 736 and 704 frames; pieces at 44.1 kHz; pieces whose sound runs 5 ms
// and 100 ms past their pictures, where ffmpeg stamps the next piece's first packets a tick apart past the earlier
// piece's last one. The sound ends with the last piece's, its padding cut.
TEST(AudioDecode, AJoinedClipsSoundLiesAtItsPacketsTimes) {
    TempDir dir;
    const struct {
        const char* name;
        double seconds;  // of a piece's pictures, where the next one starts
        int pieces;
        const char* video = "testsrc=size=160x90:rate=10";
        int sample_rate = 48000;
        double overlap = 0;  // of its sound past its pictures
    } shapes[] = {
        {"whole packets", 3.2, 24},
        {"a last packet padded by 736 frames", 2.95, 24, "testsrc=size=160x90:rate=20"},
        {"a last packet padded by 704 frames", 7.9, 10},
        {"44.1 kHz", 7.9, 10, "testsrc=size=160x90:rate=10", 44100},
        {"sound 5 ms past the pictures", 7.9, 10, "testsrc=size=160x90:rate=10", 48000, 0.005},
        {"sound 100 ms past the pictures", 7.9, 10, "testsrc=size=160x90:rate=10", 48000, 0.1},
    };
    for (const auto& shape : shapes) {
        std::string error;
        const auto path = dir / (std::string(shape.name) + ".mp4");
        const testing::ClipRecipe recipe{.video = shape.video,
                                         .seconds = shape.seconds,
                                         .tones = {1000},
                                         .beep_seconds = 0.05,
                                         .sample_rate = shape.sample_rate,
                                         .sound_seconds = shape.overlap > 0 ? shape.seconds + shape.overlap : 0};
        ASSERT_TRUE(testing::make_joined_clip(path, recipe, shape.pieces, &error)) << error;
        const auto expected = testing::joined_beep_times(path, recipe, shape.pieces);
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(shape.pieces * std::ceil(shape.seconds))) << shape.name;
        auto tracks = clip_audio_decode(path);
        ASSERT_TRUE(tracks) << tracks.error().text();
        ASSERT_EQ(tracks->size(), 1u);
        const auto values = clip_values((*tracks)[0]);
        const auto beeps = testing::burst_starts(values, 2);
        ASSERT_EQ(beeps.size(), expected.size()) << shape.name;
        const auto worst = testing::farthest_beep(beeps, expected);
        EXPECT_LE(std::abs(beeps[worst] - expected[worst]), 0.0015)
            << shape.name << ": beep " << worst << " at " << beeps[worst] << " s, not " << expected[worst] << " s";
        EXPECT_NEAR(static_cast<double>(pcm_frames((*tracks)[0])) / 48000,
                    expected.front() + shape.pieces * shape.seconds + shape.overlap, 0.0015)
            << shape.name;
    }
}

// A joined clip's packets decode to more than its sound: at each join the next piece's priming packet overlaps the
// sound held, 24 pieces of 4 s decode 0.7 s past the stated length. The sound is held at its packets' times, and each
// track in room for what lies there: taken from the packets' times, not their count. None is held twice on the way:
// the three tracks decode within a data limit of 1.4 times their sound, where a track grown past its room by copying
// would want twice its room.
TEST(AudioDecode, AJoinedClipsSoundIsHeldAtItsSize) {
    TempDir dir;
    std::string error;
    const auto path = dir / "the player's joined.mp4";
    testing::ClipRecipe recipe = testing::three_track_recipe();
    recipe.seconds = 4;
    ASSERT_TRUE(testing::make_joined_clip(path, recipe, 24, &error)) << error;
    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();
    const auto info = media_duration(path, *reader);
    ASSERT_TRUE(info) << info.error().text();
    const double stated = std::chrono::duration<double>(info->duration).count();
    // At most the stated length and a second of three tracks of 4-byte frames.
    const auto sound_bytes = static_cast<std::uint64_t>(3 * (stated + 1) * 48000 * 4);
    std::optional<Result<std::vector<PcmTrack>>> tracks;
    {
        testing::DataLimit limit(sound_bytes * 14 / 10);
        ASSERT_TRUE(limit.active());
        tracks = clip_audio_decode(path, *reader);
    }
    ASSERT_TRUE(*tracks) << (*tracks).error().text();
    ASSERT_EQ((*tracks)->size(), 3u);
    for (const PcmTrack& track : **tracks) {
        const double held = static_cast<double>(track.samples.size()) / 2 / 48000;
        EXPECT_NEAR(held, stated, 0.05);
        // Room for a tenth of a second more than it holds.
        EXPECT_LE(track.samples.capacity(), track.samples.size() + 2 * 4800)
            << "room for " << static_cast<double>(track.samples.capacity()) / 2 / 48000 << " s, " << held << " s held";
    }
}

// Held values outlive every step of growth, past many pages too; values added are silence; a copy is its own.
TEST(PcmSamplesTest, GrowthKeepsWhatIsHeld) {
    PcmSamples samples = {1, -2, 3};
    for (const std::size_t size : {std::size_t{4}, std::size_t{5000}, std::size_t{3'000'000}}) {
        samples.resize(size);
        EXPECT_GE(samples.capacity(), size);
        EXPECT_EQ(samples[0], 1);
        EXPECT_EQ(samples[2], 3);
        EXPECT_EQ(samples[size - 1], 0) << size;
        samples[size - 1] = 7;
    }
    EXPECT_EQ(samples[4999], 7);
    samples.resize(2);
    samples.resize(6);  // what lay past a shrunk size is silence again
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.end()),
              (std::vector<std::int16_t>{1, -2, 0, 0, 0, 0}));
    PcmSamples copy = samples;
    copy[0] = 9;
    EXPECT_EQ(samples[0], 1);
    samples.assign(3, 4);
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.end()), (std::vector<std::int16_t>{4, 4, 4}));
    PcmSamples moved = std::move(samples);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_TRUE(samples.empty());  // NOLINT(bugprone-use-after-move): a moved-from list holds nothing
}

TEST(AudioPeaks, ColumnsShareTheFramesAndStopAtTheTrackEnd) {
    PcmTrack track;
    // Frames 0..7: left/right pairs with one loud value each.
    track.samples = {0, 0, 100, -200, 0, 0, 0, -32768, 16384, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        std::size_t columns;
        std::uint64_t frames;
        std::vector<float> expected;
    } cases[] = {
        {4, 8, {200 / 32768.0f, 1.0f, 0.5f, 0.0f}},
        {2, 8, {1.0f, 0.5f}},
        {3, 16, {1.0f, 0.0f, 0.0f}},                                         // columns past the track's end are empty
        {8, 4, {0.0f, 0.0f, 0.0f, 200 / 32768.0f, 0.0f, 0.0f, 0.0f, 1.0f}},  // every other column empty
        {2, 0, {0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audio_peaks(track, c.columns, c.frames), c.expected) << c.columns << " x " << c.frames;
    }
}

TEST(AudioMix, SumsWeightedTracksAndClamps) {
    std::vector<PcmTrack> tracks(9);
    for (PcmTrack& track : tracks) {
        track.samples = {16384, -16384, 16384, -16384};  // two frames at half scale
    }
    tracks[1].samples = {16384, 16384};  // one frame only
    TrackGains gains;
    std::vector<float> out(6, 9.0f);

    audio_mix(out, &tracks, gains, 0, 100);
    // Eight tracks at +-0.5 clamp to +-1; the ninth has no gain; track 1 ends after the first frame.
    EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f, 0.0f, 0.0f}));

    for (std::size_t i = 0; i < k_track_gain_count; ++i) {
        gains.set(i, 0.0f);
    }
    gains.set(0, 0.5f);
    audio_mix(out, &tracks, gains, 0, 100);
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f, 0.25f, -0.25f, 0.0f, 0.0f}));

    audio_mix(out, &tracks, gains, 1, 2);  // stops at the end frame
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f, 0.0f, 0.0f, 0.0f, 0.0f}));
    audio_mix(out, nullptr, gains, 0, 100);  // nothing decoded yet
    EXPECT_EQ(out, std::vector<float>(6, 0.0f));
    EXPECT_EQ(gains.get(8), 0.0f);
}

TEST(AudioDecode, FramesOfPositionsRoundToNearest) {
    EXPECT_EQ(duration_to_pcm_frame(-1s), 0u);
    EXPECT_EQ(duration_to_pcm_frame(1s), 48000u);
    EXPECT_EQ(duration_to_pcm_frame(Duration(10'417)), 1u);  // 0.500016 frames
    EXPECT_EQ(duration_to_pcm_frame(Duration(10'416)), 0u);
}

TEST(DecodedAudioCell, IsSetOnce) {
    DecodedAudio cell;
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set({PcmTrack{{1, 2}, TrackKind::mic}}));
    EXPECT_FALSE(cell.set({}));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(cell.get()->size(), 1u);
}

// Whoever waits for the tracks gets them once they are set, goes on without them once the decoding has come to
// nothing, and stops waiting when told to.
TEST(DecodedAudioCell, AWaitEndsWithTheTracksOrWithout) {
    for (const bool abandoned : {false, true}) {
        auto cell = std::make_shared<DecodedAudio>();
        std::atomic<int> questions = 0;
        std::thread decoder([&] {
            // Only once the waiter has asked twice: its wait has begun before the end comes.
            while (questions.load() < 2) {
                std::this_thread::yield();
            }
            abandoned ? cell->abandon() : static_cast<void>(cell->set({PcmTrack{{1, 2}, TrackKind::mic}}));
        });
        const std::vector<PcmTrack>* tracks = cell->wait([&] {
            ++questions;
            return true;
        });
        decoder.join();
        EXPECT_EQ(tracks == nullptr, abandoned);
        if (tracks) {
            EXPECT_EQ(tracks, cell->get());
        }
    }
    DecodedAudio never;
    int asked = 0;
    EXPECT_EQ(never.wait([&asked] { return ++asked < 3; }), nullptr);
}

TEST(ChannelTest, DeliversWhatWasSentBeforeTheClose) {
    auto channel = std::make_shared<Channel<int>>();
    {
        Sender<int> sender(channel);
        EXPECT_TRUE(sender.send(1));
        EXPECT_TRUE(sender.send(2));
    }
    int value = 0;
    EXPECT_EQ(channel->receive(value), Received::item);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(channel->try_receive(value), Received::item);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(channel->receive_until(value, std::chrono::steady_clock::now() + 1s), Received::closed);
    EXPECT_FALSE(channel->send(3));
}

}  // namespace
}  // namespace galvony::editor
