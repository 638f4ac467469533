// The H.264 codecs behind CodecBackend: libavcodec's h264_vaapi on a render node, else libx264.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/av_error.h"
#include "galvony/core/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace galvony::core {

namespace {

struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct BufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;

void apply_common(AVCodecContext* context, const EncoderSettings& settings) {
    context->width = static_cast<int>(settings.width);
    context->height = static_cast<int>(settings.height);
    context->time_base = AVRational{1, 10'000'000};
    const std::uint32_t den = std::max<std::uint32_t>(settings.fps_den, 1);
    context->framerate = AVRational{static_cast<int>(settings.fps), static_cast<int>(den)};
    context->gop_size = static_cast<int>(std::max<std::uint64_t>((2 * std::uint64_t{settings.fps} + den / 2) / den, 1));
    context->max_b_frames = 0;
    context->bit_rate = settings.bitrate;
    context->rc_max_rate = peak_bitrate(settings.bitrate);
    context->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(peak_bitrate(settings.bitrate), INT32_MAX));
    context->profile = FF_PROFILE_H264_HIGH;
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->chroma_sample_location = AVCHROMA_LOC_LEFT;
    // Parameter sets stay in band, in front of every keyframe: no global header.
}

class LibavBackend final : public CodecBackend {
public:
    LibavBackend(std::string name, ContextPtr context, PacketPtr packet, BufferPtr frames)
        : name_(std::move(name)),
          context_(std::move(context)),
          packet_(std::move(packet)),
          frames_(std::move(frames)) {}

    std::string name() const override { return name_; }
    bool can_force_keyframes() const override { return true; }

    Result<bool> send(AVFrame* picture, std::int64_t pts, bool keyframe) override {
        AVFrame* input = picture;
        FramePtr surface;
        if (frames_) {
            // A hardware codec takes its own surfaces; the NV12 picture is uploaded into a free one.
            surface.reset(av_frame_alloc());
            if (!surface) {
                return ErrorReport("out of memory for a picture");
            }
            if (const int result = av_hwframe_get_buffer(frames_.get(), surface.get(), 0); result < 0) {
                if (result == AVERROR(ENOMEM) || result == AVERROR(EAGAIN)) {
                    return false;
                }
                return av_error("cannot get an encoder surface", result);
            }
            if (const int result = av_hwframe_transfer_data(surface.get(), picture, 0); result < 0) {
                return av_error("cannot upload the picture", result);
            }
            input = surface.get();
        }
        input->pts = pts;
        input->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int result = avcodec_send_frame(context_.get(), input);
        if (result == AVERROR(EAGAIN)) {
            return false;
        }
        if (result < 0) {
            return av_error("the encoder did not take the frame", result);
        }
        return true;
    }

    Result<Receive> receive(EncodedPacket& packet) override {
        const int result = avcodec_receive_packet(context_.get(), packet_.get());
        if (result == AVERROR(EAGAIN)) {
            return Receive::Later;
        }
        if (result == AVERROR_EOF) {
            return Receive::Ended;
        }
        if (result < 0) {
            return av_error("the encoder failed", result);
        }
        packet.data.assign(packet_->data, packet_->data + packet_->size);
        packet.pts = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
        av_packet_unref(packet_.get());
        return Receive::Packet;
    }

    void end_of_stream() override { avcodec_send_frame(context_.get(), nullptr); }

private:
    std::string name_;
    ContextPtr context_;
    PacketPtr packet_;
    BufferPtr frames_;
};

Result<std::unique_ptr<CodecBackend>> open_context(const std::string& name, ContextPtr context, AVDictionary** options,
                                                   BufferPtr frames) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    const int opened = avcodec_open2(context.get(), codec, options);
    av_dict_free(options);
    if (opened < 0) {
        return av_error("cannot open " + name, opened);
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return ErrorReport("out of memory for a packet");
    }
    return std::unique_ptr<CodecBackend>(
        std::make_unique<LibavBackend>(name, std::move(context), std::move(packet), std::move(frames)));
}

Result<std::unique_ptr<CodecBackend>> open_vaapi(const std::string& node, const EncoderSettings& settings) {
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    AVBufferRef* device_raw = nullptr;
    if (const int result = av_hwdevice_ctx_create(&device_raw, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        result < 0) {
        return av_error("cannot open " + node, result);
    }
    BufferPtr device(device_raw);
    BufferPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) {
        return ErrorReport("cannot make encoder surfaces on " + node);
    }
    auto* frames_context = reinterpret_cast<AVHWFramesContext*>(frames->data);
    frames_context->format = AV_PIX_FMT_VAAPI;
    frames_context->sw_format = AV_PIX_FMT_NV12;
    frames_context->width = static_cast<int>(settings.width);
    frames_context->height = static_cast<int>(settings.height);
    frames_context->initial_pool_size = 2 * H264Encoder::k_max_in_flight + 4;
    if (const int result = av_hwframe_ctx_init(frames.get()); result < 0) {
        return av_error("cannot make encoder surfaces on " + node, result);
    }
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return ErrorReport("out of memory for the encoder");
    }
    apply_common(context.get(), settings);
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    context->hw_frames_ctx = av_buffer_ref(frames.get());
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rc_mode", "VBR", 0);
    return open_context("h264_vaapi", std::move(context), &options, std::move(frames));
}

Result<std::unique_ptr<CodecBackend>> open_x264(const EncoderSettings& settings) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return ErrorReport("out of memory for the encoder");
    }
    apply_common(context.get(), settings);
    context->pix_fmt = AV_PIX_FMT_NV12;
    // Slice threads: a frame comes out as soon as it went in. Frame threads cost a little less CPU but hold
    // back one frame each, and a static scene sends one frame a second: its last seconds would sit in the
    // codec, out of reach of a save, and its keyframes would come out seconds late.
    // Each slice costs a little and a frame waits for its slowest one: past four the extra threads bought
    // no speed here and cost about a quarter more CPU time per frame on a busy machine.
    context->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    context->thread_type = FF_THREAD_SLICE;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    if (settings.offline) {
        // Nobody waits for a single frame of an export: frame threads, one per core. x264's own choice (one
        // and a half per core) cost more CPU time and 50 MB more of 1080p frames for no speed we could measure.
        context->thread_count = static_cast<int>(offline_encoder_threads());
        context->thread_type = FF_THREAD_FRAME;
    } else {
        av_dict_set(&options, "tune", "zerolatency", 0);
    }
    av_dict_set(&options, "forced-idr", "1", 0);
    // The 8x8 transform is what makes the stream High profile; the ultrafast preset turns it off.
    av_dict_set(&options, "x264-params", "8x8dct=1", 0);
    return open_context("libx264", std::move(context), &options, nullptr);
}

std::vector<std::string> render_nodes() {
    std::vector<std::string> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0) {
            nodes.push_back(entry.path().string());
        }
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

}  // namespace

std::uint32_t offline_encoder_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

Result<std::unique_ptr<CodecBackend>> open_h264_backend(const EncoderSettings& settings) {
    std::optional<ErrorReport> last_error;
    if (avcodec_find_encoder_by_name("h264_vaapi")) {
        for (const std::string& node : render_nodes()) {
            auto backend = open_vaapi(node, settings);
            if (backend) {
                return encode_in_background(std::move(*backend));
            }
            last_error = std::move(backend).error();
        }
    }
    if (avcodec_find_encoder_by_name("libx264")) {
        auto backend = open_x264(settings);
        if (backend) {
            return encode_in_background(std::move(*backend));
        }
        last_error = std::move(backend).error();
    }
    if (!last_error) {
        return ErrorReport("no hardware H.264 encoder found");
    }
    return std::move(*last_error);
}

}  // namespace galvony::core
