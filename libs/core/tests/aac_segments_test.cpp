// A clip's sound tracks encoded in segments on several threads, read back with libavcodec's AAC decoder:
// the joined track must play as one encoder's would.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "galvony/core/aac.h"
#include "galvony/core/av_error.h"
#include "galvony/core/mux.h"
#include "mp4_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace galvony::core {
namespace {

constexpr double k_amplitude = 12000;

// Writes a stereo tone into `pcm` over frames [from, to) at the given frequency; phase runs from frame 0.
void put_tone(Bytes& pcm, std::uint64_t from, std::uint64_t to, double hertz) {
    for (std::uint64_t i = from; i < to; ++i) {
        const auto value = static_cast<std::int16_t>(
            std::lround(k_amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 48000)));
        for (std::size_t channel = 0; channel < 2; ++channel) {
            pcm[i * 4 + channel * 2] = static_cast<std::uint8_t>(value & 0xFF);
            pcm[i * 4 + channel * 2 + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        }
    }
}

// A source track holding `pcm` from the clip start, in store chunks (silent chunks left empty).
TrackSnapshot track_of(const Bytes& pcm, std::uint64_t clip_start = 0) {
    TrackSnapshot track;
    track.clip_start = clip_start;
    track.length = pcm.size();
    for (std::size_t at = 0; at < pcm.size(); at += k_chunk_bytes) {
        const std::size_t n = std::min(k_chunk_bytes, pcm.size() - at);
        if (std::all_of(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                        pcm.begin() + static_cast<std::ptrdiff_t>(at + n), [](std::uint8_t b) { return b == 0; })) {
            track.chunks.push_back(nullptr);
            continue;
        }
        auto chunk = std::make_shared<AudioChunk>();
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), n, chunk->bytes.begin());
        track.chunks.push_back(std::move(chunk));
    }
    return track;
}

std::array<TrackSnapshot, k_track_count> game_only(const Bytes& pcm) {
    const Bytes silence(pcm.size(), 0);
    return {track_of(pcm), track_of(silence), track_of(silence)};
}

struct Decoded {
    std::vector<float> left;  // every decoded sample, priming included
    int errors = 0;           // packets the decoder refused or frames it flagged as damaged
};

struct ContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

Decoded decode(const AacTrack& track) {
    Decoded decoded;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    context->extradata[0] = 0x11;
    context->extradata[1] = 0x90;
    context->extradata_size = 2;
    context->err_recognition = AV_EF_EXPLODE;
    EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const AacFrame& aac : track) {
        EXPECT_EQ(av_new_packet(packet, static_cast<int>(aac.data->size())), 0);
        std::copy(aac.data->begin(), aac.data->end(), packet->data);
        decoded.errors += avcodec_send_packet(context.get(), packet) < 0 ? 1 : 0;
        av_packet_unref(packet);
        while (avcodec_receive_frame(context.get(), frame) == 0) {
            decoded.errors += frame->decode_error_flags != 0 ? 1 : 0;
            const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            decoded.left.insert(decoded.left.end(), left, left + frame->nb_samples);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return decoded;
}

// The largest step away from the sine that the two samples before predict, over decoded samples [from, to),
// as a share of the tone's amplitude.
double worst_prediction_error(const std::vector<float>& samples, std::size_t from, std::size_t to, double hertz) {
    const double twice_cos = 2 * std::cos(2 * std::numbers::pi * hertz / 48000);
    double worst = 0;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < std::min(to, samples.size()); ++i) {
        const double predicted = twice_cos * samples[i - 1] - samples[i - 2];
        worst = std::max(worst, std::abs(samples[i] - predicted) / (k_amplitude / 32768));
    }
    return worst;
}

class MemorySink final : public Mp4Sink {
public:
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    Result<void> finish() override { return {}; }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// The edit list a clip gives a sound track made of these frames: segment duration, media time, rate.
std::vector<std::uint64_t> edit_list_of(const AacTrack& track) {
    const Bytes unit = {0, 0, 0, 1, 0x67, 0x64, 0, 0x2A, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88};
    const std::vector<VideoSample> video = {{Duration(0), std::make_shared<const Bytes>(unit), true}};
    StreamParameters stream;
    stream.codec = *extract_parameter_sets(unit);
    stream.tail = Duration(std::chrono::seconds(1)) / 30;
    stream.width = 64;
    stream.height = 64;
    stream.fps = 30;
    MemorySink sink;
    const std::vector<AacTrack> audio = {track};
    EXPECT_TRUE(clip_mux_to(sink, video, audio, stream).has_value());
    const auto elst = testing::find_box(sink.bytes(), "moov/trak[1]/edts/elst");
    if (!elst) {
        ADD_FAILURE() << "no edit list";
        return {};
    }
    const std::uint64_t at = elst->offset + elst->header;
    EXPECT_EQ(testing::read_be(sink.bytes(), at, 4), 0u) << "version 0";
    EXPECT_EQ(testing::read_be(sink.bytes(), at + 4, 4), 1u) << "one edit";
    return {testing::read_be(sink.bytes(), at + 8, 4), testing::read_be(sink.bytes(), at + 12, 4),
            testing::read_be(sink.bytes(), at + 16, 4)};
}

const AacCodecFactory k_native = open_native_aac;

// The game alone (no microphone, no call) encoded for four threads, counting the encoders opened.
std::array<TrackSnapshot, k_track_count> game_alone(const Bytes& pcm) {
    return {track_of(pcm), TrackSnapshot{}, TrackSnapshot{}};
}
Result<std::vector<AacTrack>> encode_for_four(std::span<const TrackSnapshot, k_track_count> tracks, int& opened) {
    std::atomic<int> count{0};
    const AacCodecFactory counting = [&count] {
        ++count;
        return open_native_aac();
    };
    auto encoded = encode_clip_sound(counting, tracks, 4);
    opened = count.load();
    return encoded;
}

class AacSegments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { av_log_setup(); }
};

TEST_F(AacSegments, AToneCrossesEverySeamUnbroken) {
    // A steady tone, cut for four threads into four segments with seams mid-way into the source.
    constexpr double k_hertz = 997;
    const std::uint64_t frames = 864 * k_aac_block_frames + 300;
    Bytes pcm(frames * k_frame_bytes);
    put_tone(pcm, 0, frames, k_hertz);
    const auto tracks = game_alone(pcm);
    int opened = 0;
    auto segmented = encode_for_four(tracks, opened);
    ASSERT_TRUE(segmented.has_value()) << segmented.error().text();
    EXPECT_EQ(opened, 4);
    const AacTrack& game = (*segmented)[1];
    auto one_pass = aac_encode_source_track(k_native, tracks[0]);
    ASSERT_TRUE(one_pass.has_value()) << one_pass.error().text();

    ASSERT_EQ(game.size(), one_pass->size());
    for (std::size_t k = 0; k < game.size(); ++k) {
        ASSERT_EQ(game[k].time, (*one_pass)[k].time) << k;
    }
    EXPECT_EQ(edit_list_of(game), edit_list_of(*one_pass));

    const Decoded joined = decode(game);
    const Decoded whole = decode(*one_pass);
    EXPECT_EQ(joined.errors, 0);
    EXPECT_EQ(joined.left.size(), whole.left.size());
    // From the end of the priming and the tone's start to its end, seams included.
    const std::size_t delay = native_aac_delay();
    const std::size_t from = delay + k_aac_block_frames;
    const std::size_t to = delay + frames - k_aac_block_frames;
    EXPECT_LE(worst_prediction_error(joined.left, from, to, k_hertz), 0.05);
    // Where the seams are: every 217 frames (865 frames in four).
    for (std::uint64_t seam = 217; seam < 865; seam += 217) {
        const std::size_t at = seam * k_aac_block_frames;
        EXPECT_LE(worst_prediction_error(joined.left, at - 2048, at + 2048, k_hertz), 0.05) << "seam at frame " << seam;
    }
}

// Frames that are the packet of silence, by their bytes.
std::vector<bool> silent_pattern(const AacTrack& track, const Bytes& silence) {
    std::vector<bool> pattern;
    for (const AacFrame& frame : track) {
        pattern.push_back(*frame.data == silence);
    }
    return pattern;
}

TEST_F(AacSegments, SilenceCostsNoEncodingAndLeavesItsEdgesAsTheyWere) {
    // Tone, a long digital silence, tone again, and silence to the end.
    constexpr double k_hertz = 440;
    const std::uint64_t blocks = 576;
    Bytes pcm(blocks * k_aac_block_bytes, 0);
    put_tone(pcm, 0, 50 * k_aac_block_frames + 100, k_hertz);
    put_tone(pcm, 400 * k_aac_block_frames + 17, 450 * k_aac_block_frames, k_hertz);
    // The microphone and the call hold nothing, so every encoder opened is the game's (or the probe's).
    const auto tracks = game_alone(pcm);
    int opened = 0;
    auto segmented = encode_for_four(tracks, opened);
    ASSERT_TRUE(segmented.has_value()) << segmented.error().text();
    auto one_pass = aac_encode_source_track(k_native, tracks[0]);
    ASSERT_TRUE(one_pass.has_value()) << one_pass.error().text();
    const AacTrack& game = (*segmented)[1];
    ASSERT_EQ(game.size(), one_pass->size());

    // Every silent frame after the first is one shared packet, and the frames around the silence are
    // those an encoder makes: the same frames are silent packets as in one pass over the whole track.
    const auto shared = game[100].data;
    const auto copies =
        std::count_if(game.begin(), game.end(), [&](const AacFrame& frame) { return frame.data == shared; });
    EXPECT_GT(copies, 300);
    EXPECT_EQ(silent_pattern(game, *shared), silent_pattern(*one_pass, *shared));
    EXPECT_TRUE(silent_pattern(*one_pass, *shared)[100]);
    // The two sounding stretches (each shorter than a segment), the track's last frame, and the one encoder
    // that made the packet of silence.
    EXPECT_EQ(opened, 4);

    const Decoded joined = decode(game);
    const Decoded whole = decode(*one_pass);
    EXPECT_EQ(joined.errors, 0);
    ASSERT_EQ(joined.left.size(), whole.left.size());
    const std::size_t delay = native_aac_delay();
    // Silence decodes to silence, and the tone around it to what one encoder makes of it.
    for (std::size_t i = delay + 53 * k_aac_block_frames; i < delay + 398 * k_aac_block_frames; ++i) {
        ASSERT_EQ(joined.left[i], 0.0f) << i;
    }
    double worst = 0;
    for (std::size_t i = 0; i < joined.left.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(joined.left[i] - whole.left[i])));
    }
    EXPECT_LE(worst, 0.05 * k_amplitude / 32768);
    EXPECT_LE(worst_prediction_error(joined.left, delay + k_aac_block_frames, delay + 49 * k_aac_block_frames, k_hertz),
              0.05);
    EXPECT_LE(worst_prediction_error(joined.left, delay + 401 * k_aac_block_frames, delay + 449 * k_aac_block_frames,
                                     k_hertz),
              0.05);
}

TEST_F(AacSegments, AMixOfOneSourceIsThatSourceEncodedOnce) {
    Bytes pcm(40 * k_aac_block_bytes + 1000, 0);
    put_tone(pcm, 0, pcm.size() / k_frame_bytes, 330);
    auto tracks = game_only(pcm);
    tracks[0].lead = 700;  // the mix starts with the same lead of silence
    auto encoded = encode_clip_sound(k_native, tracks, 2);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    const AacTrack& mix = (*encoded)[0];
    const AacTrack& game = (*encoded)[1];
    ASSERT_EQ(mix.size(), game.size());
    for (std::size_t k = 0; k < mix.size(); ++k) {
        EXPECT_EQ(mix[k].time, game[k].time);
        EXPECT_EQ(mix[k].data, game[k].data) << "frame " << k << " is not the game's own";
    }

    // With two sources sounding, the mix is encoded from their sum, as from the summed buffer.
    tracks[1] = track_of(pcm);
    auto both = encode_clip_sound(k_native, tracks, 2);
    auto summed = encode_audio_tracks(k_native, mix_audio_tracks(tracks), tracks, 3);
    ASSERT_TRUE(both.has_value()) << both.error().text();
    ASSERT_TRUE(summed.has_value()) << summed.error().text();
    ASSERT_EQ((*both)[0].size(), (*summed)[0].size());
    for (std::size_t k = 0; k < (*both)[0].size(); ++k) {
        EXPECT_EQ(*(*both)[0][k].data, *(*summed)[0][k].data) << "frame " << k;
    }
    EXPECT_NE((*both)[0][5].data, (*both)[1][5].data);
}

TEST_F(AacSegments, EncodingRunsBelowTheCallersPriority) {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    ASSERT_FALSE(own == -1 && errno != 0);
    if (own >= 19) {
        GTEST_SKIP() << "already at the lowest priority";
    }
    std::mutex mutex;
    std::vector<int> seen;
    const AacCodecFactory watching = [&] {
        std::lock_guard lock(mutex);
        seen.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
        return open_native_aac();
    };
    Bytes pcm(576 * k_aac_block_bytes, 0);
    put_tone(pcm, 0, pcm.size() / k_frame_bytes, 550);
    auto encoded = encode_clip_sound(watching, game_only(pcm), 3);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    ASSERT_FALSE(seen.empty());
    for (const int nice : seen) {
        EXPECT_EQ(nice, std::min(own + k_aac_encode_nice_steps, 19));
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own) << "the caller keeps its own";
}

}  // namespace
}  // namespace galvony::core
