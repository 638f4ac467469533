#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "galvony/core/duration.h"
#include "galvony/core/replay.h"
#include "galvony/platform/error.h"

namespace galvony::core {

// One raw AAC frame (no ADTS header) as the encoder returned it; every frame is a sync sample.
struct AacFrame {
    Duration time{};
    SharedBytes data;
};

using AacTrack = std::vector<AacFrame>;

inline constexpr std::uint64_t k_aac_block_frames = 1024;
inline constexpr std::size_t k_aac_block_bytes = k_aac_block_frames * k_frame_bytes;
inline constexpr std::uint32_t k_aac_bitrate = 160000;
inline constexpr std::uint32_t k_export_aac_bitrate = 192000;
// After this many all-zero blocks in a row the encoder's next frame is kept and repeated for silence.
inline constexpr std::uint32_t k_silent_blocks_before_reuse = 5;

// What a track encoder needs from the codec; libavcodec's native AAC in production, a fake in tests.
class AacCodec {
public:
    virtual ~AacCodec() = default;
    // Takes one whole block of s16le stereo; nothing comes out of this call.
    virtual Result<void> send_block(std::span<const std::uint8_t, k_aac_block_bytes> pcm) = 0;
    // Asks for the frames still held back; afterwards only receive_frame is called.
    virtual Result<void> send_end() = 0;
    // The next ready frame, or nothing when the codec needs more input (or has been drained).
    virtual Result<std::optional<Bytes>> receive_frame() = 0;
};

using AacCodecFactory = std::function<Result<std::unique_ptr<AacCodec>>()>;

// libavcodec's native encoder: LC, 48 kHz, stereo, raw frames; 160 kbit/s in clips, 192 kbit/s in exports.
Result<std::unique_ptr<AacCodec>> open_native_aac();
Result<std::unique_ptr<AacCodec>> open_native_aac_at(std::uint32_t bitrate);
// The AudioSpecificConfig the native encoder declares (for tests: it must be 11 90).
Result<Bytes> native_aac_specific_config();
// The native encoder's delay: the priming frames its first output frame decodes to, which a player must
// skip (0 when the encoder cannot be opened).
std::uint32_t native_aac_delay();

// One track's encoding state; frames are stamped start + 1024 k in the order they come out.
class AacEncoder {
public:
    AacEncoder(std::unique_ptr<AacCodec> codec, std::uint64_t start);

    // Appends `bytes` bytes to the staging block, `fill` copying each piece into place (`at` counts from
    // the first of them); each block that fills up is encoded or answered with the kept silent frame.
    using Fill = std::function<void(std::uint64_t at, std::span<std::uint8_t> into)>;
    Result<void> write_with(std::uint64_t bytes, const Fill& fill, AacTrack& out);
    Result<void> write(std::span<const std::uint8_t> pcm, AacTrack& out);
    Result<void> write_zeros(std::uint64_t bytes, AacTrack& out);
    // Pads the last block with zeros and drains the codec.
    Result<void> finish(AacTrack& out);

private:
    Result<void> feed(AacTrack& out);
    Result<void> drain(AacTrack& out);
    void emit(SharedBytes data, AacTrack& out);

    std::unique_ptr<AacCodec> codec_;
    std::uint64_t start_;
    std::array<std::uint8_t, k_aac_block_bytes> staging_{};
    std::size_t staged_ = 0;
    std::uint64_t frames_out_ = 0;
    SharedBytes silent_frame_;
    std::uint32_t silent_blocks_ = 0;
};

// Encodes one contiguous PCM buffer after `lead` frames of silence.
Result<AacTrack> aac_encode_track(const AacCodecFactory& codec, std::uint64_t start, std::uint64_t lead,
                                  std::span<const std::uint8_t> pcm);
// The same for a snapshot's track, reading its PCM in place from the shared chunks.
Result<AacTrack> aac_encode_source_track(const AacCodecFactory& codec, const TrackSnapshot& track);

// Encodes the mix (from the clip start, no lead; empty when there is none) and the three source tracks, each
// on its own encoder, on up to `threads` threads. The result is in the order mix, game, mic, call and is the
// same for any number of threads; the first error in that order is returned.
Result<std::vector<AacTrack>> encode_audio_tracks(const AacCodecFactory& codec, const std::optional<Bytes>& mix,
                                                  std::span<const TrackSnapshot, k_track_count> tracks,
                                                  unsigned threads);

}  // namespace galvony::core
