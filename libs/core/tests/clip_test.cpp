// A whole clip through the store and the save: libx264 output of a moving test pattern and three tones,
// read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

#include "galvony/core/mux.h"
#include "galvony/core/save.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace galvony::core {
namespace {

using namespace std::chrono_literals;

constexpr int k_width = 320;
constexpr int k_height = 240;
constexpr int k_fps = 30;
// Indexed by track: tone t is pushed to source t and is looked for in audio stream t + 1 of the
// saved file, because stream 0 is the mix.
constexpr double k_tones[k_track_count] = {300, 1100, 3100};  // game, mic, call

struct ContextFree {
    // avcodec_free_context wants the address of the pointer and nulls it, so the by-value
    // parameter serves as the local it may overwrite.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// H.264 High from libx264 with the parameter sets in band, as the recorder's encoder produces it.
class TestPatternEncoder {
public:
    // Leaves context_ null both when libx264 is absent and when it fails to open. ready() reports
    // either case, and encode() and finish() must not be called then, since they use the context
    // unchecked.
    TestPatternEncoder() {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            return;
        }
        context_.reset(avcodec_alloc_context3(codec));
        context_->width = k_width;
        context_->height = k_height;
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, so encode() can pass the frame number as pts and receive() turns
        // it back into time by dividing by k_fps.
        context_->time_base = AVRational{1, k_fps};
        context_->framerate = AVRational{k_fps, 1};
        // At most 60 frames between keyframes, so the 90 frames of the test contain more than one.
        context_->gop_size = 2 * k_fps;
        // Without B-frames, decode order equals display order. The check for an absent ctts box
        // near the end of the test depends on this.
        context_->max_b_frames = 0;
        context_->bit_rate = 1'000'000;
        av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        av_opt_set(context_->priv_data, "profile", "high", 0);
        // The ultrafast preset switches the 8x8 transform off, and x264 then signals a lower
        // profile than High. Turning it on again is what makes the ffprobe profile check hold.
        av_opt_set(context_->priv_data, "x264-params", "8x8dct=1", 0);
        // The global header flag stays unset, so SPS and PPS travel inside the keyframe packets,
        // which is where push_video looks for them.
        if (avcodec_open2(context_.get(), codec, nullptr) < 0) {
            context_.reset();
            return;
        }
        frame_.reset(av_frame_alloc());
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = k_width;
        frame_->height = k_height;
        av_frame_get_buffer(frame_.get(), 0);
        packet_.reset(av_packet_alloc());
    }

    bool ready() const { return context_ != nullptr; }

    // Encodes frame k of a moving gradient; returns the samples that came out.
    std::vector<VideoSample> encode(int k) {
        // The encoder may still hold a reference to the previous picture's buffer; this gives the
        // frame a buffer of its own before the loops overwrite it.
        av_frame_make_writable(frame_.get());
        for (int y = 0; y < k_height; ++y) {
            for (int x = 0; x < k_width; ++x) {
                // Rows are addressed through linesize, which may be larger than the width because
                // of padding. The gradient shifts by four levels per frame, wrapping at 256, so
                // each picture differs from the one before.
                frame_->data[0][y * frame_->linesize[0] + x] = static_cast<std::uint8_t>((x + y + 4 * k) & 0xFF);
            }
        }
        for (int y = 0; y < k_height / 2; ++y) {
            for (int x = 0; x < k_width / 2; ++x) {
                frame_->data[1][y * frame_->linesize[1] + x] = static_cast<std::uint8_t>(128 + ((x + k) & 63));
                frame_->data[2][y * frame_->linesize[2] + x] = static_cast<std::uint8_t>(128 - ((y + k) & 63));
            }
        }
        frame_->pts = k;
        avcodec_send_frame(context_.get(), frame_.get());
        return receive();
    }

    std::vector<VideoSample> finish() {
        // A null frame puts the encoder into draining: it gives out what it still holds and
        // accepts no further pictures.
        avcodec_send_frame(context_.get(), nullptr);
        return receive();
    }

private:
    std::vector<VideoSample> receive() {
        std::vector<VideoSample> samples;
        // Stops at the first nonzero result, which covers both "needs more input" and "end of
        // stream"; a real error ends the loop in the same way.
        while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
            // Multiplying before dividing keeps the precision: frame 45 gives 45 s / 30 = 1.5 s.
            // The bytes are copied because packet_ is reused for the next packet.
            samples.push_back({Duration(1s) * packet_->pts / k_fps,
                               std::make_shared<const Bytes>(packet_->data, packet_->data + packet_->size),
                               (packet_->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(packet_.get());
        }
        return samples;
    }

    std::unique_ptr<AVCodecContext, ContextFree> context_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
};

// The phase comes from the absolute position first_frame + i, so consecutive packets join without
// a jump that would spread power to other frequencies. An amplitude of 8000 lets three tones add
// up to at most 24000, inside the 16-bit range.
Bytes tone_packet(double hertz, std::uint64_t first_frame, std::size_t frames) {
    Bytes pcm(frames * k_frame_bytes);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first_frame + i) / 48000;
        const auto value = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * hertz * t)));
        // Offsets 0 and 2 are the two channels of one frame; both get the same little-endian
        // sample.
        for (std::size_t byte = 0; byte < 4; byte += 2) {
            pcm[i * 4 + byte] = static_cast<std::uint8_t>(value & 0xFF);
            pcm[i * 4 + byte + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        }
    }
    return pcm;
}

// Power of one frequency in mono s16 samples (Goertzel), from the middle of the track.
double tone_power(const std::string& pcm, double hertz) {
    const std::size_t count = pcm.size() / 2;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / 48000);
    double previous = 0;
    double before = 0;
    for (std::size_t i = count / 4; i < count * 3 / 4; ++i) {
        // Both bytes go through unsigned first; a low byte of 0x80 or more would otherwise be
        // sign-extended and spoil the high byte.
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                      (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
        const double current = sample + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    return previous * previous + before * before - coefficient * previous * before;
}

TEST(ClipEndToEnd, ThreeSecondsOfVideoAndThreeTones) {
    TestPatternEncoder encoder;
    if (!encoder.ready()) {
        GTEST_SKIP() << "libavcodec has no libx264 encoder";
    }
    auto shared = std::make_shared<RecorderShared>(10s);
    // Video and sound arrive interleaved, as the two engine threads deliver them.
    std::uint64_t sound_pos = 0;
    // Sends whole packets of 480 frames (10 ms) only and keeps the remainder for the next call.
    // For a time of 33.3 ms the position is about 1600, so three packets go out and sound_pos
    // stops at 1440. The store is locked anew for each packet.
    const auto push_sound_until = [&](Duration time) {
        const std::uint64_t until = time_to_position(time);
        while (sound_pos + 480 <= until) {
            auto store = shared->replay.lock();
            for (std::size_t track = 0; track < k_track_count; ++track) {
                const auto source = static_cast<AudioSource>(track);
                if (track == 2 && sound_pos < 24000) {
                    replay_push_silence(*store, source, 480);  // the call is quiet for its first half second
                } else {
                    replay_push_audio(*store, source, tone_packet(k_tones[track], sound_pos, 480));
                }
            }
            sound_pos += 480;
        }
    };
    const auto push_video = [&](std::vector<VideoSample> samples) {
        for (VideoSample& sample : samples) {
            if (sample.keyframe) {
                // The parameter sets are put in place before the keyframe itself is stored, so the
                // codec configuration is there by the time a save can find the sample.
                if (auto config = extract_parameter_sets(*sample.data)) {
                    *shared->codec.lock() = *config;
                }
            }
            push_sound_until(sample.time);
            replay_push_video(*shared->replay.lock(), std::move(sample));
        }
    };
    for (int k = 0; k < 3 * k_fps; ++k) {
        push_video(encoder.encode(k));
    }
    // Draining has to come before newest is read, or a picture still held by the encoder would be
    // missing from the expected duration.
    push_video(encoder.finish());
    const Duration newest = shared->replay.lock()->video.back().time;
    // The last picture is at 89/30 s, about 2.967 s. Whole packets then bring the sound to 2.98 s,
    // just past the 2.977 s that clock_now reports.
    push_sound_until(newest + 20ms);

    ClipSource source;
    source.shared = shared;
    source.clock_now = [&] { return newest + 10ms; };
    source.running = [] { return true; };
    source.width = k_width;
    source.height = k_height;
    source.fps = k_fps;
    galvony::testing::TempDir dir;
    const auto path = dir / "Game 2024-05-01 12-00-00.mp4";
    const auto saved = recorder_save_clip(source, path);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    // The last picture is shown for one frame length: 89/30 s + 1/30 s = 3 s, counted from the
    // first picture at zero.
    EXPECT_EQ(saved->duration, newest + Duration(1s) / k_fps);

    const auto probe = galvony::testing::run_process({"ffprobe", "-v", "error", "-show_entries",
                                                      "stream=codec_type,codec_name,profile,sample_rate,channels",
                                                      "-of", "json", path.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const auto streams = nlohmann::json::parse(probe.out).at("streams");
    ASSERT_EQ(streams.size(), 5u) << probe.out;
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("profile"), "High");
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(streams[i].at("codec_type"), "audio");
        EXPECT_EQ(streams[i].at("codec_name"), "aac");
        EXPECT_EQ(streams[i].at("profile"), "LC");
        EXPECT_EQ(streams[i].at("sample_rate"), "48000");
        EXPECT_EQ(streams[i].at("channels"), 2);
    }

    const auto decode =
        galvony::testing::run_process({"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0", "-f", "null", "-"});
    // With "-v error" ffmpeg prints nothing but errors, so the empty output below shows that all
    // streams decode without complaint, which the exit code alone would not.
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.out + decode.err, "");

    // Each sound track carries its own tone; the mix carries all three.
    for (std::size_t stream = 0; stream < 4; ++stream) {
        const auto pcm =
            galvony::testing::run_process({"ffmpeg", "-v", "error", "-i", path.string(), "-map",
                                           "0:a:" + std::to_string(stream), "-ac", "1", "-f", "s16le", "-"});
        ASSERT_EQ(pcm.exit_code, 0) << pcm.err;
        ASSERT_GT(pcm.out.size(), 48000u * 2 * 2) << "at least two seconds of sound";
        if (stream == 3) {
            // The call starts half a second into the recording, and so into the clip, as a player presents it.
            const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.out.data());
            const std::size_t count = pcm.out.size() / 2;
            std::size_t onset = 0;
            // The threshold lies far above coding noise and far below the amplitude of 8000; a
            // 3100 Hz tone passes it within a sample or two of its start.
            while (onset < count && std::abs(samples[onset]) < 1000) {
                ++onset;
            }
            // One millisecond is tight enough to notice priming frames that are not skipped: 1024
            // / 48000 is about 21 ms.
            EXPECT_NEAR(static_cast<double>(onset) / 48000.0, 0.5, 0.001);
        }
        double powers[k_track_count];
        for (std::size_t t = 0; t < k_track_count; ++t) {
            powers[t] = tone_power(pcm.out, k_tones[t]);
        }
        for (std::size_t t = 0; t < k_track_count; ++t) {
            // Stream 2, for example, is the mic track, so only t = 1 is wanted there, and its
            // power must exceed that of tones 0 and 2 by a factor of 1000, or 30 dB.
            const bool wanted = stream == 0 || stream == t + 1;
            for (std::size_t other = 0; other < k_track_count; ++other) {
                const bool other_wanted = stream == 0 || stream == other + 1;
                if (wanted && !other_wanted) {
                    EXPECT_GT(powers[t], 1000 * powers[other]) << "stream " << stream << " tone " << k_tones[t];
                }
            }
        }
    }

    // Top-level boxes and the layout box; nothing the clip must not carry.
    const std::string file = galvony::testing::read_file(path);
    const Bytes bytes(file.begin(), file.end());
    std::vector<std::string> top;
    for (const auto& box : testing::child_boxes(bytes, 0, bytes.size())) {
        top.push_back(box.type);
    }
    EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "mdat", "moov", "uuid"}));
    const auto uuid = testing::child_boxes(bytes, 0, bytes.size()).back();
    // Skips 8 bytes of size and type and the 16-byte identifier. The text then runs to the end of
    // the file, which works because this box is the last one.
    EXPECT_EQ(file.substr(uuid.offset + 24), R"({"version":1,"tracks":["mix","game","mic","call"]})");
    std::vector<std::string> types;
    testing::collect_types(bytes, 0, bytes.size(), types);
    for (const char* absent : {"udta", "ctts"}) {
        EXPECT_EQ(std::count(types.begin(), types.end(), absent), 0) << absent;
    }
    EXPECT_EQ(std::count(types.begin(), types.end(), "trak"), 5);
    // Every sound track, and only they, tells players to skip the encoder's priming frames.
    ASSERT_EQ(native_aac_delay(), 1024u);
    EXPECT_FALSE(testing::find_box(bytes, "moov/trak[0]/edts"));
    for (int track = 1; track < 5; ++track) {
        const auto elst = testing::find_box(bytes, "moov/trak[" + std::to_string(track) + "]/edts/elst");
        ASSERT_TRUE(elst) << "track " << track;
        const std::uint64_t at = elst->offset + elst->header;
        // After version and flags come the entry count at 4, the segment duration at 8, the media
        // time at 12 and the rate at 16. A media time of 1024 starts playback after the priming
        // frames, and 0x00010000 is a rate of 1.0 in 16.16 fixed point.
        EXPECT_EQ(testing::read_be(bytes, at, 4), 0u);      // version 0, no flags
        EXPECT_EQ(testing::read_be(bytes, at + 4, 4), 1u);  // one edit
        EXPECT_EQ(testing::read_be(bytes, at + 12, 4), 1024u) << "track " << track;
        EXPECT_EQ(testing::read_be(bytes, at + 16, 4), 0x00010000u);
    }
}

}  // namespace
}  // namespace galvony::core
