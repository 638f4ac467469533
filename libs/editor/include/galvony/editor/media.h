#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "galvony/platform/error.h"

struct AVFrame;

namespace galvony::editor {

// Clip positions and lengths; never negative.
using Duration = std::chrono::nanoseconds;

// The kind of a sound track as the editor shows it. The clip's "mix" track has none and is left out.
enum class TrackKind : std::uint8_t { game = 0, mic = 1, call = 2 };

// One sound stream of an opened clip that has a kind. The order of these entries is the track order
// of the whole editor: decoded tracks, gains, track rows and exported tracks.
struct AudioEntry {
    std::uint32_t stream = 0;
    TrackKind kind = TrackKind::game;

    bool operator==(const AudioEntry&) const = default;
};

struct ClipInfo {
    std::vector<TrackKind> track_kinds;  // one per ClipReader::audio entry, same order
    Duration duration{};
    double fps = 60.0;  // the rate the video declares for its frames; 60 when the clip does not say
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate = 0;  // video bits per second
};

// Stream values of media_read_sample besides a stream index.
inline constexpr std::uint32_t k_first_video_stream = 0xFFFFFFFC;
inline constexpr std::uint32_t k_any_stream = 0xFFFFFFFE;

// Uncompressed picture layouts the reader converts video into.
enum class VideoSubtype {
    rgb32,  // 4 bytes per pixel: blue, green, red, ignored
    nv12,   // full-size luma plane, then interleaved half-size chroma; BT.709 limited range, as the encoder
            // tags its pictures, whatever matrix the clip uses
};

struct VideoOutputType {
    VideoSubtype subtype = VideoSubtype::rgb32;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Progressive, square pixels; set with media_set_video_output.
VideoOutputType media_video_output_type(VideoSubtype subtype, std::uint32_t width, std::uint32_t height);

// One decoded sample. Video: the picture in the stream's output type (the decoder's own format until one
// is set). Sound: always 16-bit interleaved stereo at 48 kHz, whatever the clip holds.
class MediaSample {
public:
    MediaSample();
    ~MediaSample();
    MediaSample(MediaSample&&) noexcept;
    MediaSample& operator=(MediaSample&&) noexcept;

    std::uint32_t stream = 0;
    Duration time{};
    // Sound: one step of the time base the clip states the sound's times in; a time lies up to half a step from
    // where its sound really starts.
    Duration time_step{};
    // Sound: how long the file says its packet lasts, zero where it does not say. A packet that decodes to more
    // (the encoder's padding at the end of a piece) holds no sound past it.
    Duration span{};
    // Sound: the codec's frames overlap the one before (AAC and the like), so the first packet of a piece decodes
    // to the encoder's priming, not to the piece's sound.
    bool lapped = false;

    const AVFrame* frame() const { return frame_.get(); }       // video samples
    std::span<const std::uint8_t> pcm() const { return pcm_; }  // sound samples
    bool is_video() const { return frame_ != nullptr; }

private:
    friend struct SampleFactory;
    struct FrameFree {
        void operator()(AVFrame* frame) const;
    };
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::vector<std::uint8_t> pcm_;
};

struct EndOfStream {
    std::uint32_t stream = 0;
};

using ReadOutcome = std::variant<MediaSample, EndOfStream>;

// An opened clip, used by the thread that opened it. Only the first video stream is selected after opening.
class ClipReader {
public:
    ClipReader();
    ~ClipReader();
    ClipReader(ClipReader&&) noexcept;
    ClipReader& operator=(ClipReader&&) noexcept;

    std::vector<AudioEntry> audio;
    std::uint32_t video_stream = 0;

    struct State;
    std::unique_ptr<State> state;
};

// Opens the clip and classifies its sound streams from the clip's own boxes. A clip none of whose pictures
// decodes is "clip has no decodable frame"; damaged data elsewhere is skipped when read. `keep_going`, when
// given, is asked on the calling thread while the clip opens, also inside the parse of its index (which grows
// with its length); its false ends the opening with "opening stopped".
Result<ClipReader> media_open_clip(const std::filesystem::path& path, const std::function<bool()>& keep_going = {});

// The most threads a video decoder runs: one per core and one more, at most 16; one alone on a single core.
std::uint32_t media_video_decoder_threads();

// The clip's information; `path` serves only the file size of the bitrate fallback.
Result<ClipInfo> media_duration(const std::filesystem::path& path, const ClipReader& reader);

// Opens, reads the information and closes again; `keep_going` as for media_open_clip.
Result<ClipInfo> clip_duration(const std::filesystem::path& path, const std::function<bool()>& keep_going = {});

// 1 / max(fps, 1) seconds.
Duration media_frame_duration(const ClipInfo& info);

// Deselects every stream, then selects these (stream indexes).
Result<void> media_select_streams(ClipReader& reader, std::span<const std::uint32_t> streams);

// The picture layout and size of the first video stream's samples from the next read on.
Result<void> media_set_video_output(ClipReader& reader, const VideoOutputType& type);

// The next sample of a selected stream (or of the first video stream, or of any selected stream).
// The end of a stream is not an error; reading on after it gives the end again.
Result<ReadOutcome> media_read_sample(ClipReader& reader, std::uint32_t stream);

// How many packets and frames the decoders skipped as damaged since the clip was opened, and the pictures
// the clip's sample table promised but the demuxer never gave, counted once the video stream has ended.
std::uint64_t media_damaged_count(const ClipReader& reader);

// How many 48 kHz frames a sound stream decodes to, for sizing its track once: what the packets the demuxer
// indexed make (the header's count when it claims fewer), at the codec's frame size, and no more than reaches the
// last one's time. For a codec whose packets vary in length, the length the file states, no more than its packets
// can make. Nothing when the demuxer indexed none of the stream's packets. A damaged file may decode to more.
std::optional<std::uint64_t> media_sound_frames(const ClipReader& reader, std::uint32_t stream);

// Moves every selected stream to the position; reading resumes at the keyframe before it.
Result<void> media_seek(ClipReader& reader, Duration position);

// A decoded RGB32 picture, valid only inside the callback that receives it.
struct FrameView {
    const std::uint8_t* data = nullptr;  // first byte of the top row
    std::size_t len = 0;                 // bytes readable from data
    std::size_t pitch = 0;               // bytes from one row to the next, > 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Calls `callback` once with the RGB32 picture of `sample`, which must hold width x height pixels.
Result<void> with_locked_frame(const MediaSample& sample, std::uint32_t width, std::uint32_t height,
                               const std::function<void(const FrameView&)>& callback);

// A tight RGB copy (red, green, blue) of an RGB32 sample of width x height pixels.
Result<std::vector<std::uint8_t>> frame_to_cpu(const MediaSample& sample, std::uint32_t width, std::uint32_t height);

// Red, green, blue of each pixel of the view, rows without padding.
std::vector<std::uint8_t> bgra_to_rgb(const FrameView& view);

}  // namespace galvony::editor
