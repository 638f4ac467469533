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

// How a clip's tracks are encoded on several threads. The clip's time is cut into stretches, each one
// segment of every track sounding in it, taken by the threads in time order so that the earliest frames are
// ready first and the file can be written while the rest is encoded. Stretches shrink towards the end of the
// clip so that the threads run out of work together. Each segment is encoded on an encoder of its own that
// first takes the k_aac_run_in_blocks blocks before it; what the run-in produced is dropped, so every kept
// frame comes from an encoder that has heard what leads up to it (the frames overlap by a block, and the
// encoder's psychoacoustic state needs a few blocks to settle). A fresh encoder's rate control also costs
// more for its first few hundred frames, so stretches are never shorter than k_aac_min_stretch_blocks, and
// no segment is shorter than k_aac_min_segment_blocks: short tracks stay whole.
inline constexpr std::uint64_t k_aac_min_segment_blocks = 128;
inline constexpr std::uint64_t k_aac_min_stretch_blocks = 128;
inline constexpr std::uint64_t k_aac_run_in_blocks = 8;
// Frame k of a track is made from blocks k - 2 to k + 1 (its window, and the look-ahead for the window
// shape); one block more each way is kept clear before a frame counts as silent.
inline constexpr std::uint64_t k_aac_reach_back_blocks = 3;
inline constexpr std::uint64_t k_aac_reach_ahead_blocks = 2;

// Sound frames handed out in order while later ones may still be on their way.
class AacFrameSource {
public:
    virtual ~AacFrameSource() = default;
    // Tracks in the order mix, game, mic, call; trailing tracks without frames are left out.
    virtual std::size_t track_count() const = 0;
    // Frame `index` of `track`, waiting for it when it is still being made; nothing past the track's end.
    virtual Result<std::optional<AacFrame>> frame(std::size_t track, std::size_t index) = 0;
    // The number of frames of `track`, waiting for its end.
    virtual Result<std::size_t> frame_count(std::size_t track) = 0;
};

// Tracks already whole, as a source.
class AacTrackFrames final : public AacFrameSource {
public:
    explicit AacTrackFrames(std::span<const AacTrack> tracks);
    std::size_t track_count() const override;
    Result<std::optional<AacFrame>> frame(std::size_t track, std::size_t index) override;
    Result<std::size_t> frame_count(std::size_t track) override;

private:
    std::span<const AacTrack> tracks_;
};

// A clip's sound tracks being encoded in segments on threads of their own, at the caller's priority.
// A frame whose blocks are all digital silence is not encoded: it is the one packet a silent frame encodes
// to. The tracks are in the order mix, game, mic, call; their frames' number and times are the same for any
// number of threads. Their bytes are too for tracks too short to be cut; a cut track's bytes also depend on
// which thread's encoder took each segment, as a thread keeps its encoder from one segment to the next. The
// snapshot's tracks (and the mix) must outlive the encoding; destroying it stops the encoding and waits for
// the threads.
class ClipSoundEncoding final : public AacFrameSource {
public:
    // For a save: the mix is summed block by block as it is encoded instead of first in one buffer, and when
    // it is one source alone (the other two silent) that source's frames serve as the mix.
    static std::unique_ptr<ClipSoundEncoding> start(const AacCodecFactory& codec,
                                                    std::span<const TrackSnapshot, k_track_count> tracks,
                                                    unsigned threads);
    // The mix given whole (from the clip start, no lead; no mix track without it) and the three sources.
    static std::unique_ptr<ClipSoundEncoding> start_audio_tracks(const AacCodecFactory& codec,
                                                                 const std::optional<Bytes>& mix,
                                                                 std::span<const TrackSnapshot, k_track_count> tracks,
                                                                 unsigned threads);
    ~ClipSoundEncoding() override;

    std::size_t track_count() const override;
    // Errors are told in track order (mix, game, mic, call, each by time), whatever order the threads met
    // them in: a frame of a failed segment, or of one skipped after a failure, fails with the first error in
    // that order up to its segment.
    Result<std::optional<AacFrame>> frame(std::size_t track, std::size_t index) override;
    Result<std::size_t> frame_count(std::size_t track) override;
    // All four tracks once everything is encoded, or the first error in track order.
    Result<std::vector<AacTrack>> tracks();

    struct State;

private:
    explicit ClipSoundEncoding(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// ClipSoundEncoding::start_audio_tracks(...)->tracks().
Result<std::vector<AacTrack>> encode_audio_tracks(const AacCodecFactory& codec, const std::optional<Bytes>& mix,
                                                  std::span<const TrackSnapshot, k_track_count> tracks,
                                                  unsigned threads);

// ClipSoundEncoding::start(...)->tracks().
Result<std::vector<AacTrack>> encode_clip_sound(const AacCodecFactory& codec,
                                                std::span<const TrackSnapshot, k_track_count> tracks, unsigned threads);

}  // namespace galvony::core
