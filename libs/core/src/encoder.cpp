/*
 * Feeds converted pictures to a codec backend and moves the resulting H.264 packets into the
 * shared replay. submit takes a free picture from a small reused pool, converts into it and sends
 * it, while encoder_pump calls drain until nothing is ready. in_flight_ joins the two halves: send
 * raises it, drain lowers it, and at k_max_in_flight new frames are turned away until packets are
 * drained. The keyframe timer is moved from both sides too, by keyframes requested in send and by
 * those found in drain.
 */
#include "galvony/core/encoder.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "galvony/core/av_error.h"
#include "galvony/core/mux.h"
#include "prefault.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace galvony::core {

// Looks for 00 00 01 start codes and lets the first slice unit decide: type 5 is a keyframe, types
// 1 to 4 are not. Other units are passed over, so 00 00 01 67 (type 7) followed by 00 00 01 65
// (type 5) gives true. Data without a slice gives false.
bool is_keyframe_access_unit(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
            continue;
        }
        const int type = bytes[i + 3] & 0x1f;
        if (type >= 1 && type <= 5) {
            return type == 5;
        }
        i += 2;
    }
    return false;
}

// fps must not be zero. At 60 fps the half frame is 8333333 ns.
KeyframeTimer::KeyframeTimer(std::uint32_t fps) : half_frame_(Duration(1'000'000'000 / fps / 2)) {}

// The first frame is always due. The half frame of slack lets a frame that arrives slightly early
// take the keyframe, instead of leaving it to the next one.
bool KeyframeTimer::due(Duration time) const { return !last_key_ || time + half_frame_ >= *last_key_ + k_interval; }

// Never moves backwards: drain may report an older keyframe after send has already restarted the
// timer at a newer one.
void KeyframeTimer::restart_at(Duration time) { last_key_ = last_key_ ? std::max(*last_key_, time) : time; }

// One and a half times the bitrate, summed in 64 bits and capped at the 32-bit maximum.
std::uint32_t peak_bitrate(std::uint32_t bitrate) {
    const std::uint64_t peak = std::uint64_t{bitrate} + bitrate / 2;
    return peak > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(peak);
}

void H264Encoder::FrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }

H264Encoder::H264Encoder(std::unique_ptr<CodecBackend> backend, const EncoderSettings& settings)
    : backend_(std::move(backend)), settings_(settings), timer_(settings.fps) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() { finish(); }

// A picture is free once the codec has dropped its references, which is what makes the frame
// writable again. The pool grows on demand up to k_max_in_flight; when it is full and busy, the
// result is a null picture, not an error.
Result<AVFrame*> H264Encoder::free_picture() {
    for (auto& picture : pictures_) {
        if (av_frame_is_writable(picture.get())) {
            return picture.get();
        }
    }
    if (pictures_.size() >= k_max_in_flight) {
        return static_cast<AVFrame*>(nullptr);
    }
    std::unique_ptr<AVFrame, FrameDeleter> picture(av_frame_alloc());
    if (!picture) {
        return ErrorReport("out of memory for a picture");
    }
    picture->format = AV_PIX_FMT_NV12;
    picture->width = static_cast<int>(settings_.width);
    picture->height = static_cast<int>(settings_.height);
    if (const int result = av_frame_get_buffer(picture.get(), 0); result < 0) {
        return av_error("cannot allocate a picture", result);
    }
    for (AVBufferRef* buffer : picture->buf) {
        if (buffer) {
            prefault_pages(buffer->data, buffer->size);
        }
    }
    pictures_.push_back(std::move(picture));
    return pictures_.back().get();
}

// A null picture means the frame cannot be taken now, because the encoder is finished or full.
// send turns that into false, so callers can tell it from a failure.
Result<AVFrame*> H264Encoder::convert(VideoConverter& converter, const CapturedFrame& frame) {
    if (finished_ || in_flight_ >= k_max_in_flight) {
        return static_cast<AVFrame*>(nullptr);
    }
    auto picture = free_picture();
    if (!picture || !*picture) {
        return picture;
    }
    AVFrame* nv12 = *picture;
    const Nv12Picture target{nv12->data[0],     nv12->linesize[0], nv12->data[1],
                             nv12->linesize[1], nv12->width,       nv12->height};
    if (auto converted = converter.convert(frame, target); !converted) {
        return std::move(converted).error();
    }
    return nv12;
}

Result<bool> H264Encoder::send(Duration time, AVFrame* picture) {
    if (!picture) {
        return false;
    }
    const bool keyframe = timer_.due(time);
    // The codec's timestamps are in 100 ns units; drain multiplies by 100 to get nanoseconds back.
    auto sent = backend_->send(picture, time.count() / 100, keyframe);
    if (!sent || !*sent) {
        return sent;
    }
    // Only a frame the codec took moves the timer; a refused one is offered again with its own time.
    if (keyframe) {
        timer_.restart_at(time);
    }
    ++in_flight_;
    return true;
}

Result<bool> H264Encoder::submit(Duration time, VideoConverter& converter, const CapturedFrame& frame) {
    auto picture = convert(converter, frame);
    if (!picture) {
        return std::move(picture).error();
    }
    return send(time, *picture);
}

Result<std::optional<VideoSample>> H264Encoder::drain() {
    EncodedPacket packet;
    auto received = backend_->receive(packet);
    if (!received) {
        return std::move(received).error();
    }
    if (*received != CodecBackend::Receive::Packet) {
        return std::optional<VideoSample>();
    }
    in_flight_ = in_flight_ > 0 ? in_flight_ - 1 : 0;
    VideoSample sample;
    sample.time = Duration(packet.pts > 0 ? packet.pts * 100 : 0);
    // This must look at the bytes before the next line moves them out of the packet.
    sample.keyframe = is_keyframe_access_unit(packet.data);
    sample.data = std::make_shared<const Bytes>(std::move(packet.data));
    // Keyframes the codec chose by itself count too, so the next forced one comes a full interval
    // after them.
    if (sample.keyframe) {
        timer_.restart_at(sample.time);
    }
    return std::optional<VideoSample>(std::move(sample));
}

// Runs at most once and does nothing on a moved-from encoder, so the destructor can call it
// freely. Packets still arriving are thrown away.
void H264Encoder::finish() {
    if (finished_ || !backend_) {
        return;
    }
    finished_ = true;
    backend_->end_of_stream();
    // What the codec still holds ends after the save's window anyway; it is not worth a slow stop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < give_up) {
        EncodedPacket packet;
        auto received = backend_->receive(packet);
        if (!received || *received == CodecBackend::Receive::Ended) {
            break;
        }
        if (*received == CodecBackend::Receive::Later) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    in_flight_ = 0;
}

Result<H264Encoder> h264_encoder_create(const EncoderSettings& settings, const CodecFactory& open_codec) {
    auto backend = open_codec(settings);
    if (!backend) {
        return std::move(backend).error();
    }
    if (!(*backend)->can_force_keyframes()) {
        std::fputs("galvony: encoder cannot force keyframes; static scenes get long GOPs\n", stderr);
    }
    return H264Encoder(std::move(*backend), settings);
}

Result<void> encoder_pump(H264Encoder& encoder, RecorderShared& shared) {
    while (true) {
        auto drained = encoder.drain();
        if (!drained) {
            return std::move(drained).error();
        }
        if (!*drained) {
            return {};
        }
        VideoSample& sample = **drained;
        // The parameter sets are read here because the sample is moved into the replay below.
        if (sample.keyframe) {
            if (auto config = extract_parameter_sets(*sample.data)) {
                *shared.codec.lock() = std::move(*config);
            }
        }
        // The lock covers both the push and the check, and is released after each sample so other
        // threads can get in between.
        auto replay = shared.replay.lock();
        replay_push_video(*replay, std::move(sample));
        if (auto healthy = replay_check_keyframes(*replay); !healthy) {
            return healthy;
        }
    }
}

}  // namespace galvony::core
