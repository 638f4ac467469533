/*
 * Provides the AacCodec interface on top of FFmpeg's libavcodec. open_context configures and
 * checks an encoder context, and open_native_aac_at joins it with one frame and one packet that
 * NativeAac reuses for the whole stream. A caller sends a block, takes packets until an empty
 * optional comes back, and after the last block calls send_end and drains once more. The last two
 * functions open a context only to read the stream's configuration and the encoder's delay from
 * it.
 */
#include <memory>

#include "galvony/core/aac.h"
#include "galvony/core/av_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace galvony::core {

namespace {

// FFmpeg's free functions take the address of a pointer and null it; here that is only the
// deleter's own parameter, which is enough as the unique_ptr gives up its pointer itself.
struct ContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;

Result<ContextPtr> open_context(std::uint32_t bitrate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        return ErrorReport("the AAC encoder is not available");
    }
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return av_error("cannot open the AAC encoder", AVERROR(ENOMEM));
    }
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(k_sample_rate);
    context->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    context->bit_rate = bitrate;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, static_cast<int>(k_sample_rate)};
    context->thread_count = 1;
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
        return av_error("cannot open the AAC encoder", status);
    }
    // The encoder sets its block size while opening, so it can only be checked now. send_block
    // fills exactly k_aac_block_frames samples per channel, and frame times are counted in that
    // unit.
    if (context->frame_size != static_cast<int>(k_aac_block_frames)) {
        return ErrorReport("the AAC encoder wants " + std::to_string(context->frame_size) + " frames a block");
    }
    return context;
}

class NativeAac final : public AacCodec {
public:
    NativeAac(ContextPtr context, std::unique_ptr<AVFrame, FrameFree> frame,
              std::unique_ptr<AVPacket, PacketFree> packet)
        : context_(std::move(context)), frame_(std::move(frame)), packet_(std::move(packet)) {}

    Result<void> send_block(std::span<const std::uint8_t, k_aac_block_bytes> pcm) override {
        // The encoder may still hold a reference to the buffers of the last block; in that case
        // this gives the frame new ones. It must run before the channel pointers are taken, as
        // they could otherwise point into the old buffers.
        if (const int status = av_frame_make_writable(frame_.get()); status < 0) {
            return av_error("cannot encode AAC", status);
        }
        auto* left = reinterpret_cast<float*>(frame_->data[0]);
        auto* right = reinterpret_cast<float*>(frame_->data[1]);
        // Splits interleaved little-endian 16-bit stereo into one float plane per channel, from -1
        // to just under 1: bytes 00 C0 are -16384, which becomes -0.5.
        for (std::size_t i = 0; i < k_aac_block_frames; ++i) {
            const std::uint8_t* at = pcm.data() + i * k_frame_bytes;
            left[i] = static_cast<std::int16_t>(at[0] | (at[1] << 8)) / 32768.0f;
            right[i] = static_cast<std::int16_t>(at[2] | (at[3] << 8)) / 32768.0f;
        }
        // The time base is one sample, so the timestamp is the number of sample frames sent before
        // this block.
        frame_->pts = static_cast<std::int64_t>(frames_fed_);
        frames_fed_ += k_aac_block_frames;
        if (const int status = avcodec_send_frame(context_.get(), frame_.get()); status < 0) {
            return av_error("cannot encode AAC", status);
        }
        return {};
    }

    Result<void> send_end() override {
        // A null frame tells libavcodec that the input is over: it then hands out what it still
        // holds and accepts no further blocks.
        if (const int status = avcodec_send_frame(context_.get(), nullptr); status < 0) {
            return av_error("cannot encode AAC", status);
        }
        return {};
    }

    Result<std::optional<Bytes>> receive_frame() override {
        const int status = avcodec_receive_packet(context_.get(), packet_.get());
        // "Needs more input" and "fully drained" both become an empty optional, so only after
        // send_end does an empty result mean the stream is complete.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
            return std::optional<Bytes>();
        }
        if (status < 0) {
            return av_error("cannot encode AAC", status);
        }
        // The bytes are copied out first because unreferencing the packet releases its data; the
        // packet is then ready for the next call.
        Bytes bytes(packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_.get());
        return std::optional<Bytes>(std::move(bytes));
    }

private:
    ContextPtr context_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::uint64_t frames_fed_ = 0;
};

}  // namespace

Result<std::unique_ptr<AacCodec>> open_native_aac() { return open_native_aac_at(k_aac_bitrate); }

Result<std::unique_ptr<AacCodec>> open_native_aac_at(std::uint32_t bitrate) {
    auto context = open_context(bitrate);
    if (!context) {
        return std::move(context).error();
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!frame || !packet) {
        return av_error("cannot open the AAC encoder", AVERROR(ENOMEM));
    }
    // av_frame_get_buffer sizes the planes from the format, sample count and channel layout, so
    // all three must be set before it is called.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = static_cast<int>(k_sample_rate);
    frame->nb_samples = static_cast<int>(k_aac_block_frames);
    if (const int status = av_channel_layout_copy(&frame->ch_layout, &(*context)->ch_layout); status < 0) {
        return av_error("cannot open the AAC encoder", status);
    }
    if (const int status = av_frame_get_buffer(frame.get(), 0); status < 0) {
        return av_error("cannot open the AAC encoder", status);
    }
    return std::unique_ptr<AacCodec>(
        std::make_unique<NativeAac>(std::move(*context), std::move(frame), std::move(packet)));
}

Result<Bytes> native_aac_specific_config() {
    auto context = open_context(k_aac_bitrate);
    if (!context) {
        return std::move(context).error();
    }
    const AVCodecContext& opened = **context;
    // The encoder fills extradata when it is opened. It is copied because the context that owns it
    // is freed on return.
    return Bytes(opened.extradata, opened.extradata + opened.extradata_size);
}

std::uint32_t native_aac_delay() {
    // The encoder is opened on the first call only, and concurrent first callers wait for that
    // result. If opening fails or no padding is reported the delay is 0, and that answer is kept
    // as well.
    static const std::uint32_t delay = [] {
        auto context = open_context(k_aac_bitrate);
        return context && (*context)->initial_padding > 0 ? static_cast<std::uint32_t>((*context)->initial_padding)
                                                          : 0u;
    }();
    return delay;
}

}  // namespace galvony::core
