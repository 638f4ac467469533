// A clip's sound tracks encoded in segments on several threads, read back with libavcodec's AAC decoder:
// the joined track must play as one encoder's would.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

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

// The native encoder, counting the blocks given to all its encoders and failing on the block numbered
// `fail_at` (from 1) when that is set.
struct BlockCount {
    std::atomic<std::uint64_t> sent{0};
    std::uint64_t fail_at = 0;
    std::atomic<std::int64_t> last_sent_ns{0};  // steady clock, when the last block was given
};

class CountingCodec final : public AacCodec {
public:
    CountingCodec(std::unique_ptr<AacCodec> codec, BlockCount& count) : codec_(std::move(codec)), count_(count) {}
    Result<void> send_block(std::span<const std::uint8_t, k_aac_block_bytes> pcm) override {
        if (++count_.sent == count_.fail_at) {
            return ErrorReport("encoder failed");
        }
        count_.last_sent_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        return codec_->send_block(pcm);
    }
    Result<void> send_end() override { return codec_->send_end(); }
    Result<std::optional<Bytes>> receive_frame() override { return codec_->receive_frame(); }

private:
    std::unique_ptr<AacCodec> codec_;
    BlockCount& count_;
};

AacCodecFactory counting(BlockCount& count) {
    return [&count]() -> Result<std::unique_ptr<AacCodec>> {
        auto opened = open_native_aac();
        if (!opened) {
            return std::move(opened).error();
        }
        return std::unique_ptr<AacCodec>(std::make_unique<CountingCodec>(std::move(*opened), count));
    };
}

// The game alone (no microphone, no call).
std::array<TrackSnapshot, k_track_count> game_alone(const Bytes& pcm) {
    return {track_of(pcm), TrackSnapshot{}, TrackSnapshot{}};
}

class AacSegments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { av_log_setup(); }
};

TEST_F(AacSegments, AToneCrossesEverySeamUnbroken) {
    // A steady tone of about 44 s, cut for four threads into segments whose seams fall mid-way into blocks
    // of the source.
    constexpr double k_hertz = 997;
    const std::uint64_t frames = 2064 * k_aac_block_frames + 300;
    Bytes pcm(frames * k_frame_bytes);
    put_tone(pcm, 0, frames, k_hertz);
    const auto tracks = game_alone(pcm);
    BlockCount count;
    auto segmented = encode_clip_sound(counting(count), tracks, 4);
    ASSERT_TRUE(segmented.has_value()) << segmented.error().text();
    EXPECT_GE(count.sent, 2065 + 3 * k_aac_run_in_blocks) << "the track is cut at three seams at least";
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
    // From the end of the priming and the tone's start to its end, every seam included: each sample within
    // 5 % of the amplitude of the sine the two before it predict.
    const std::size_t delay = native_aac_delay();
    const std::size_t from = delay + k_aac_block_frames;
    const std::size_t to = delay + frames - k_aac_block_frames;
    EXPECT_LE(worst_prediction_error(joined.left, from, to, k_hertz), 0.05);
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
    // The microphone and the call hold nothing, so every block encoded is the game's (or the probe's).
    const auto tracks = game_alone(pcm);
    BlockCount count;
    auto segmented = encode_clip_sound(counting(count), tracks, 4);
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
    // The two sounding stretches of 50 blocks with their edges and run-ins, the track's last frame, and the
    // run-in of silence the packet was made from: none of the silence between.
    EXPECT_LT(count.sent, 160u);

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

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// A user waits for the save: on a machine a game keeps busy, an encoding thread even a few levels below
// the caller's would get next to no CPU. Callers above and below the process's own level show that the
// threads take the caller's level, not one of their own.
TEST_F(AacSegments, EncodingRunsAtTheCallersPriority) {
    errno = 0;
    const int own = own_nice();
    ASSERT_FALSE(own == -1 && errno != 0);
    Bytes pcm(576 * k_aac_block_bytes, 0);
    put_tone(pcm, 0, pcm.size() / k_frame_bytes, 550);
    const auto tracks = game_only(pcm);
    for (const int step : {0, 3, -2}) {
        const int caller = std::clamp(own + step, -20, 19);
        std::mutex mutex;
        std::vector<int> seen;
        const AacCodecFactory watching = [&] {
            const std::lock_guard lock(mutex);
            seen.push_back(own_nice());
            return open_native_aac();
        };
        bool moved = false;
        std::optional<Result<std::vector<AacTrack>>> encoded;
        int after = 0;
        std::thread([&] {
            moved = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), caller) == 0 && own_nice() == caller;
            if (moved) {
                encoded = encode_clip_sound(watching, tracks, 3);
                after = own_nice();
            }
        }).join();
        if (!moved) {
            EXPECT_LT(step, 0) << "any thread may lower itself";
            continue;  // rising needs a right this process does not have
        }
        ASSERT_TRUE(encoded && encoded->has_value()) << step;
        ASSERT_FALSE(seen.empty());
        for (const int nice : seen) {
            EXPECT_EQ(nice, caller) << "caller at " << caller;
        }
        EXPECT_EQ(after, caller) << "the caller keeps its own";
    }
}

// Counts what the muxer has written; written to from the caller while encoders wait on it.
class CountingSink final : public Mp4Sink {
public:
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        const std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        grew_.notify_all();
        return {};
    }
    Result<void> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        const std::lock_guard lock(mutex_);
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    Result<void> finish() override { return {}; }
    // Whether the file reached `size` bytes within a while.
    bool wait_for(std::size_t size) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, std::chrono::seconds(20), [&] { return bytes_.size() >= size; });
    }
    Bytes bytes() {
        const std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable grew_;
    Bytes bytes_;
};

// Video for `seconds` of clip at 30 frames a second, a keyframe each second.
std::vector<VideoSample> video_for(int seconds, StreamParameters& stream) {
    const Bytes unit = {0, 0, 0, 1, 0x67, 0x64, 0, 0x2A, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88};
    stream.codec = *extract_parameter_sets(unit);
    stream.tail = Duration(std::chrono::seconds(1)) / 30;
    stream.width = 64;
    stream.height = 64;
    stream.fps = 30;
    std::vector<VideoSample> video;
    const auto data = std::make_shared<const Bytes>(unit);
    for (int k = 0; k < seconds * 30; ++k) {
        video.push_back({Duration(std::chrono::seconds(1)) * k / 30, data, k % 30 == 0});
    }
    return video;
}

TEST_F(AacSegments, TheFileIsWrittenWhileTheSoundIsEncoded) {
    // Game and microphone of 40 s on two threads: the file has its first second of sound before the last
    // block is encoded.
    Bytes pcm(1875 * k_aac_block_bytes);
    put_tone(pcm, 0, pcm.size() / k_frame_bytes, 440);
    auto tracks = game_alone(pcm);
    tracks[1] = track_of(pcm);
    StreamParameters stream;
    const auto video = video_for(40, stream);

    CountingSink sink;
    BlockCount count;
    std::optional<std::chrono::steady_clock::time_point> first_second;
    std::jthread watch([&] {
        if (sink.wait_for(64 * 1024)) {
            first_second = std::chrono::steady_clock::now();
        }
    });
    {
        const auto encoding = ClipSoundEncoding::start(counting(count), tracks, 2);
        const auto written = clip_mux_to(sink, video, *encoding, stream);
        ASSERT_TRUE(written.has_value()) << written.error().text();
    }
    watch.join();
    ASSERT_TRUE(first_second.has_value());
    EXPECT_LT(first_second->time_since_epoch().count(), count.last_sent_ns.load());

    // Frames in the same number and at the same times as from the tracks encoded whole first.
    auto whole = encode_clip_sound(k_native, tracks, 2);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    MemorySink after;
    ASSERT_TRUE(clip_mux_to(after, video, *whole, stream).has_value());
    const Bytes written = sink.bytes();
    const auto box_bytes = [](const Bytes& file, const std::string& path) {
        const auto box = testing::find_box(file, path);
        EXPECT_TRUE(box.has_value()) << path;
        return box ? Bytes(file.begin() + static_cast<std::ptrdiff_t>(box->offset),
                           file.begin() + static_cast<std::ptrdiff_t>(box->offset + box->size))
                   : Bytes();
    };
    for (int track = 1; track <= 3; ++track) {
        const std::string stbl = "moov/trak[" + std::to_string(track) + "]/mdia/minf/stbl/";
        for (const char* table : {"stts", "stsc"}) {
            EXPECT_EQ(box_bytes(written, stbl + table), box_bytes(after.bytes(), stbl + table)) << stbl << table;
        }
        // The number of samples, past the version, flags and common sample size.
        const Bytes here = box_bytes(written, stbl + "stsz");
        const Bytes there = box_bytes(after.bytes(), stbl + "stsz");
        ASSERT_GE(here.size(), 20u);
        ASSERT_GE(there.size(), 20u);
        EXPECT_EQ(testing::read_be(here, 16, 4), testing::read_be(there, 16, 4)) << stbl;
    }
}

TEST_F(AacSegments, AnEncoderFailingMidWayFailsTheFile) {
    Bytes pcm(1875 * k_aac_block_bytes);
    put_tone(pcm, 0, pcm.size() / k_frame_bytes, 440);
    StreamParameters stream;
    const auto video = video_for(40, stream);
    const auto tracks = game_alone(pcm);
    for (const unsigned threads : {1u, 3u}) {
        BlockCount count;
        count.fail_at = 1000;
        MemorySink sink;
        const auto encoding = ClipSoundEncoding::start(counting(count), tracks, threads);
        const auto written = clip_mux_to(sink, video, *encoding, stream);
        ASSERT_FALSE(written.has_value()) << threads;
        EXPECT_EQ(written.error().text(), "encoder failed") << threads;
        const auto whole = encoding->tracks();
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().text(), "encoder failed");
    }
}

}  // namespace
}  // namespace galvony::core
