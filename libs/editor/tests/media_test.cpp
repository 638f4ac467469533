// Clips made with ffmpeg, opened and decoded through the reader.
#include "galvony/editor/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "clip_maker.h"
#include "galvony/editor/audio.h"
#include "galvony/editor/mp4_boxes.h"
#include "galvony/testing/crowded_moov.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/work_stop.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::TempDir;
using testing::ClipRecipe;
using testing::make_clip;

// Hands the next sample of one stream to the caller by value. The checks are EXPECT because ASSERT
// needs a function that returns nothing. Call it only where a sample is still due: at the end of
// the stream std::get throws std::bad_variant_access, which ends the calling test as a failure.
MediaSample next_sample(ClipReader& reader, std::uint32_t stream) {
    auto read = media_read_sample(reader, stream);
    EXPECT_TRUE(read) << read.error().text();
    EXPECT_TRUE(std::holds_alternative<MediaSample>(*read));
    return std::get<MediaSample>(std::move(*read));
}

TEST(Media, OpensAClipWithItsTrackKindsAndInformation) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.tones = {300, 700, 1100}, .layout = {"mix", "game", "mic"}}, &error)) << error;

    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();
    // Streams are numbered by their place in the file: video 0, then mix, game and mic as 1, 2 and
    // 3. The mix is left out of the reader's audio list, so the list starts at stream 2 and its
    // index is not a stream number.
    EXPECT_EQ(reader->video_stream, 0u);
    EXPECT_EQ(reader->audio, (std::vector<AudioEntry>{{2, TrackKind::game}, {3, TrackKind::mic}}));

    auto info = media_duration(path, *reader);
    ASSERT_TRUE(info) << info.error().text();
    // The kinds come in the order of reader->audio, again without the mix.
    EXPECT_EQ(info->track_kinds, (std::vector<TrackKind>{TrackKind::game, TrackKind::mic}));
    EXPECT_EQ(info->width, 320u);
    EXPECT_EQ(info->height, 240u);
    EXPECT_NEAR(info->fps, 30.0, 0.01);
    EXPECT_NEAR(std::chrono::duration<double>(info->duration).count(), 2.0, 0.1);
    EXPECT_GT(info->bitrate, 0u);
    // A Duration counts nanoseconds here: 1/30 s is 33'333'333.3, rounded to the nearest whole
    // one.
    EXPECT_EQ(media_frame_duration(*info), Duration(33'333'333));

    // The path alone, with no reader opened by the caller, must lead to the same length.
    auto again = clip_duration(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->duration, info->duration);
}

TEST(Media, KeepsFileOrderWhenSoundComesBeforeVideo) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.tones = {300, 700}, .video_first = false}, &error)) << error;
    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();
    // With two sound tracks written first, the video is stream 2. Callers have to take the number
    // from the reader and not assume 0.
    EXPECT_EQ(reader->video_stream, 2u);
    // The recipe names no layout here, so the kinds go by position: the first sound track is game,
    // the second mic.
    EXPECT_EQ(reader->audio, (std::vector<AudioEntry>{{0, TrackKind::game}, {1, TrackKind::mic}}));
}

TEST(Media, FrameDurationOfOddRates) {
    // At 60 fps the step is 16'666'666.7 ns and rounds up. At 0.5 fps it would be 2 s but is held
    // to 1 s, and a rate of zero or NaN gives that same 1 s, so a caller stepping by it still
    // moves forward.
    struct Case {
        double fps;
        Duration expected;
    } cases[] = {{60.0, Duration(16'666'667)}, {0.5, 1s}, {0.0, 1s}, {std::nan(""), 1s}};
    for (const Case& c : cases) {
        ClipInfo info;
        info.fps = c.fps;
        EXPECT_EQ(media_frame_duration(info), c.expected) << c.fps;
    }
}

TEST(Media, TheRateIsWhatTheVideoDeclaresFractionsKept) {
    TempDir dir;
    // The steps follow from the declared fraction: 1001/30000 s is 33'366'666.7 ns and rounds up,
    // 1/144 s is 6'944'444.4 ns and rounds down.
    struct Case {
        const char* rate;
        double fps;
        Duration step;
    } cases[] = {{"30", 30.0, Duration(33'333'333)},
                 {"30000/1001", 30000.0 / 1001, Duration(33'366'667)},
                 {"25", 25.0, 40ms},
                 {"144", 144.0, Duration(6'944'444)}};
    for (const Case& c : cases) {
        const auto path = dir / "clip.mp4";
        std::string error;
        ASSERT_TRUE(
            make_clip(path, {.video = std::string("testsrc=size=160x120:rate=") + c.rate, .seconds = 0.5}, &error))
            << error;
        auto info = clip_duration(path);
        ASSERT_TRUE(info) << info.error().text();
        // DOUBLE_EQ allows a few units in the last place, so a rate shortened to 29.97 would fail
        // against 30000/1001.
        EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.rate;
        EXPECT_EQ(media_frame_duration(*info), c.step) << c.rate;
    }
}

// Clips of other cameras: MPEG-4 Visual names its size only in its own headers, which the container leaves
// to the decoder; HEVC names it in the container as H.264 does. Each tells its size and rate and gives its
// pictures at that size.
TEST(Media, ClipsOfOtherCodecsTellTheirSizeAndRate) {
    TempDir dir;
    struct Case {
        const char* codec;
        const char* rate;
        double fps;
    } cases[] = {{"mpeg4", "30", 30.0}, {"mpeg4", "30000/1001", 30000.0 / 1001}, {"libx265", "25", 25.0}};
    for (const Case& c : cases) {
        const auto path = dir / "clip.mp4";
        std::string error;
        ASSERT_TRUE(make_clip(path,
                              {.video = std::string("testsrc=size=352x288:rate=") + c.rate,
                               .seconds = 0.5,
                               .tones = {440},
                               .codec = c.codec},
                              &error))
            << error;
        // Size and rate are asked before the test decodes a picture, so they have to be known from
        // opening the clip alone.
        auto info = clip_duration(path);
        ASSERT_TRUE(info) << c.codec << ": " << info.error().text();
        EXPECT_EQ(info->width, 352u) << c.codec;
        EXPECT_EQ(info->height, 288u) << c.codec;
        EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.codec << " " << c.rate;
        // A lone sound track without a layout counts as game.
        EXPECT_EQ(info->track_kinds, std::vector<TrackKind>{TrackKind::game}) << c.codec;

        auto reader = media_open_clip(path);
        ASSERT_TRUE(reader) << reader.error().text();
        // The output has the clip's own size, so the pictures below are compared at the size the
        // clip was made with.
        ASSERT_TRUE(media_set_video_output(*reader, media_video_output_type(VideoSubtype::rgb32, 352, 288)));
        const MediaSample first = next_sample(*reader, k_first_video_stream);
        ASSERT_NE(first.frame(), nullptr) << c.codec;
        EXPECT_EQ(first.frame()->width, 352) << c.codec;
        EXPECT_EQ(first.frame()->height, 288) << c.codec;
        // The first picture out belongs at the clip's start, whatever order or delay the encoder
        // stored its pictures with.
        EXPECT_EQ(first.time, Duration(0)) << c.codec;
    }
}

// An MP4 whose sound track starts with the encoder's priming, declared by an edit list (as ffmpeg writes
// one): the tone that starts at 0.5 s in the source is read at 0.5 s, not a priming block later.
TEST(Media, SoundFollowsTheEditList) {
    TempDir dir;
    const auto path = dir / "primed.mp4";
    // The single quotes around the aevalsrc expression are for ffmpeg's filter parser: without
    // them the commas inside if() and gte() would be read as separators between filters. With the
    // log level at error, run.err holds real faults and not progress.
    const auto run =
        galvony::testing::run_process({"ffmpeg",
                                       "-nostdin",
                                       "-y",
                                       "-loglevel",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=black:size=160x120:rate=30:d=1.5",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "aevalsrc='if(gte(t,0.5),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo:d=1.5",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       "-c:a",
                                       "aac",
                                       "-b:a",
                                       "192k",
                                       path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Makes sure the file has an edit list at all; without one the check on the onset would prove
    // nothing about following it.
    ASSERT_NE(galvony::testing::read_file(path).find("elst"), std::string::npos);

    auto tracks = clip_audio_decode(path);
    ASSERT_TRUE(tracks) << tracks.error().text();
    ASSERT_EQ(tracks->size(), 1u);
    const auto& samples = tracks->front().samples;
    // The tone swings to half of full scale, about 16'384, so 4000 is passed within about 0.04 ms
    // of its start, while the faint noise an encoder may spread ahead of it stays below.
    const auto onset = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return std::abs(v) > 4000; });
    ASSERT_NE(onset, samples.end());
    // The samples are interleaved stereo. Dividing by 2 as integers turns an index into a frame
    // number for either channel: index 48'000 is frame 24'000, which is 0.5 s. A priming block of
    // 1024 frames left in would add 21 ms, far beyond the tolerance.
    const double at = static_cast<double>((onset - samples.begin()) / 2) / 48000;
    EXPECT_NEAR(at, 0.5, 0.001);
}

TEST(Media, DecodesPicturesInTheOutputTypeAndSeeks) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.video = "color=c=0x2040C0:size=320x240:rate=30", .seconds = 3}, &error)) << error;
    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();

    // Before an output type is set the decoder's own picture comes out; the view refuses it.
    MediaSample native = next_sample(*reader, k_first_video_stream);
    EXPECT_EQ(frame_to_cpu(native, 320, 240).error().text(), "frame is not RGB32");

    // Half the clip's width and height, so the picture is scaled as well as converted.
    ASSERT_TRUE(media_set_video_output(*reader, media_video_output_type(VideoSubtype::rgb32, 160, 120)));
    ASSERT_TRUE(media_seek(*reader, 2s));
    MediaSample first = next_sample(*reader, k_first_video_stream);
    // A seek lands at or before the position asked for, never after it; a caller who wants the
    // exact picture reads on from there.
    EXPECT_LE(first.time, 2s);
    EXPECT_GE(first.time, 1s);  // the keyframe before the position, one GOP (1 s) at most
    auto rgb = frame_to_cpu(first, 160, 120);
    ASSERT_TRUE(rgb) << rgb.error().text();
    // The copy is packed to three bytes a pixel, although an RGB32 frame has four: 160 x 120 x 3 =
    // 57'600 bytes.
    ASSERT_EQ(rgb->size(), 160u * 120 * 3);
    // The first pixel, one inside and the last. Each offset must be a multiple of 3 to begin on a
    // red byte: 57'600 / 2 + 30 = 28'830 is pixel 9610, row 60, column 10. The margin of 6 is for
    // what the trip through the video's own colour format and the codec costs.
    for (std::size_t at : {std::size_t{0}, rgb->size() / 2 + 30, rgb->size() - 3}) {
        EXPECT_NEAR((*rgb)[at], 0x20, 6);
        EXPECT_NEAR((*rgb)[at + 1], 0x40, 6);
        EXPECT_NEAR((*rgb)[at + 2], 0xC0, 6);
    }
    // The size passed in is what the caller expects of the frame. A 160x120 picture cannot fill
    // 320x240, and the call says so instead of reading past its end.
    EXPECT_EQ(frame_to_cpu(first, 320, 240).error().text(), "short frame buffer");

    Duration last = first.time;
    int frames = 1;
    for (;;) {
        auto read = media_read_sample(*reader, k_first_video_stream);
        ASSERT_TRUE(read) << read.error().text();
        if (std::holds_alternative<EndOfStream>(*read)) {
            EXPECT_EQ(std::get<EndOfStream>(*read).stream, 0u);
            break;
        }
        const auto& sample = std::get<MediaSample>(*read);
        // Strictly later each time: a picture given twice or out of order fails here.
        EXPECT_GT(sample.time, last);
        last = sample.time;
        ++frames;
    }
    // 3 s at 30 fps are 90 pictures, and a sample's time is when it starts: the last one starts at
    // 89/30 = 2.967 s.
    EXPECT_NEAR(std::chrono::duration<double>(last).count(), 3.0 - 1.0 / 30, 0.001);
    // From a keyframe at 2 s up to the end there are pictures 60 to 89, which is 30; an earlier
    // keyframe gives more.
    EXPECT_GE(frames, 30);
    // Reading on after the end gives the end again.
    auto after = media_read_sample(*reader, 0);
    ASSERT_TRUE(after);
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(*after));

    // A seek also takes the reader out of its ended state, so samples flow again.
    ASSERT_TRUE(media_seek(*reader, 0s));
    EXPECT_EQ(next_sample(*reader, 0).time, 0s);
}

TEST(Media, DecodesSoundAs16BitStereoAt48kHz) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.tones = {1000, 0}}, &error)) << error;
    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();
    ASSERT_EQ(reader->audio.size(), 2u);
    const std::uint32_t streams[] = {reader->audio[0].stream, reader->audio[1].stream};
    // The selection replaces what was read before: with the two sound streams named, reading from
    // any stream gives no video, which the loop relies on.
    ASSERT_TRUE(media_select_streams(*reader, streams));

    std::size_t bytes[2] = {};
    int peak[2] = {};
    // Each selected stream reports its own end, and the loop runs until both have. Stopping at the
    // first would lose the tail of the other.
    int ends = 0;
    while (ends < 2) {
        auto read = media_read_sample(*reader, k_any_stream);
        ASSERT_TRUE(read) << read.error().text();
        if (auto* end = std::get_if<EndOfStream>(&*read)) {
            EXPECT_TRUE(end->stream == streams[0] || end->stream == streams[1]);
            ++ends;
            continue;
        }
        const auto& sample = std::get<MediaSample>(*read);
        ASSERT_FALSE(sample.is_video());
        const int track = sample.stream == streams[0] ? 0 : 1;
        const auto pcm = sample.pcm();
        // Four bytes are one frame, left and right at 16 bits; a sample must not split a frame, or
        // the next one would start on the wrong channel.
        ASSERT_EQ(pcm.size() % 4, 0u);
        bytes[track] += pcm.size();
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
            // Low byte first. The cast brings the sign back: bytes F0 FF make 0xFFF0, or 65'520,
            // which becomes -16.
            const auto value = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
            peak[track] = std::max(peak[track], std::abs(int{value}));
        }
    }
    for (int track : {0, 1}) {
        // Two seconds are 2 x 48'000 x 4 = 384'000 bytes. The margin of 50 ms leaves room for
        // whole codec blocks at the ends.
        EXPECT_NEAR(static_cast<double>(bytes[track]) / 4 / 48000, 2.0, 0.05) << track;
    }
    EXPECT_GT(peak[0], 3000);  // lavfi's sine is at 1/8 of full scale
    // The track made with tone 0 has to come out as exact silence, which also shows that the two
    // tracks are not mixed up or mixed together.
    EXPECT_EQ(peak[1], 0);
    EXPECT_FALSE(media_read_sample(*reader, reader->video_stream));  // deselected
}

TEST(Media, DamagedFilesGiveErrorsNotCrashes) {
    TempDir dir;
    const auto good = dir / "good.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(good, {.tones = {500}}, &error)) << error;
    const std::string bytes = galvony::testing::read_file(good);

    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"text", "this is not a clip"},
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
    };
    for (const Case& c : cases) {
        galvony::testing::write_file(dir / "bad.mp4", c.content);
        auto reader = media_open_clip(dir / "bad.mp4");
        ASSERT_FALSE(reader) << c.name;
        // The first message says what was being done and to which file; the cause follows it, so
        // the check holds for different causes.
        EXPECT_EQ(reader.error().messages().front(), "cannot open " + (dir / "bad.mp4").string()) << c.name;
    }
    auto missing = media_open_clip(dir / "missing.mp4");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("No such file"), std::string::npos) << missing.error().text();

    // A sound file is sound as an MP4, so this refusal comes from the lack of a video track and
    // not from a failed parse.
    auto sound_only = dir / "sound.mp4";
    ASSERT_EQ(galvony::testing::run_process({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "sine=d=1", "-c:a", "aac", sound_only.string()})
                  .exit_code,
              0);
    auto no_video = media_open_clip(sound_only);
    ASSERT_FALSE(no_video);
    EXPECT_EQ(no_video.error().text(), "clip has no video");

    // Garbage through the middle of the media data, or the file's last bytes cut off: the clip opens and
    // every stream reads to its end.
    std::string damaged = bytes;
    // One byte in seven is changed through the second quarter of the file. XOR with a value other
    // than zero alters each byte it touches, and the length stays the same, so the offsets stored
    // in the file still point where they did.
    for (std::size_t i = damaged.size() / 4; i < damaged.size() / 2; i += 7) {
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    }
    const Case readable[] = {{"garbage", damaged}, {"end cut off", bytes.substr(0, bytes.size() - 100)}};
    for (const Case& c : readable) {
        galvony::testing::write_file(dir / "damaged.mp4", c.content);
        auto reader = media_open_clip(dir / "damaged.mp4");
        ASSERT_TRUE(reader) << c.name << ": " << reader.error().text();
        ASSERT_TRUE(media_set_video_output(*reader, media_video_output_type(VideoSubtype::rgb32, 320, 240)));
        std::vector<std::uint32_t> all = {reader->video_stream};
        for (const AudioEntry& entry : reader->audio) {
            all.push_back(entry.stream);
        }
        ASSERT_TRUE(media_select_streams(*reader, all));
        int frames = 0;
        // Counts ends and not samples: the loop finishes once each selected stream has reported
        // its end, so a stream that damage cut short must still report one.
        for (std::size_t ended = 0; ended < all.size();) {
            auto read = media_read_sample(*reader, k_any_stream);
            // Damaged data may cost pictures, but it must not come back as an error from a read.
            ASSERT_TRUE(read) << c.name << ": " << read.error().text();
            if (std::holds_alternative<EndOfStream>(*read)) {
                ++ended;
            } else if (std::get<MediaSample>(*read).is_video()) {
                ++frames;
            }
        }
        EXPECT_GT(frames, 0) << c.name;
        // The clip holds 2 s at 30 fps. Damage can take pictures away; more than 60 would mean
        // that some were made up or repeated.
        EXPECT_LE(frames, 60) << c.name;
    }
}

// A million 8-byte boxes in the clip's moov before its tracks (8 MB), which cost libavformat's own parse a second
// or two: the clip opens as the clip itself does, and a stop asked once the opening has done 50 ms of work is
// heard within a small part of what the whole opening costs. Work is the opening thread's own CPU time.
TEST(Media, AMoovOfManySmallBoxesOpensAsItsClipAndHearsAStop) {
    TempDir dir;
    const auto clip = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(clip, {.tones = {300, 700, 1100}, .layout = {"mix", "game", "mic"}}, &error)) << error;
    const auto crowded = dir / "crowded.mp4";
    ASSERT_TRUE(galvony::testing::with_small_boxes_in_moov(clip, 1'000'000, crowded));

    const auto tracks = mp4_track_sample_counts(clip);
    ASSERT_TRUE(tracks) << tracks.error().text();
    const auto crowded_tracks = mp4_track_sample_counts(crowded);
    ASSERT_TRUE(crowded_tracks) << crowded_tracks.error().text();
    // The sample tables are found behind the million boxes too: the counts for the tracks equal
    // those of the plain clip.
    EXPECT_EQ(*crowded_tracks, *tracks);

    // What one opening yields, copied out so that it outlives the reader, which ends with the
    // thread.
    struct Opened {
        std::vector<AudioEntry> audio;
        ClipInfo info;
    };
    // Opens a clip and asks for its information on a new thread, and writes that thread's CPU time
    // to *work, also when the opening fails. The join comes before the return, so the thread may
    // use the locals by reference.
    const auto open = [](const std::filesystem::path& path, const std::function<bool()>& keep_going,
                         Duration* work) -> Result<Opened> {
        // Holds an error until the thread puts the outcome in its place.
        Result<Opened> opened = ErrorReport("not opened");
        // On a thread of its own, as the editor's threads open clips: its CPU time is the opening's alone.
        std::thread([&] {
            auto reader = media_open_clip(path, keep_going);
            // A failed opening passes its error on through info, so the reader is not touched
            // again unless it opened.
            auto info = reader ? media_duration(path, *reader) : Result<ClipInfo>(std::move(reader.error()));
            *work = galvony::testing::thread_cpu_time();
            opened = info ? Result<Opened>(Opened{reader->audio, *info}) : Result<Opened>(std::move(info.error()));
        }).join();
        return opened;
    };
    Duration work{};
    const auto expected = open(clip, {}, &work);
    ASSERT_TRUE(expected) << expected.error().text();
    Duration full{};
    const auto opened = open(crowded, {}, &full);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->audio, expected->audio);
    EXPECT_EQ(opened->info.track_kinds, expected->info.track_kinds);
    EXPECT_EQ(opened->info.duration, expected->info.duration);
    EXPECT_EQ(opened->info.fps, expected->info.fps);
    EXPECT_EQ(opened->info.width, expected->info.width);
    EXPECT_EQ(opened->info.height, expected->info.height);
    // The bitrate must not count the added boxes: 8 MB over a clip of 2 s would raise it by some
    // 32 Mbit/s.
    EXPECT_EQ(opened->info.bitrate, expected->info.bitrate);

    galvony::testing::StopAfterWork stop(50ms);
    const auto stopped = open(crowded, stop.keep_going(), &work);
    // If the opening had ended before the stop was asked, the checks below would say nothing about
    // hearing it.
    ASSERT_TRUE(stop.asked()) << "the opening ended within 50 ms of work";
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "opening stopped");
    const auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The limit is a share of the full opening measured above and not a fixed time, so it holds on
    // slow and fast machines: if the whole takes 1200 ms, less than 300 ms may follow the stop.
    EXPECT_LT(work - stop.work_at_stop(), full / 4)
        << ms(work - stop.work_at_stop()) << " ms of work after the stop; the whole opening " << ms(full) << " ms";
}

TEST(Media, RefusesBadOutputSizesAndUnknownStreams) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(make_clip(path, {.seconds = 0.5}, &error)) << error;
    auto reader = media_open_clip(path);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_FALSE(media_set_video_output(*reader, media_video_output_type(VideoSubtype::rgb32, 0, 10)));
    // NV12 keeps one colour pair for each 2x2 block of pixels, so an odd width such as 321 has no
    // whole number of them.
    EXPECT_FALSE(media_set_video_output(*reader, media_video_output_type(VideoSubtype::nv12, 321, 240)));
    const std::uint32_t unknown[] = {7};
    EXPECT_EQ(media_select_streams(*reader, unknown).error().text(), "no stream 7");
    // A read names a stream that is not selected, whether or not the file has it; the selection
    // above names one that does not exist.
    EXPECT_EQ(media_read_sample(*reader, 5).error().text(), "stream 5 is not selected");

    // The refused calls leave the reader usable: a valid type is still accepted, and the next
    // picture comes in it.
    ASSERT_TRUE(media_set_video_output(*reader, media_video_output_type(VideoSubtype::nv12, 64, 48)));
    MediaSample sample = next_sample(*reader, 0);
    ASSERT_NE(sample.frame(), nullptr);
    EXPECT_EQ(sample.frame()->width, 64);
    EXPECT_EQ(sample.frame()->height, 48);
}

}  // namespace
}  // namespace galvony::editor
