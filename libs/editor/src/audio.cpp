#include "galvony/editor/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include "galvony/core/duration.h"
#include "galvony/editor/frame_sink.h"
#include "galvony/editor/memory_room.h"
#include "galvony/platform/one_line.h"

namespace galvony::editor {
namespace {

// Gaps up to this many frames are closed up: AAC frames do not always meet exactly.
constexpr std::uint64_t k_gap_tolerance_frames = 1024;

std::uint64_t held_frames(const PcmTrack& track) { return track.samples.size() / 2; }

}  // namespace

std::uint64_t duration_to_pcm_frame(Duration position) {
    return position <= Duration(0) ? 0 : core::time_to_position(position);
}

std::uint64_t pcm_frames(const PcmTrack& track) {
    if (track.runs.empty()) {
        return held_frames(track);
    }
    const PcmRun& last = track.runs.back();
    return saturated_sum(last.at, held_frames(track) - std::min(last.held, held_frames(track)));
}

void pcm_visit(const PcmTrack& track, std::uint64_t first, std::uint64_t frames,
               const std::function<void(std::uint64_t offset, std::span<const std::int16_t> values)>& take) {
    const std::uint64_t end = saturated_sum(first, frames);
    const std::uint64_t held = held_frames(track);
    const PcmRun whole{0, 0};
    const std::span<const PcmRun> runs = track.runs.empty() ? std::span<const PcmRun>(&whole, 1) : track.runs;
    // The run holding `first`, or the first one after it.
    auto run = std::upper_bound(runs.begin(), runs.end(), first,
                                [](std::uint64_t frame, const PcmRun& r) { return frame < r.at; });
    if (run != runs.begin()) {
        --run;
    }
    for (; run != runs.end() && run->at < end; ++run) {
        const std::uint64_t run_held_end = std::next(run) == runs.end() ? held : std::min(std::next(run)->held, held);
        const std::uint64_t length = run_held_end - std::min(run->held, run_held_end);
        const std::uint64_t from = std::max(first, run->at);
        const std::uint64_t to = std::min(end, saturated_sum(run->at, length));
        if (from < to) {
            const std::uint64_t value = 2 * (run->held + (from - run->at));
            take(from - first, std::span<const std::int16_t>(track.samples).subspan(value, 2 * (to - from)));
        }
    }
}

void pcm_add(const PcmTrack& track, std::uint64_t first, float gain, std::span<float> into) {
    pcm_visit(track, first, into.size() / 2, [&](std::uint64_t offset, std::span<const std::int16_t> values) {
        float* out = into.data() + 2 * offset;
        for (std::size_t k = 0; k < values.size(); ++k) {
            out[k] += gain * (static_cast<float>(values[k]) / 32768.0f);
        }
    });
}

namespace {

// How far a track may run, in frames: the clip's length, which is all the editor plays and an export reads, and
// a second. Sound stamped past it is never heard.
std::uint64_t track_limit(const std::filesystem::path& path, const ClipReader& reader) {
    const auto info = media_duration(path, reader);
    return info ? duration_to_pcm_frame(info->duration) + k_pcm_frames_per_second
                : std::numeric_limits<std::uint64_t>::max();
}

// Sound that comes after a long gap starts a run at its own time; the gap costs nothing.
void resume_at(PcmTrack& track, std::uint64_t at) {
    const std::uint64_t held = held_frames(track);
    if (!track.runs.empty() && track.runs.back().held == held) {
        track.runs.back().at = at;  // the last run holds nothing yet
        return;
    }
    if (track.runs.empty() && held > 0) {
        track.runs.push_back({0, 0});
    }
    track.runs.push_back({at, held});
}

// How many frames from the start of a decoded packet's sound lie behind the end of what the track holds. Sound held
// keeps its place: only the packet's part past the end is added, so nothing after it moves. A file joined from pieces
// keeps each piece's priming packet just before the piece's first one; added whole, each would push all the sound
// after it a packet later. Times written in a step coarser than a frame meet a little off: an overlap within a step is
// none.
std::uint64_t overlapped_frames(const MediaSample& sample, std::uint64_t at, std::uint64_t end) {
    const std::uint64_t slack = duration_to_pcm_frame(sample.time_step) + 1;
    return at < end && end - at > slack ? end - at : 0;
}

ErrorReport sound_too_large(const std::filesystem::path& path) {
    return ErrorReport("not enough memory for the sound of " + shown_path(path));
}

// Room for each track's whole sound, sized from the packets the demuxer indexed before any of it is decoded, and
// taken once, with what the caller holds beside it. Sound that cannot be held is refused here, at once, not after a
// decode that grows until nothing is left. The sound is held once, at its size, so a limit that leaves its size is
// room enough. A damaged file that decodes to more than its packets make still decodes: its track grows in steps,
// without copying what it holds.
Result<void> size_tracks(const std::filesystem::path& path, const ClipReader& reader,
                         std::span<const std::uint32_t> streams, std::uint64_t limit, std::vector<PcmTrack>& tracks,
                         MemoryNeed beside, MemoryRoom& room) {
    std::vector<std::uint64_t> frames_held(streams.size(), 0);
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < streams.size(); ++k) {
        if (const auto frames = media_sound_frames(reader, streams[k])) {
            frames_held[k] = std::min(*frames, limit);
            bytes = saturated_sum(bytes, frames_held[k] * 2 * sizeof(std::int16_t));
        }
    }
    beside += MemoryNeed{.filled = bytes};
    if (!room.take(beside)) {
        return sound_too_large(path);
    }
    for (std::size_t k = 0; k < streams.size(); ++k) {
        tracks[k].samples.reserve(static_cast<std::size_t>(2 * frames_held[k]));
    }
    return {};
}

Result<std::vector<PcmTrack>> decode_tracks(const std::filesystem::path& path, ClipReader& reader,
                                            const std::function<bool()>& keep_going, const MemoryNeed& beside) {
    std::vector<PcmTrack> tracks;
    if (reader.audio.empty()) {
        return tracks;
    }
    std::vector<std::uint32_t> streams;
    for (const AudioEntry& entry : reader.audio) {
        streams.push_back(entry.stream);
        tracks.push_back(PcmTrack({}, entry.kind));
    }
    if (auto selected = media_select_streams(reader, streams); !selected) {
        return std::move(selected.error());
    }
    const std::uint64_t limit = track_limit(path, reader);
    MemoryRoom room;
    if (auto sized = size_tracks(path, reader, streams, limit, tracks, beside, room); !sized) {
        return std::move(sized.error());
    }
    const auto stopped = [&] { return keep_going && !keep_going(); };
    std::vector<bool> finished(streams.size(), false);
    auto entry_of = [&](std::uint32_t stream) -> std::optional<std::size_t> {
        const auto at = std::find(streams.begin(), streams.end(), stream);
        return at == streams.end() ? std::nullopt : std::optional<std::size_t>(at - streams.begin());
    };
    while (std::find(finished.begin(), finished.end(), false) != finished.end()) {
        if (stopped()) {
            return ErrorReport("sound decoding stopped");
        }
        auto read = media_read_sample(reader, k_any_stream);
        if (!read) {
            return std::move(read.error());
        }
        if (const auto* end = std::get_if<EndOfStream>(&*read)) {
            const auto entry = entry_of(end->stream);
            if (!entry) {
                break;
            }
            finished[*entry] = true;
            continue;
        }
        const auto& sample = std::get<MediaSample>(*read);
        const auto entry = entry_of(sample.stream);
        if (!entry) {
            continue;
        }
        PcmTrack& track = tracks[*entry];
        const std::uint64_t expected = duration_to_pcm_frame(sample.time);
        if (expected >= limit) {
            continue;
        }
        if (pcm_frames(track) + k_gap_tolerance_frames < expected) {
            resume_at(track, expected);
        }
        const std::uint64_t end = pcm_frames(track);
        const std::uint64_t frames = sample.pcm().size() / 4;
        const std::uint64_t overlapped = std::min(frames, overlapped_frames(sample, expected, end));
        const auto pcm = sample.pcm().subspan(static_cast<std::size_t>(4 * overlapped));
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(frames - overlapped, limit - std::min(limit, end)));
        PcmSamples& values = track.samples;
        const std::size_t at = values.size();
        values.resize(at + 2 * count);
        for (std::size_t i = 0; i < 2 * count; ++i) {
            values[at + i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        }
    }
    return tracks;
}

}  // namespace

Result<std::vector<PcmTrack>> clip_audio_decode(const std::filesystem::path& path, ClipReader& reader,
                                                const std::function<bool()>& keep_going, const MemoryNeed& beside) {
    try {
        return decode_tracks(path, reader, keep_going, beside);
    } catch (const std::bad_alloc&) {
        // A clip whose length and sound times are both damaged can ask for more than this machine holds.
        return sound_too_large(path);
    }
}

Result<std::vector<PcmTrack>> clip_audio_decode(const std::filesystem::path& path, std::uint64_t* damaged,
                                                const std::function<bool()>& keep_going) {
    auto reader = media_open_clip(path, keep_going);
    if (!reader) {
        if (keep_going && !keep_going()) {
            return ErrorReport("sound decoding stopped");
        }
        return std::move(reader.error());
    }
    auto tracks = clip_audio_decode(path, *reader, keep_going);
    if (tracks && damaged) {
        *damaged = media_damaged_count(*reader);
    }
    return tracks;
}

std::vector<float> audio_peaks(const PcmTrack& track, std::size_t columns, std::uint64_t frames) {
    std::vector<float> peaks(columns, 0.0f);
    for (std::size_t k = 0; k < columns; ++k) {
        // Through 128 bits: frames x columns may pass 64 bits for absurd inputs.
        const auto first = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * frames / columns);
        const auto end = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k + 1) * frames / columns);
        int peak = 0;
        pcm_visit(track, first, end - first, [&peak](std::uint64_t, std::span<const std::int16_t> values) {
            for (const std::int16_t value : values) {
                peak = std::max(peak, std::abs(int{value}));
            }
        });
        peaks[k] = static_cast<float>(peak) / 32768.0f;
    }
    return peaks;
}

TrackGains::TrackGains() {
    for (auto& gain : gains_) {
        gain.store(1.0f, std::memory_order_relaxed);
    }
}

void TrackGains::set(std::size_t track, float gain) {
    if (track < gains_.size()) {
        gains_[track].store(gain, std::memory_order_relaxed);
    }
}

float TrackGains::get(std::size_t track) const {
    return track < gains_.size() ? gains_[track].load(std::memory_order_relaxed) : 0.0f;
}

bool DecodedAudio::set(std::vector<PcmTrack> tracks) {
    {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) {
            return false;
        }
        tracks_ = std::move(tracks);
        ready_.store(true, std::memory_order_release);
    }
    settled_.notify_all();
    return true;
}

void DecodedAudio::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    settled_.notify_all();
}

const std::vector<PcmTrack>* DecodedAudio::get() const {
    return ready_.load(std::memory_order_acquire) ? &tracks_ : nullptr;
}

const std::vector<PcmTrack>* DecodedAudio::wait(const std::function<bool()>& keep_going) const {
    // A cancel is a flag nobody signals: it is looked at between waits.
    constexpr auto k_step = std::chrono::milliseconds(50);
    while (true) {
        {
            std::unique_lock lock(mutex_);
            settled_.wait_for(lock, k_step, [this] { return ready_.load(std::memory_order_acquire) || abandoned_; });
            if (ready_.load(std::memory_order_acquire)) {
                return &tracks_;
            }
            if (abandoned_) {
                return nullptr;
            }
        }
        if (keep_going && !keep_going()) {
            return nullptr;
        }
    }
}

void audio_decode_thread(const std::filesystem::path& path, Duration duration, const std::shared_ptr<FrameSink>& sink,
                         const std::shared_ptr<DecodedAudio>& cell, const std::function<bool()>& keep_going) {
    auto tracks = clip_audio_decode(path, nullptr, keep_going);
    if (!tracks) {
        cell->abandon();
        if (keep_going && !keep_going()) {
            return;  // stopped: whoever wanted the sound has gone
        }
        sink->failed("cannot decode audio: " + tracks.error().text());
        return;
    }
    sink->waveforms_ready(*tracks, duration);
    cell->set(std::move(*tracks));
}

void audio_mix(std::span<float> out, const std::vector<PcmTrack>* tracks, const TrackGains& gains,
               std::uint64_t position, std::uint64_t end) {
    std::fill(out.begin(), out.end(), 0.0f);
    if (!tracks || position >= end) {
        return;
    }
    const std::uint64_t frames = std::min<std::uint64_t>(out.size() / 2, end - position);
    const std::size_t mixed = std::min(tracks->size(), k_track_gain_count);
    for (std::size_t i = 0; i < mixed; ++i) {
        const float gain = gains.get(i);
        if (gain == 0.0f) {
            continue;
        }
        pcm_add((*tracks)[i], position, gain, out.first(static_cast<std::size_t>(2 * frames)));
    }
    for (std::uint64_t k = 0; k < 2 * frames; ++k) {
        out[k] = std::clamp(out[k], -1.0f, 1.0f);
    }
}

}  // namespace galvony::editor
