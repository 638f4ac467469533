// Sound decoding of clips made with ffmpeg, the peaks of the waveforms and the playback mix.
#include "galvony/editor/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include "clip_maker.h"
#include "galvony/editor/media.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_edits.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::TempDir;
using testing::make_clip;

int peak_of(const std::vector<std::int16_t>& values, std::size_t first, std::size_t end) {
    int peak = 0;
    for (std::size_t i = first; i < std::min(end, values.size()); ++i) {
        peak = std::max(peak, std::abs(int{values[i]}));
    }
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
    const auto& values = (*tracks)[0].samples;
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
