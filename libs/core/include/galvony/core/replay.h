#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "galvony/core/duration.h"
#include "galvony/platform/error.h"

namespace galvony::core {

// The three sound sources in their fixed order, which is also the order of the store's tracks and of the
// clip's "game", "mic" and "call" tracks.
enum class AudioSource : std::uint8_t { System = 0, Microphone = 1, Call = 2 };
inline constexpr std::size_t k_track_count = 3;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// One encoded access unit in Annex-B form, start codes included, exactly as the encoder produced it.
struct VideoSample {
    Duration time{};
    SharedBytes data;
    bool keyframe = false;
};

inline constexpr std::size_t k_frame_bytes = 4;  // s16le stereo, left first
inline constexpr std::uint64_t k_chunk_frames = 16384;
inline constexpr std::size_t k_chunk_bytes = k_chunk_frames * k_frame_bytes;

struct AudioChunk {
    std::array<std::uint8_t, k_chunk_bytes> bytes{};
};

// Spare chunks kept per track. Steady recording needs one or two; more would only pin memory after the
// replay length was shortened.
inline constexpr std::size_t k_spare_chunks_per_track = 4;

struct AudioTrack {
    // Slot j covers frames [(base + j) × 16384, (base + j + 1) × 16384); an empty slot is silence that was
    // never allocated. Only the last slot is written, but where sound takes the place of silence that stood for it.
    std::deque<std::shared_ptr<AudioChunk>> chunks;
    std::vector<std::shared_ptr<AudioChunk>> free;  // held only by this track, at most k_spare_chunks_per_track
    std::uint64_t base = 0;
    std::uint64_t write_pos = 0;  // frames at or after it in the last chunk are stale
    // Up to where the track holds what its source delivered: silence padded only to keep pace with the clock, while
    // the source's sound may yet come, lies beyond it.
    std::uint64_t sound_end = 0;
    // Set by the sound thread while the source's sound is known to fall behind the time: the source stands still,
    // pays back what it owes, has gone quiet or is closed. Its sound for the time past `sound_end` comes late or
    // never, so a save takes only what had come by then, and the clip is silent where the rest belongs.
    bool in_doubt = false;
    // Up to when everything its source delivered lies on the track, by the recorder clock.
    Duration placed_through = Duration::min();
};

struct ReplayStore {
    std::deque<VideoSample> video;  // oldest first; starts at a keyframe when not empty
    std::array<AudioTrack, k_track_count> tracks;
    Duration replay_length{};
    // Saves waiting for the sound of the moment they were asked for: meanwhile the sound thread lays what came no
    // later than it came, though that moves more sound more often.
    std::uint32_t saves_waiting = 0;
};

// H.264 parameter sets without start codes.
struct CodecConfig {
    Bytes sps;
    Bytes pps;
    bool operator==(const CodecConfig&) const = default;
};

struct TrackSnapshot {
    std::vector<std::shared_ptr<const AudioChunk>> chunks;  // empty pointers read as silence
    std::uint64_t clip_start = 0;                           // position of the clip window's first frame
    std::uint64_t lead = 0;                                 // silent frames before the track's first frame
    std::size_t offset = 0;                                 // byte offset of that frame in chunks[0]
    std::uint64_t length = 0;                               // bytes of the track inside the window
    std::uint64_t trail = 0;  // silent frames after the track's bytes, up to the window's end
};

// References only: it stays valid after the store trims or ends.
struct ReplaySnapshot {
    std::vector<VideoSample> video;
    std::array<TrackSnapshot, k_track_count> tracks;
};

// Every store operation expects the caller to hold the replay mutex.
void replay_push_video(ReplayStore& store, VideoSample sample);
void replay_push_audio(ReplayStore& store, AudioSource track, std::span<const std::uint8_t> pcm);
void replay_push_silence(ReplayStore& store, AudioSource track, std::uint64_t frames);
// Silence that only keeps the track's pace with the clock while its source's sound may yet come: it does not count
// as that sound (`sound_end`), which takes its place once it comes.
void replay_pad_silence(ReplayStore& store, AudioSource track, std::uint64_t frames);
// Lays PCM over the track's frames from `position` (at most its write position) on, and appends what reaches
// past them: silence that stood for a source's sound gives way to the sound once it comes. Frames the track has
// already let go of stay out.
void replay_write_audio(ReplayStore& store, AudioSource track, std::uint64_t position,
                        std::span<const std::uint8_t> pcm);
// Moves the track's frames [from, from + frames) to start at `to`, the track growing where they then reach past its
// end; where they lay and no longer do is silent. Frames the track has already let go of stay out, and read as
// silence where they were to be moved from.
void replay_move_audio(ReplayStore& store, AudioSource track, std::uint64_t from, std::uint64_t frames,
                       std::uint64_t to);
// Lays `pcm` over the track's frames from `from` in place of the `frames` that lay there: what it no longer reaches is
// silent, what it reaches past the track's end grows it. Frames the track has already let go of stay out.
void replay_relay_audio(ReplayStore& store, AudioSource track, std::uint64_t from, std::uint64_t frames,
                        std::span<const std::uint8_t> pcm);
// The track's frames from `from` into `out`; those it does not hold read as silence.
void replay_read_audio(const ReplayStore& store, AudioSource track, std::uint64_t from, std::span<std::uint8_t> out);
void replay_trim(ReplayStore& store);
void replay_trim_audio_track(ReplayStore& store, AudioSource track);
// The clip window up to the newest sample's time plus `tail`, and no further than `until`: a save that waited for
// the sound of the moment it was asked for takes no picture from after it. Every track reaches the window's end,
// silent past its own.
ReplaySnapshot replay_snapshot(const ReplayStore& store, Duration tail, std::optional<Duration> until = std::nullopt);

// An encoder that stops sending keyframes would keep the ring from ever being trimmed. Past this much more
// than the replay length without a second keyframe, the video thread gives up with the error below.
inline constexpr Duration k_keyframe_stall_limit = std::chrono::seconds(30);
Result<void> replay_check_keyframes(const ReplayStore& store);

// Bytes the store keeps alive: sample data, chunks in slots and spare chunks.
std::uint64_t replay_held_bytes(const ReplayStore& store);

// Copies out.size() bytes of the track starting at byte `at` of its window (0 is its first frame);
// silence reads as zeros. The caller keeps at + out.size() within track.length.
void track_snapshot_read(const TrackSnapshot& track, std::uint64_t at, std::span<std::uint8_t> out);

// True when `size` bytes of the track from byte `at` are all zero, read where they lie: silence the store
// keeps as no memory is known at once, and sound is known at its first sample.
bool track_snapshot_silent(const TrackSnapshot& track, std::uint64_t at, std::uint64_t size);

// True when every byte is zero; stops at the first that is not.
bool all_zero(std::span<const std::uint8_t> bytes);

// The sum of the tracks as one s16le stereo stream starting at clip_start, saturated; nothing when the
// tracks hold no frame.
std::optional<Bytes> mix_audio_tracks(std::span<const TrackSnapshot> tracks);

}  // namespace galvony::core
