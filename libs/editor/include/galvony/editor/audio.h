#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "galvony/editor/channel.h"
#include "galvony/editor/media.h"
#include "galvony/editor/memory_room.h"
#include "galvony/editor/pcm_samples.h"
#include "galvony/platform/error.h"

namespace galvony::editor {

class FrameSink;

inline constexpr std::uint32_t k_pcm_frames_per_second = 48000;

// Where a stretch of held sound lies in the clip: from clip frame `at` on, the held frames from `held` play, up to
// where the next run's held frames begin. What lies between one run's end and the next run is silence.
struct PcmRun {
    std::uint64_t at = 0;
    std::uint64_t held = 0;

    bool operator==(const PcmRun&) const = default;
};

// One decoded sound track: interleaved stereo 16-bit samples at 48 kHz. Without runs, held frame f is clip frame
// f. A long gap in the sound is held as a run, not as silence: a damaged time can put sound hours out.
struct PcmTrack {
    PcmTrack() = default;
    PcmTrack(std::span<const std::int16_t> samples_, TrackKind kind_, std::vector<PcmRun> runs_ = {})
        : samples(samples_), kind(kind_), runs(std::move(runs_)) {}
    PcmTrack(std::initializer_list<std::int16_t> samples_, TrackKind kind_, std::vector<PcmRun> runs_ = {})
        : samples(samples_), kind(kind_), runs(std::move(runs_)) {}

    PcmSamples samples;
    TrackKind kind = TrackKind::game;
    std::vector<PcmRun> runs;  // in clip order, each starting after the last one's end
};

// The clip frames the track spans: up to the end of its last held frame.
std::uint64_t pcm_frames(const PcmTrack& track);

// Hands each stretch of held sound within the `frames` clip frames from `first` to `take`, in order: its offset
// from `first` in frames and its interleaved values. The rest of the range is silence.
void pcm_visit(const PcmTrack& track, std::uint64_t first, std::uint64_t frames,
               const std::function<void(std::uint64_t offset, std::span<const std::int16_t> values)>& take);

// Adds `gain` x value / 32768 of each held value of the `into.size() / 2` clip frames from `first` to `into`.
void pcm_add(const PcmTrack& track, std::uint64_t first, float gain, std::span<float> into);

// Every kinded sound track of the clip, in the editor's track order. No tracks: an empty list. Each packet's sound
// lies at its time and lasts until the next packet's: in a clip joined from pieces, each piece's sound starts where
// the piece does, and an encoder's priming and padding are never heard in the place of sound. Damaged sound packets
// are heard as silence of their length; `damaged`, when given, counts them. A track ends at the latest
// a second past the clip's length: sound stamped later is never heard. `keep_going`, when given, is asked while
// the clip opens and before each packet; its false ends the decoding with "sound decoding stopped".
Result<std::vector<PcmTrack>> clip_audio_decode(const std::filesystem::path& path, std::uint64_t* damaged = nullptr,
                                                const std::function<bool()>& keep_going = {});

// The same on a clip already opened from `path`, which is left at the end of its sound; its sound damage is what
// media_damaged_count says afterwards. The sound is refused when it does not fit beside `beside`, what the caller
// will hold with it.
Result<std::vector<PcmTrack>> clip_audio_decode(const std::filesystem::path& path, ClipReader& reader,
                                                const std::function<bool()>& keep_going = {},
                                                const MemoryNeed& beside = {});

// One peak (0..1) per column; the columns share `frames` frames from the start of the track.
std::vector<float> audio_peaks(const PcmTrack& track, std::size_t columns, std::uint64_t frames);

// The playback gain of each of the first eight tracks, read by the output thread without a lock.
inline constexpr std::size_t k_track_gain_count = 8;
class TrackGains {
public:
    TrackGains();
    void set(std::size_t track, float gain);
    // 0 for a track without a gain slot: tracks beyond the eighth are silent.
    float get(std::size_t track) const;

private:
    std::array<std::atomic<float>, k_track_gain_count> gains_;
};

// The clip's decoded tracks, set once by the decode thread and read without waiting. Whoever holds the cell holds
// the tracks: an export reads them while the player that decoded them goes away.
class DecodedAudio {
public:
    // False (and the tracks dropped) when the cell already holds tracks.
    bool set(std::vector<PcmTrack> tracks);
    // No tracks will come: the decoding failed or stopped. Those who wait go on without them.
    void abandon();
    // None until set; the tracks never change afterwards.
    const std::vector<PcmTrack>* get() const;
    // Waits for the tracks, asking `keep_going` every few hundredths of a second: none when they will not come or
    // when it said stop.
    const std::vector<PcmTrack>* wait(const std::function<bool()>& keep_going) const;

private:
    mutable std::mutex mutex_;  // serialises setters; guards abandoned_
    mutable std::condition_variable settled_;
    std::vector<PcmTrack> tracks_;
    std::atomic<bool> ready_ = false;
    bool abandoned_ = false;
};

// The body of "galvony-audio-decode": decodes once, reports the waveforms, then fills the cell. `keep_going`,
// when given, is asked between packets: once it answers false the decoding stops and nothing is reported. A
// decoding that stops or fails abandons the cell.
void audio_decode_thread(const std::filesystem::path& path, Duration duration, const std::shared_ptr<FrameSink>& sink,
                         const std::shared_ptr<DecodedAudio>& cell, const std::function<bool()>& keep_going = {});

struct AudioPlay {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
};
struct AudioStop {};
using AudioOutMessage = std::variant<AudioPlay, AudioStop>;

// The body of "galvony-audio-out": plays ranges of the decoded tracks on the default output, mixed with
// the gains, until the channel closes.
void audio_out_thread(Channel<AudioOutMessage>& messages, const std::shared_ptr<DecodedAudio>& audio,
                      const std::shared_ptr<TrackGains>& gains);

// Mixes `frames` stereo frames from `position` into `out` (float, interleaved), silence past `end` or
// without tracks. Each value is the gain-weighted sum of the tracks, clamped to -1..1.
void audio_mix(std::span<float> out, const std::vector<PcmTrack>* tracks, const TrackGains& gains,
               std::uint64_t position, std::uint64_t end);

// The preview thread's handle on the output thread, which starts at the first play. Dropping it closes
// the channel and waits for the thread.
class AudioOut {
public:
    AudioOut(std::shared_ptr<DecodedAudio> audio, std::shared_ptr<TrackGains> gains);
    ~AudioOut();
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;

    void play(Duration start, Duration end);
    void stop();

private:
    std::shared_ptr<DecodedAudio> audio_;
    std::shared_ptr<TrackGains> gains_;
    std::shared_ptr<Channel<AudioOutMessage>> channel_;
    std::thread thread_;
};

// Nearest 48 kHz frame of a position, halves away from zero; negative gives 0.
std::uint64_t duration_to_pcm_frame(Duration position);

}  // namespace galvony::editor
