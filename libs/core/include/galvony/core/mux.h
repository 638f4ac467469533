#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "galvony/core/aac.h"
#include "galvony/core/duration.h"
#include "galvony/core/replay.h"
#include "galvony/platform/error.h"

namespace galvony::core {

// The NAL units of an Annex-B stream, without start codes or trailing zeros, as slices of the input.
std::vector<std::span<const std::uint8_t>> annexb_split(std::span<const std::uint8_t> stream);

// Copies of the SPS and PPS found before the first coded slice of an access unit, when both are there.
std::optional<CodecConfig> extract_parameter_sets(std::span<const std::uint8_t> access_unit);

struct StreamParameters {
    CodecConfig codec;
    Duration tail{};  // how long the clip runs past its newest video frame
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    // Priming frames at the start of every sound track, which each track's edit list tells players to skip.
    std::uint32_t sound_delay = native_aac_delay();
    // When set, no sound track is presented past this length: an export's sound ends with its selection.
    std::optional<Duration> sound_length{};
};

// Where clip_mux puts its bytes. The file in production; tests count bytes without keeping 4 GiB.
class Mp4Sink {
public:
    virtual ~Mp4Sink() = default;
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Overwrites bytes already written (the mdat size, once the data is complete).
    virtual Result<void> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual Result<void> finish() = 0;
};

// Creates or replaces a file for clip_mux_to; writes go straight to the file (clip_mux_to buffers).
Result<std::unique_ptr<Mp4Sink>> open_mp4_file(const std::filesystem::path& path);

// Writes an MP4 as its samples come: ftyp and the mdat header at once, each track's samples in chunks of
// about a second of that track, the moov at the end. Only the sample tables and one unfinished chunk per
// track stay in memory. Each track's samples come in time order; a sample lasts until the next one of its
// track starts, the last sound frame one AAC frame. The sink must outlive the writer.
class Mp4StreamWriter {
public:
    // Writes ftyp and the mdat header; the video track is followed by `sound_tracks` sound tracks.
    static Result<Mp4StreamWriter> start(Mp4Sink& sink, std::size_t sound_tracks);
    Mp4StreamWriter(Mp4StreamWriter&&) noexcept;
    Mp4StreamWriter& operator=(Mp4StreamWriter&&) noexcept;
    ~Mp4StreamWriter();

    // An Annex-B access unit; its parameter sets and delimiters stay out of the file. With `last`, it is the
    // track's last sample and lasts that long.
    Result<void> add_video(Duration time, SharedBytes access_unit, bool keyframe,
                           std::optional<Duration> last = std::nullopt);
    // One raw AAC frame of sound track `track`, counted from 0; `last` ends the track.
    Result<void> add_sound(std::size_t track, Duration time, SharedBytes frame, bool last = false);
    // Ends the tracks still open, the video's last sample lasting `last_video`; writes what is left, sets
    // the mdat size, writes the moov and finishes the sink.
    Result<void> finish(const StreamParameters& stream, Duration last_video);

private:
    struct State;
    explicit Mp4StreamWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Sound tracks a clip keeps: trailing tracks without frames are dropped, an empty one before a full one stays.
std::size_t clip_sound_track_count(std::span<const AacTrack> tracks);

// Writes the whole clip: ftyp, mdat, moov. The audio tracks come in the order mix, game, mic, call.
Result<void> clip_mux(const std::filesystem::path& path, std::span<const VideoSample> video,
                      std::span<const AacTrack> audio, const StreamParameters& stream);
Result<void> clip_mux_to(Mp4Sink& sink, std::span<const VideoSample> video, std::span<const AacTrack> audio,
                         const StreamParameters& stream);
// The same with sound still being encoded: each frame is written as soon as it and the samples before it
// are there.
Result<void> clip_mux_to(Mp4Sink& sink, std::span<const VideoSample> video, AacFrameSource& audio,
                         const StreamParameters& stream);

using UserType = std::array<std::uint8_t, 16>;

// "GalvonyLayout" and 00 00 01.
inline constexpr UserType k_layout_user_type = {'G', 'a', 'l', 'v', 'o', 'n',  'y',  'L',
                                                'a', 'y', 'o', 'u', 't', 0x00, 0x00, 0x01};
// {"version":1,"tracks":[...]} naming the first `sound_tracks` of mix, game, mic, call.
std::string layout_payload(std::size_t sound_tracks);

// The largest payload whose box size still fits 32 bits.
inline constexpr std::uint64_t k_max_uuid_payload = 0xFFFFFFFFull - 24;
// The 24-byte header of a top-level uuid box, or "metadata too large".
Result<std::array<std::uint8_t, 24>> uuid_box_header(const UserType& user_type, std::uint64_t payload_size);
// Appends one uuid box to an existing file; the file is not created when missing. A failed append leaves
// the file as it was, its modification time included.
Result<void> mp4_append_uuid_box(const std::filesystem::path& path, const UserType& user_type,
                                 std::span<const std::uint8_t> payload);

}  // namespace galvony::core
