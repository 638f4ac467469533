#include "galvony/editor/media.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "galvony/core/av_error.h"
#include "galvony/editor/mp4_boxes.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/regular_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace galvony::editor {

using core::av_error;

void MediaSample::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

MediaSample::MediaSample() = default;
MediaSample::~MediaSample() = default;
MediaSample::MediaSample(MediaSample&&) noexcept = default;
MediaSample& MediaSample::operator=(MediaSample&&) noexcept = default;

struct SampleFactory {
    static MediaSample video(std::uint32_t stream, Duration time, AVFrame* frame) {
        MediaSample sample;
        sample.stream = stream;
        sample.time = time;
        sample.frame_.reset(frame);
        return sample;
    }
    static MediaSample sound(std::uint32_t stream, Duration time, Duration time_step, Duration span, bool lapped,
                             std::vector<std::uint8_t> pcm) {
        MediaSample sample;
        sample.stream = stream;
        sample.time = time;
        sample.time_step = time_step;
        sample.span = span;
        sample.lapped = lapped;
        sample.pcm_ = std::move(pcm);
        return sample;
    }
};

namespace {

constexpr int k_pcm_rate = 48000;

struct FormatClose {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsFree {
    void operator()(SwsContext* sws) const { sws_freeContext(sws); }
};
struct SwrFree {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct PoolFree {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
struct AvFrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, AvFrameFree>;

Duration to_duration(std::int64_t timestamp, AVRational time_base) {
    if (timestamp == AV_NOPTS_VALUE || timestamp <= 0) {
        return Duration(0);
    }
    return Duration(av_rescale_q(timestamp, time_base, AVRational{1, 1'000'000'000}));
}

// The rate the video declares for its frames: the codec's own timing, else the stream's nominal rate (the
// finest rate its timestamps are written in). Never the average: the recorder writes a frame only when the
// screen changes, so a 60 fps clip of a still screen averages one frame a second.
AVRational clip_frame_rate(AVRational declared, AVRational nominal) {
    const auto usable = [](AVRational rate) {
        return rate.num > 0 && rate.den > 0 && av_q2d(rate) >= 1.0 && av_q2d(rate) <= 1000.0;
    };
    if (usable(declared)) {
        return declared;
    }
    if (usable(nominal)) {
        return nominal;
    }
    return AVRational{60, 1};
}

AVPixelFormat pixel_format(VideoSubtype subtype) {
    return subtype == VideoSubtype::rgb32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

// The matrix a player reads a picture with: the one it is tagged with; untagged, below 720 lines the SD one
// (phones, webcams and older clips), from 720 lines on the HD one, which is also what the recorder writes.
int source_matrix(const AVFrame& source) {
    switch (source.colorspace) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return source.height < 720 ? SWS_CS_ITU601 : SWS_CS_ITU709;
    }
}

bool full_range(const AVFrame& source) {
    switch (source.format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return source.color_range == AVCOL_RANGE_JPEG;
    }
}

}  // namespace

struct StreamState {
    AVStream* stream = nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> decoder;
    bool selected = false;
    bool drained = false;       // the decoder has given its last frame
    bool end_reported = false;  // for reads of any stream: each end is told once
    std::deque<MediaSample> queue;

    // Video conversion into the output type; the pool recycles output pictures of one size.
    std::optional<VideoOutputType> output;
    std::unique_ptr<SwsContext, SwsFree> sws;
    std::unique_ptr<AVBufferPool, PoolFree> pool;
    std::size_t pool_size = 0;

    // Sound conversion to 16-bit stereo 48 kHz.
    std::unique_ptr<SwrContext, SwrFree> swr;
    Duration next_sound_time{};

    // Pictures the clip's table promised that the demuxer dropped; damage once the stream has ended.
    std::uint64_t missing = 0;
};

using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct ClipReader::State {
    std::filesystem::path path;
    std::unique_ptr<AVFormatContext, FormatClose> format;
    std::vector<StreamState> streams;
    PacketPtr packet;
    FramePtr decoded;
    bool demux_ended = false;
    // What the video stream's own headers declare (the H.264 timing), known once a frame has decoded.
    AVRational declared_rate{0, 1};
    // The size of the first picture: some codecs (MPEG-4 Visual) tell it only in their own headers, which
    // the container leaves to the decoder.
    int first_width = 0;
    int first_height = 0;
    std::uint64_t damaged = 0;  // packets and frames the decoders could not use
    // The packets read while the first picture was looked for, handed out before the demuxer's next ones.
    std::deque<PacketPtr> pending;
    // Asked while the clip opens, also from inside libavformat's parse; no longer once it has opened.
    std::function<bool()> keep_going;
};

namespace {

using State = ClipReader::State;

}  // namespace

std::uint32_t media_video_decoder_threads() {
    // FFmpeg's choice of frame threads for a count of 0; its choice of slice threads is never more.
    constexpr int k_most = 16;
    const int cores = av_cpu_count();
    return cores > 1 ? static_cast<std::uint32_t>(std::min(cores + 1, k_most)) : 1;
}

namespace {

Result<void> open_decoder(StreamState& s, std::uint32_t index, bool one_thread) {
    if (s.decoder) {
        return {};
    }
    const AVCodec* codec = avcodec_find_decoder(s.stream->codecpar->codec_id);
    if (!codec) {
        return ErrorReport("no decoder for stream " + std::to_string(index));
    }
    std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
    if (!decoder) {
        return ErrorReport::from_errno(ENOMEM);
    }
    if (int rc = avcodec_parameters_to_context(decoder.get(), s.stream->codecpar); rc < 0) {
        return av_error("cannot decode stream " + std::to_string(index), rc);
    }
    decoder->pkt_timebase = s.stream->time_base;
    if (s.stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !one_thread) {
        decoder->thread_count = 0;  // FFmpeg's choice: media_video_decoder_threads() at most
        decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0) {
        return av_error("cannot decode stream " + std::to_string(index), rc);
    }
    s.decoder = std::move(decoder);
    return {};
}

// A picture in the output type, from a buffer pool so playback does not allocate per frame.
Result<FramePtr> convert_picture(StreamState& s, const AVFrame& source) {
    const VideoOutputType& type = *s.output;
    const AVPixelFormat format = pixel_format(type.subtype);
    const int width = static_cast<int>(type.width);
    const int height = static_cast<int>(type.height);

    FramePtr picture(av_frame_alloc());
    if (!picture) {
        return ErrorReport::from_errno(ENOMEM);
    }
    picture->format = format;
    picture->width = width;
    picture->height = height;
    int linesizes[4] = {};
    if (int rc = av_image_fill_linesizes(linesizes, format, FFALIGN(width, 32)); rc < 0) {
        return av_error("bad output size", rc);
    }
    const int size = av_image_get_buffer_size(format, FFALIGN(width, 32), height, 1);
    if (size < 0) {
        return av_error("bad output size", size);
    }
    if (!s.pool || s.pool_size != static_cast<std::size_t>(size)) {
        s.pool.reset(av_buffer_pool_init(static_cast<std::size_t>(size), nullptr));
        s.pool_size = static_cast<std::size_t>(size);
    }
    picture->buf[0] = s.pool ? av_buffer_pool_get(s.pool.get()) : nullptr;
    if (!picture->buf[0]) {
        return ErrorReport::from_errno(ENOMEM);
    }
    av_image_fill_pointers(picture->data, format, height, picture->buf[0]->data, linesizes);
    std::copy(std::begin(linesizes), std::end(linesizes), picture->linesize);

    const auto source_format = static_cast<AVPixelFormat>(source.format);
    s.sws.reset(sws_getCachedContext(s.sws.release(), source.width, source.height, source_format, width, height, format,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!s.sws) {
        return ErrorReport("cannot convert the video frame");
    }
    // NV12 comes out in the encoder's own form, so an export shows what the clip showed whatever its matrix.
    const int target_full = type.subtype == VideoSubtype::rgb32 ? 1 : 0;
    // Its answer is no failure signal: between YUV forms with one matrix it says -1 after setting the ranges.
    sws_setColorspaceDetails(s.sws.get(), sws_getCoefficients(source_matrix(source)), full_range(source) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_ITU709), target_full, 0, 1 << 16, 1 << 16);
    const int rows =
        sws_scale(s.sws.get(), source.data, source.linesize, 0, source.height, picture->data, picture->linesize);
    if (rows < 0) {
        return av_error("cannot convert the video frame", rows);
    }
    return picture;
}

// Lossy codecs that are not intra-only (AAC, MP3, Opus and the like) overlap each frame with the one before.
bool lapped(const StreamState& s) {
    const AVCodecDescriptor* codec = avcodec_descriptor_get(s.stream->codecpar->codec_id);
    return codec && (codec->props & AV_CODEC_PROP_LOSSY) && !(codec->props & AV_CODEC_PROP_INTRA_ONLY);
}

Result<void> take_sound(StreamState& s, std::uint32_t index, const AVFrame* frame) {
    if (!s.swr) {
        SwrContext* raw = nullptr;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        AVChannelLayout input{};
        if (frame->ch_layout.nb_channels > 0) {
            av_channel_layout_copy(&input, &frame->ch_layout);
        } else {
            av_channel_layout_default(&input, 2);
        }
        const int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, k_pcm_rate, &input,
                                           static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        s.swr.reset(raw);
        if (rc < 0) {
            return av_error("cannot convert the sound of stream " + std::to_string(index), rc);
        }
        if (int init = swr_init(s.swr.get()); init < 0) {
            return av_error("cannot convert the sound of stream " + std::to_string(index), init);
        }
    }
    const int in_frames = frame ? frame->nb_samples : 0;
    const int capacity = swr_get_out_samples(s.swr.get(), in_frames);
    if (capacity <= 0) {
        return {};
    }
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(capacity) * 4);
    std::uint8_t* out[1] = {pcm.data()};
    const int made = swr_convert(s.swr.get(), out, capacity,
                                 frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in_frames);
    if (made < 0) {
        return av_error("cannot convert the sound of stream " + std::to_string(index), made);
    }
    Duration time = s.next_sound_time;
    if (frame) {
        const std::int64_t stamp =
            frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (stamp != AV_NOPTS_VALUE) {
            time = to_duration(stamp, s.stream->time_base);
        }
    }
    s.next_sound_time = time + Duration(static_cast<std::int64_t>(made) * 1'000'000'000 / k_pcm_rate);
    if (made == 0) {
        return {};
    }
    pcm.resize(static_cast<std::size_t>(made) * 4);
    const Duration span = frame ? to_duration(frame->pkt_duration, s.stream->time_base) : Duration(0);
    s.queue.push_back(
        SampleFactory::sound(index, time, to_duration(1, s.stream->time_base), span, lapped(s), std::move(pcm)));
    return {};
}

// Moves every frame the decoder has ready into the stream's queue.
Result<void> receive_frames(State& state, std::uint32_t index) {
    StreamState& s = state.streams[index];
    for (;;) {
        const int rc = avcodec_receive_frame(s.decoder.get(), state.decoded.get());
        if (rc == AVERROR(EAGAIN)) {
            return {};
        }
        if (rc == AVERROR_EOF) {
            s.drained = true;
            if (s.swr) {
                return take_sound(s, index, nullptr);  // what the resampler still holds
            }
            return {};
        }
        if (rc == AVERROR(ENOMEM)) {
            return av_error("cannot decode stream " + std::to_string(index), rc);
        }
        if (rc < 0) {
            // Damaged data that reached the decoder: skipped, as a player conceals it.
            ++state.damaged;
            continue;
        }
        FramePtr frame(av_frame_clone(state.decoded.get()));
        av_frame_unref(state.decoded.get());
        if (!frame) {
            return ErrorReport::from_errno(ENOMEM);
        }
        if (s.stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (auto taken = take_sound(s, index, frame.get()); !taken) {
                return taken;
            }
            continue;
        }
        const std::int64_t stamp =
            frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        const Duration time = to_duration(stamp, s.stream->time_base);
        if (s.output) {
            auto converted = convert_picture(s, *frame);
            if (!converted) {
                return std::move(converted.error());
            }
            frame = std::move(*converted);
        }
        s.queue.push_back(SampleFactory::video(index, time, frame.release()));
    }
}

// Silence in place of a sound packet the decoder cannot use, at the packet's time and of its length (one
// codec frame when the file gives none).
Result<void> silence_for_packet(State& state, StreamState& s, std::uint32_t index, std::int64_t pts,
                                std::int64_t length) {
    ++state.damaged;
    std::int64_t frames = length > 0 ? av_rescale_q(length, s.stream->time_base, AVRational{1, k_pcm_rate}) : 0;
    if (frames <= 0) {
        const int frame_size = s.stream->codecpar->frame_size > 0 ? s.stream->codecpar->frame_size : 1024;
        frames = av_rescale(frame_size, k_pcm_rate, std::max(s.stream->codecpar->sample_rate, 1));
    }
    // A length no codec frame has: the packet's duration field is as damaged as its data.
    frames = std::min<std::int64_t>(frames, k_pcm_rate);
    const Duration time = pts == AV_NOPTS_VALUE ? s.next_sound_time : to_duration(pts, s.stream->time_base);
    s.next_sound_time = time + Duration(frames * 1'000'000'000 / k_pcm_rate);
    s.queue.push_back(SampleFactory::sound(index, time, to_duration(1, s.stream->time_base), Duration(0), lapped(s),
                                           std::vector<std::uint8_t>(static_cast<std::size_t>(frames) * 4, 0)));
    return {};
}

// Reads one packet and decodes it; at the end of the file drains every selected decoder.
Result<void> pump(State& state) {
    if (state.demux_ended) {
        return {};
    }
    for (std::uint32_t i = 0; i < state.streams.size(); ++i) {
        if (state.streams[i].selected) {
            if (auto opened = open_decoder(state.streams[i], i, false); !opened) {
                return opened;
            }
        }
    }
    int rc = 0;
    if (!state.pending.empty()) {
        av_packet_move_ref(state.packet.get(), state.pending.front().get());
        state.pending.pop_front();
    } else {
        rc = av_read_frame(state.format.get(), state.packet.get());
    }
    if (rc == AVERROR_EOF) {
        state.demux_ended = true;
        for (std::uint32_t i = 0; i < state.streams.size(); ++i) {
            StreamState& s = state.streams[i];
            if (!s.selected) {
                continue;
            }
            avcodec_send_packet(s.decoder.get(), nullptr);
            if (auto received = receive_frames(state, i); !received) {
                return received;
            }
            s.drained = true;
            state.damaged += std::exchange(s.missing, 0);
        }
        return {};
    }
    if (rc < 0) {
        return av_error("cannot read " + shown_path(state.path), rc);
    }
    const auto index = static_cast<std::uint32_t>(state.packet->stream_index);
    if (index >= state.streams.size() || !state.streams[index].selected) {
        av_packet_unref(state.packet.get());
        return {};
    }
    StreamState& s = state.streams[index];
    const bool sound = s.stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    const std::int64_t pts = state.packet->pts;
    const std::int64_t length = state.packet->duration;
    // An empty sound packet (a zeroed size in the file) would read as the end of the stream: never sent.
    if (sound && state.packet->size == 0) {
        av_packet_unref(state.packet.get());
        return silence_for_packet(state, s, index, pts, length);
    }
    int sent = avcodec_send_packet(s.decoder.get(), state.packet.get());
    if (sent == AVERROR(EAGAIN)) {
        // The decoder's output is full: empty it, then it takes the packet.
        if (auto received = receive_frames(state, index); !received) {
            av_packet_unref(state.packet.get());
            return received;
        }
        sent = avcodec_send_packet(s.decoder.get(), state.packet.get());
    }
    av_packet_unref(state.packet.get());
    // A damaged packet is skipped as a decoder would conceal it; the rest of the clip still plays. A refused
    // sound packet leaves silence of its length, so the sound after it keeps its time.
    if (sound && sent < 0 && sent != AVERROR(ENOMEM) && sent != AVERROR(EAGAIN)) {
        if (auto silenced = silence_for_packet(state, s, index, pts, length); !silenced) {
            return silenced;
        }
    } else if (sent == AVERROR_INVALIDDATA) {
        ++state.damaged;
    } else if (sent < 0) {
        return av_error("cannot decode stream " + std::to_string(index), sent);
    }
    return receive_frames(state, index);
}

void reset_streams(State& state) {
    state.pending.clear();
    for (StreamState& s : state.streams) {
        s.queue.clear();
        s.drained = false;
        s.end_reported = false;
        if (s.decoder) {
            avcodec_flush_buffers(s.decoder.get());
        }
        s.swr.reset();
        s.next_sound_time = Duration(0);
    }
    state.demux_ended = false;
}

}  // namespace

ClipReader::ClipReader() = default;
ClipReader::~ClipReader() = default;
ClipReader::ClipReader(ClipReader&&) noexcept = default;
ClipReader& ClipReader::operator=(ClipReader&&) noexcept = default;

VideoOutputType media_video_output_type(VideoSubtype subtype, std::uint32_t width, std::uint32_t height) {
    return VideoOutputType{subtype, width, height};
}

namespace {

// How many pictures the table promised beyond those the demuxer indexed, when its index stops short of the
// track's end: a sample table cut short by a damaged entry loses everything after it. An edit list that
// starts past the first pictures drops those too, but its index still runs to the end.
std::uint64_t missing_pictures(AVStream& stream) {
    const int indexed = avformat_index_get_entries_count(&stream);
    if (stream.nb_frames <= indexed || indexed <= 0 || stream.duration <= 0) {
        return 0;
    }
    const auto missing = static_cast<std::uint64_t>(stream.nb_frames - indexed);
    const std::int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
    const double interval = static_cast<double>(stream.duration) / static_cast<double>(stream.nb_frames);
    const double last = static_cast<double>(avformat_index_get_entry(&stream, indexed - 1)->timestamp);
    const double end = static_cast<double>(start) + static_cast<double>(stream.duration);
    return last + interval * static_cast<double>(missing) / 2 < end ? missing : 0;
}

bool stop_asked(const State& state) { return state.keep_going && !state.keep_going(); }

// libavformat asks this between its reads, also while it parses the clip's index: a nonzero answer stops it.
int interrupt_asked(void* opaque) { return stop_asked(*static_cast<const State*>(opaque)) ? 1 : 0; }

ErrorReport opening_stopped() { return ErrorReport("opening stopped"); }

// The caller's leave to go on, which stays withdrawn once withdrawn: libavformat cuts its parse short at the
// first stop it hears, so an opening that went on after it would read a clip that is not the file.
std::function<bool()> stop_stays(const std::function<bool()>& keep_going) {
    if (!keep_going) {
        return {};
    }
    return [keep_going, stopped = std::make_shared<bool>(false)] {
        *stopped = *stopped || !keep_going();
        return !*stopped;
    };
}

Result<ClipReader> open_reader(const std::filesystem::path& path, const std::function<bool()>& keep_going) {
    auto state = std::make_unique<State>();
    state->path = path;
    state->keep_going = keep_going;
    // A stop asked before we start costs nothing: opening the file already probes and reads it.
    if (stop_asked(*state)) {
        return opening_stopped();
    }
    // A FIFO or a device under a clip's name would hold the open below for good.
    if (auto file = open_regular_file(path); !file) {
        return std::move(file.error()).context("cannot open " + shown_path(path));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        return ErrorReport::from_errno(ENOMEM);
    }
    raw->interrupt_callback = AVIOInterruptCB{&interrupt_asked, state.get()};
    if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
        if (stop_asked(*state)) {
            return opening_stopped();
        }
        return av_error("cannot open " + shown_path(path), rc);
    }
    state->format.reset(raw);
    // Told to stop, libavformat may end its parse where it was and still answer success.
    if (stop_asked(*state)) {
        return opening_stopped();
    }
    state->packet.reset(av_packet_alloc());
    state->decoded.reset(av_frame_alloc());
    if (!state->packet || !state->decoded) {
        return ErrorReport::from_errno(ENOMEM);
    }

    std::optional<std::uint32_t> video;
    std::vector<std::uint32_t> audio_streams;
    state->streams.resize(state->format->nb_streams);
    for (std::uint32_t i = 0; i < state->format->nb_streams; ++i) {
        AVStream* stream = state->format->streams[i];
        state->streams[i].stream = stream;
        stream->discard = AVDISCARD_ALL;
        const AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !video && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video = i;
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            audio_streams.push_back(i);
        }
    }

    std::optional<std::vector<Mp4Track>> tracks;
    if (auto counted = mp4_track_sample_counts(path, keep_going)) {
        tracks = std::move(*counted);
    }
    const auto names = read_layout_box(path, keep_going);
    if (stop_asked(*state)) {
        return opening_stopped();
    }
    ClipReader reader;
    reader.audio = classify_audio_streams(audio_streams, tracks, names);
    if (!video) {
        return ErrorReport("clip has no video");
    }
    reader.video_stream = *video;
    StreamState& pictures = state->streams[*video];
    pictures.missing = missing_pictures(*pictures.stream);
    // The video is read unless the caller picks other streams. Its decoder, a thread per core, starts with the
    // first read: a reader of the sound alone never pays for it.
    pictures.selected = true;
    pictures.stream->discard = AVDISCARD_DEFAULT;
    reader.state = std::move(state);
    return reader;
}

// What the first picture that decodes tells.
struct FirstPicture {
    AVRational declared_rate{0, 1};
    int width = 0;
    int height = 0;
    bool packets_kept = true;  // every packet read on the way is pending, so the reader still starts at the start
};

// The packets read while looking for the first picture are kept up to this much; past it, the clip is opened
// again instead.
constexpr std::size_t k_pending_bytes = 32u << 20;

// Decodes the clip's first picture on a decoder of its own (one thread: it decodes one picture, and threads
// would only cost their start). Every video and sound packet read on the way is kept for the reader's own
// reads: a seek back to the start would lose the sound's first (priming) packet.
Result<FirstPicture> find_first_picture(ClipReader& reader) {
    State& state = *reader.state;
    for (StreamState& s : state.streams) {
        if (s.stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.stream->discard = AVDISCARD_DEFAULT;
        }
    }
    StreamState probe;
    probe.stream = state.streams[reader.video_stream].stream;
    if (auto opened = open_decoder(probe, reader.video_stream, true); !opened) {
        return std::move(opened.error());
    }
    FirstPicture first;
    std::size_t kept = 0;
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) {
        return ErrorReport::from_errno(ENOMEM);
    }
    // True once a picture came; damaged ones are skipped as the reader skips them.
    const auto receive = [&]() -> Result<bool> {
        for (;;) {
            const int rc = avcodec_receive_frame(probe.decoder.get(), frame.get());
            if (rc == 0) {
                return true;
            }
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return false;
            }
            if (rc == AVERROR(ENOMEM)) {
                return av_error("cannot decode stream " + std::to_string(reader.video_stream), rc);
            }
        }
    };
    for (bool found = false; !found;) {
        if (stop_asked(state)) {
            return opening_stopped();
        }
        const int rc = av_read_frame(state.format.get(), packet.get());
        if (rc < 0 && rc != AVERROR_EOF) {
            return stop_asked(state) ? opening_stopped() : av_error("cannot read " + shown_path(state.path), rc);
        }
        if (rc == 0 && first.packets_kept) {
            kept += static_cast<std::size_t>(std::max(packet->size, 0));
            first.packets_kept = kept <= k_pending_bytes;
            PacketPtr copy(first.packets_kept ? av_packet_clone(packet.get()) : nullptr);
            if (first.packets_kept && !copy) {
                return ErrorReport::from_errno(ENOMEM);
            }
            if (copy) {
                state.pending.push_back(std::move(copy));
            } else {
                state.pending.clear();
            }
        }
        if (rc == 0 && static_cast<std::uint32_t>(packet->stream_index) != reader.video_stream) {
            av_packet_unref(packet.get());
            continue;
        }
        // A full decoder (EAGAIN) has a picture ready; a damaged packet is skipped.
        const int sent = avcodec_send_packet(probe.decoder.get(), rc == 0 ? packet.get() : nullptr);
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA && sent != AVERROR_EOF) {
            return av_error("cannot decode stream " + std::to_string(reader.video_stream), sent);
        }
        auto received = receive();
        if (!received) {
            return std::move(received.error());
        }
        found = *received;
        if (!found && rc == AVERROR_EOF) {
            return ErrorReport("clip has no decodable frame");
        }
    }
    for (StreamState& s : state.streams) {
        s.stream->discard = s.selected ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    first.declared_rate = probe.decoder->framerate;
    first.width = frame->width;
    first.height = frame->height;
    return first;
}

}  // namespace

Result<ClipReader> media_open_clip(const std::filesystem::path& path, const std::function<bool()>& asked) {
    const std::function<bool()> keep_going = stop_stays(asked);
    // A clip is only a clip if some picture of it decodes; the first one also tells the declared rate.
    auto reader = open_reader(path, keep_going);
    if (!reader) {
        return reader;
    }
    auto first = find_first_picture(*reader);
    if (!first) {
        return std::move(first.error());
    }
    if (!first->packets_kept) {
        // Too much came before the first picture to keep: the reader starts again at a fresh start.
        reader = open_reader(path, keep_going);
        if (!reader) {
            return reader;
        }
    }
    State& state = *reader->state;
    state.declared_rate = first->declared_rate;
    state.first_width = first->width;
    state.first_height = first->height;
    state.keep_going = nullptr;
    return reader;
}

Result<ClipInfo> media_duration(const std::filesystem::path& path, const ClipReader& reader) {
    const State& state = *reader.state;
    const AVStream* video = state.streams.at(reader.video_stream).stream;
    ClipInfo info;
    const bool sized = video->codecpar->width > 0 && video->codecpar->height > 0;
    const int width = sized ? video->codecpar->width : state.first_width;
    const int height = sized ? video->codecpar->height : state.first_height;
    if (width <= 0 || height <= 0) {
        return ErrorReport("video has no frame size");
    }
    info.width = static_cast<std::uint32_t>(width);
    info.height = static_cast<std::uint32_t>(height);
    info.fps = av_q2d(clip_frame_rate(state.declared_rate, video->r_frame_rate));

    const std::int64_t duration_us = state.format->duration;
    // A length past what nanoseconds hold (some 292 years) is a damaged header, not a clip's length.
    if (duration_us == AV_NOPTS_VALUE || duration_us > std::numeric_limits<std::int64_t>::max() / 1000) {
        return ErrorReport("clip has no duration");
    }
    info.duration = Duration(std::max<std::int64_t>(duration_us, 0) * 1000);

    const std::int64_t stated = video->codecpar->bit_rate;
    if (stated > 0 && stated <= std::numeric_limits<std::uint32_t>::max()) {
        info.bitrate = static_cast<std::uint32_t>(stated);
    } else {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        const double bytes = error ? 0.0 : static_cast<double>(size);
        const double seconds = std::max(std::chrono::duration<double>(info.duration).count(), 0.1);
        info.bitrate = static_cast<std::uint32_t>(std::clamp(bytes * 8 / seconds, 0.0, 4294967295.0));
    }
    for (const AudioEntry& entry : reader.audio) {
        info.track_kinds.push_back(entry.kind);
    }
    return info;
}

Result<ClipInfo> clip_duration(const std::filesystem::path& path, const std::function<bool()>& keep_going) {
    auto reader = media_open_clip(path, keep_going);
    if (!reader) {
        return std::move(reader.error());
    }
    return media_duration(path, *reader);
}

Duration media_frame_duration(const ClipInfo& info) {
    const double fps = std::isfinite(info.fps) ? std::max(info.fps, 1.0) : 1.0;
    return Duration(static_cast<std::int64_t>(std::llround(1e9 / fps)));
}

Result<void> media_select_streams(ClipReader& reader, std::span<const std::uint32_t> streams) {
    State& state = *reader.state;
    for (std::uint32_t index : streams) {
        if (index >= state.streams.size()) {
            return ErrorReport("no stream " + std::to_string(index));
        }
    }
    for (std::uint32_t i = 0; i < state.streams.size(); ++i) {
        StreamState& s = state.streams[i];
        const bool wanted = std::find(streams.begin(), streams.end(), i) != streams.end();
        if (wanted) {
            if (auto opened = open_decoder(s, i, false); !opened) {
                return opened;
            }
        }
        if (wanted != s.selected) {
            s.queue.clear();
            s.end_reported = false;
        }
        s.selected = wanted;
        s.stream->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    return {};
}

Result<void> media_set_video_output(ClipReader& reader, const VideoOutputType& type) {
    if (type.width == 0 || type.height == 0 || type.width > 16384 || type.height > 16384) {
        return ErrorReport("bad output size " + std::to_string(type.width) + "x" + std::to_string(type.height));
    }
    if (type.subtype == VideoSubtype::nv12 && (type.width % 2 != 0 || type.height % 2 != 0)) {
        return ErrorReport("bad output size " + std::to_string(type.width) + "x" + std::to_string(type.height));
    }
    StreamState& s = reader.state->streams.at(reader.video_stream);
    s.output = type;
    return {};
}

Result<ReadOutcome> media_read_sample(ClipReader& reader, std::uint32_t stream) {
    State& state = *reader.state;
    if (stream == k_first_video_stream) {
        stream = reader.video_stream;
    }
    if (stream != k_any_stream && (stream >= state.streams.size() || !state.streams[stream].selected)) {
        return ErrorReport("stream " + std::to_string(stream) + " is not selected");
    }
    for (;;) {
        if (stream == k_any_stream) {
            std::optional<std::uint32_t> last_selected;
            bool open_left = false;
            for (std::uint32_t i = 0; i < state.streams.size(); ++i) {
                StreamState& s = state.streams[i];
                if (!s.selected) {
                    continue;
                }
                last_selected = i;
                if (!s.queue.empty()) {
                    MediaSample sample = std::move(s.queue.front());
                    s.queue.pop_front();
                    return ReadOutcome(std::move(sample));
                }
                if (s.drained && !s.end_reported) {
                    s.end_reported = true;
                    return ReadOutcome(EndOfStream{i});
                }
                open_left = open_left || !s.drained;
            }
            if (!last_selected) {
                return ErrorReport("no stream is selected");
            }
            if (!open_left) {
                return ReadOutcome(EndOfStream{*last_selected});
            }
        } else {
            StreamState& s = state.streams[stream];
            if (!s.queue.empty()) {
                MediaSample sample = std::move(s.queue.front());
                s.queue.pop_front();
                return ReadOutcome(std::move(sample));
            }
            if (s.drained) {
                return ReadOutcome(EndOfStream{stream});
            }
        }
        if (auto pumped = pump(state); !pumped) {
            return std::move(pumped.error());
        }
    }
}

namespace {

// The frames one packet of the stream decodes to at its own rate; 0 where its packets vary. The file's headers do
// not say it for AAC: its packets decode to 1024 frames at the core rate the file states. A config that names SBR
// states twice the core's rate, and its packets make twice as many: such a track grows past its room.
std::int64_t packet_frames(AVStream& stream) {
    AVCodecParameters& codec = *stream.codecpar;
    if (codec.frame_size > 0) {
        return codec.frame_size;
    }
    const AVIndexEntry* first = avformat_index_get_entry(&stream, 0);
    if (const int fixed = av_get_audio_frame_duration2(&codec, first ? first->size : 0); fixed > 0) {
        return fixed;
    }
    return codec.codec_id == AV_CODEC_ID_AAC ? 1024 : 0;
}

}  // namespace

std::optional<std::uint64_t> media_sound_frames(const ClipReader& reader, std::uint32_t stream) {
    const State& state = *reader.state;
    if (stream >= state.streams.size()) {
        return std::nullopt;
    }
    AVStream& s = *state.streams[stream].stream;
    // The packets the demuxer indexed, which lie in the file: a header may claim any count.
    std::int64_t packets = avformat_index_get_entries_count(&s);
    if (s.nb_frames > 0) {
        packets = std::min(packets, s.nb_frames);
    }
    if (packets <= 0) {
        return std::nullopt;
    }
    // In doubles: a damaged header may state any 64-bit value.
    const auto frames_of = [](double seconds) {
        return static_cast<std::uint64_t>(std::clamp(std::ceil(seconds * k_pcm_rate), 0.0, 1e18));
    };
    // Rates below 8 kHz are damage.
    const double rate = std::max(s.codecpar->sample_rate, 8000);
    if (const std::int64_t per_packet = packet_frames(s); per_packet > 0) {
        // One packet more for what the resampler still holds at the end.
        const double made = static_cast<double>(packets + 1) * static_cast<double>(per_packet) / rate;
        // Sound lies at its packets' times, so it ends with the last one, however many a file squeezes in before
        // it (a file joined from pieces keeps each piece's priming packet).
        const AVIndexEntry* last = avformat_index_get_entry(&s, avformat_index_get_entries_count(&s) - 1);
        const double ends_by =
            static_cast<double>(last->timestamp) * av_q2d(s.time_base) + 2 * static_cast<double>(per_packet) / rate;
        return frames_of(std::min(made, ends_by));
    }
    // Packets of varying length: the length the file states, no more than 2048 frames a packet make.
    const std::uint64_t made = frames_of(static_cast<double>(packets) * 2048 / rate);
    if (s.duration != AV_NOPTS_VALUE && s.duration > 0) {
        return std::min(made, frames_of(static_cast<double>(s.duration) * av_q2d(s.time_base)));
    }
    if (state.format->duration != AV_NOPTS_VALUE && state.format->duration > 0) {
        return std::min(made, frames_of(static_cast<double>(state.format->duration) / AV_TIME_BASE));
    }
    return made;
}

Result<void> media_seek(ClipReader& reader, Duration position) {
    State& state = *reader.state;
    const AVStream* video = state.streams.at(reader.video_stream).stream;
    const std::int64_t target =
        av_rescale_q(std::max<std::int64_t>(position.count(), 0), AVRational{1, 1'000'000'000}, video->time_base);
    if (int rc = av_seek_frame(state.format.get(), static_cast<int>(reader.video_stream), target, AVSEEK_FLAG_BACKWARD);
        rc < 0) {
        // Before the first keyframe there is nothing to seek back to: start from the beginning.
        if (int again = av_seek_frame(state.format.get(), static_cast<int>(reader.video_stream), 0,
                                      AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
            again < 0) {
            return av_error("cannot seek", rc);
        }
    }
    reset_streams(state);
    return {};
}

std::uint64_t media_damaged_count(const ClipReader& reader) { return reader.state ? reader.state->damaged : 0; }

Result<void> with_locked_frame(const MediaSample& sample, std::uint32_t width, std::uint32_t height,
                               const std::function<void(const FrameView&)>& callback) {
    const AVFrame* frame = sample.frame();
    if (!frame || frame->format != AV_PIX_FMT_BGRA) {
        return ErrorReport("frame is not RGB32");
    }
    if (frame->linesize[0] <= 0) {
        return ErrorReport("bottom-up frame");
    }
    if (frame->width < static_cast<int>(width) || frame->height < static_cast<int>(height) ||
        static_cast<std::size_t>(frame->linesize[0]) < std::size_t{width} * 4) {
        return ErrorReport("short frame buffer");
    }
    FrameView view;
    view.data = frame->data[0];
    view.pitch = static_cast<std::size_t>(frame->linesize[0]);
    view.width = width;
    view.height = height;
    view.len = height == 0 ? 0 : view.pitch * (height - 1) + std::size_t{width} * 4;
    callback(view);
    return {};
}

std::vector<std::uint8_t> bgra_to_rgb(const FrameView& view) {
    std::vector<std::uint8_t> rgb(std::size_t{view.width} * view.height * 3);
    std::uint8_t* out = rgb.data();
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* row = view.data + y * view.pitch;
        for (std::uint32_t x = 0; x < view.width; ++x) {
            *out++ = row[4 * x + 2];
            *out++ = row[4 * x + 1];
            *out++ = row[4 * x];
        }
    }
    return rgb;
}

Result<std::vector<std::uint8_t>> frame_to_cpu(const MediaSample& sample, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgb;
    auto locked = with_locked_frame(sample, width, height, [&](const FrameView& view) { rgb = bgra_to_rgb(view); });
    if (!locked) {
        return std::move(locked.error());
    }
    return rgb;
}

}  // namespace galvony::editor
