#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "galvony/core/capture.h"
#include "galvony/core/convert.h"
#include "galvony/core/duration.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/core/replay.h"
#include "galvony/platform/error.h"

struct AVFrame;

namespace galvony::core {

// Annex-B test: the first slice NAL unit (types 1 to 5) decides; an IDR slice (5) makes a keyframe.
bool is_keyframe_access_unit(std::span<const std::uint8_t> bytes);

// Forces a keyframe when two seconds have passed since the last one, forced or produced. A frame counts
// as due half a frame early, so grid times that fall just short of the interval do not push it a frame late.
class KeyframeTimer {
public:
    explicit KeyframeTimer(std::uint32_t fps);

    bool due(Duration time) const;
    // The encoder took a frame that was forced, or gave out a keyframe: the interval restarts there.
    void restart_at(Duration time);
    std::optional<Duration> last_key() const { return last_key_; }

    static constexpr Duration k_interval = std::chrono::seconds(2);

private:
    std::optional<Duration> last_key_;
    Duration half_frame_;
};

struct EncodedPacket {
    Bytes data;            // Annex-B access unit
    std::int64_t pts = 0;  // 100 ns units, as the frame was stamped
};

// One H.264 codec as the encoder drives it: libavcodec's h264_vaapi or libx264, or a test double.
class CodecBackend {
public:
    enum class Receive { Packet, Later, Ended };

    virtual ~CodecBackend() = default;
    virtual std::string name() const = 0;
    virtual bool can_force_keyframes() const = 0;
    // Takes an NV12 picture stamped in 100 ns units; false when the codec cannot take one now.
    virtual Result<bool> send(AVFrame* picture, std::int64_t pts, bool keyframe) = 0;
    virtual Result<Receive> receive(EncodedPacket& packet) = 0;
    // No more input; receive() then gives what is left and Ended.
    virtual void end_of_stream() = 0;
};

struct EncoderSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;  // mean, bit/s
    std::uint32_t fps_den = 1;  // the rate is fps / fps_den frames a second (30000 / 1001 for 29.97)
    // An export: every frame is known ahead, so the codec may hold some back for speed (no low-latency
    // tuning, frame threads). The stream's profile and rate rules stay the same.
    bool offline = false;
};

// The peak for the constrained VBR: one and a half times the mean, saturated to 32 bits.
std::uint32_t peak_bitrate(std::uint32_t bitrate);

// Runs the codec on a thread of its own, as a hardware encoder works beside its caller: send() hands the
// picture over and returns, receive() gives what is finished. A few pictures may wait while one is encoded.
std::unique_ptr<CodecBackend> encode_in_background(std::unique_ptr<CodecBackend> codec);

// The frame threads the software encoder runs for an export: one per core, at most 16.
std::uint32_t offline_encoder_threads();

// The codecs in the order they are tried: h264_vaapi on each /dev/dri/renderD* node, then libx264. The
// first that opens is used, run in the background; with none at all, "no hardware H.264 encoder found";
// when all fail, the last one's error.
Result<std::unique_ptr<CodecBackend>> open_h264_backend(const EncoderSettings& settings);

// Frames go in converted to NV12 from a pool of at most four pictures; a picture is reused once the codec
// has let go of it. Only the video thread uses it.
class H264Encoder {
public:
    static constexpr std::uint32_t k_max_in_flight = 4;

    H264Encoder(std::unique_ptr<CodecBackend> backend, const EncoderSettings& settings);
    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    ~H264Encoder();

    // true: the codec took the frame, stamped with its grid time; false: it cannot take one now.
    Result<bool> submit(Duration time, VideoConverter& converter, const CapturedFrame& frame);

    // The same in two steps, so the captured frame need only be held while it is converted, not while it
    // is encoded (libavcodec encodes inside the send). An empty picture: the encoder cannot take a frame
    // now; nothing was converted.
    Result<AVFrame*> convert(VideoConverter& converter, const CapturedFrame& frame);
    Result<bool> send(Duration time, AVFrame* picture);
    // One finished sample, if the codec has one.
    Result<std::optional<VideoSample>> drain();
    // Ends the stream and throws away what is still coming, waiting at most 500 ms for it.
    void finish();

    std::uint32_t in_flight() const { return in_flight_; }
    std::optional<Duration> last_key() const { return timer_.last_key(); }
    const CodecBackend& backend() const { return *backend_; }

private:
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };
    Result<AVFrame*> free_picture();

    std::unique_ptr<CodecBackend> backend_;
    EncoderSettings settings_;
    KeyframeTimer timer_;
    std::vector<std::unique_ptr<AVFrame, FrameDeleter>> pictures_;
    std::uint32_t in_flight_ = 0;
    bool finished_ = false;
};

using CodecFactory = std::function<Result<std::unique_ptr<CodecBackend>>(const EncoderSettings&)>;

// Opens the codec (the real candidates unless a test gives its own) and warns once on standard error when
// it cannot force keyframes.
Result<H264Encoder> h264_encoder_create(const EncoderSettings& settings,
                                        const CodecFactory& open_codec = open_h264_backend);

// Takes every finished sample: a keyframe's parameter sets replace the CodecConfig under the codec mutex,
// then the sample goes into the store under the replay mutex, never both locks at once.
Result<void> encoder_pump(H264Encoder& encoder, RecorderShared& shared);

}  // namespace galvony::core
