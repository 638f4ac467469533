#include "galvony/editor/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "galvony/core/duration.h"
#include "galvony/editor/frame_sink.h"

namespace galvony::editor {
namespace {

// Gaps up to this many values (1024 frames) are closed up: AAC frames do not always meet exactly.
constexpr std::size_t k_gap_tolerance_values = 2048;
// A second of values: room past a stated length for the decoder's last frame and the export's last AAC block,
// and the step in which long silence is laid down.
constexpr std::uint64_t k_second_values = 2 * k_pcm_frames_per_second;

}  // namespace

std::uint64_t duration_to_pcm_frame(Duration position) {
    return position <= Duration(0) ? 0 : core::time_to_position(position);
}

namespace {

// How far a track may run, in values: the clip's length, which is all the editor plays and an export reads, and
// a second. Sound stamped past it is never heard, and a damaged time could put it hours out.
std::uint64_t track_limit(const std::filesystem::path& path, const ClipReader& reader) {
    const auto info = media_duration(path, reader);
    return info ? 2 * duration_to_pcm_frame(info->duration) + k_second_values
                : std::numeric_limits<std::uint64_t>::max();
}

// Room for each track's whole sound, taken once: growing a list of minutes of sound copies all of it at each
// step, which holds up a cancel and holds the sound twice meanwhile. A file that decodes to more than it
// states still decodes, by growing.
void size_tracks(const ClipReader& reader, std::span<const std::uint32_t> streams, std::uint64_t limit,
                 std::vector<PcmTrack>& tracks) {
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const auto frames = media_sound_frames(reader, streams[k]);
        if (!frames) {
            continue;
        }
        try {
            tracks[k].samples.reserve(static_cast<std::size_t>(std::min(2 * *frames + k_second_values, limit)));
        } catch (const std::bad_alloc&) {
            // A clip of more sound than this machine holds: it fails when the sound does not fit.
        }
    }
}

Result<std::vector<PcmTrack>> decode_tracks(const std::filesystem::path& path, ClipReader& reader,
                                            std::uint64_t* damaged, const std::function<bool()>& keep_going) {
    std::vector<PcmTrack> tracks;
    if (reader.audio.empty()) {
        return tracks;
    }
    std::vector<std::uint32_t> streams;
    for (const AudioEntry& entry : reader.audio) {
        streams.push_back(entry.stream);
        tracks.push_back({{}, entry.kind});
    }
    if (auto selected = media_select_streams(reader, streams); !selected) {
        return std::move(selected.error());
    }
    const std::uint64_t limit = track_limit(path, reader);
    size_tracks(reader, streams, limit, tracks);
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
        std::vector<std::int16_t>& values = tracks[*entry].samples;
        const std::uint64_t expected = std::min(duration_to_pcm_frame(sample.time) * 2, limit);
        if (values.size() + k_gap_tolerance_values < expected) {
            // Minutes of silence take a while to lay down: a second at a time, asking in between.
            while (values.size() < expected) {
                values.resize(static_cast<std::size_t>(std::min(expected, values.size() + k_second_values)), 0);
                if (values.size() < expected && stopped()) {
                    return ErrorReport("sound decoding stopped");
                }
            }
        }
        const auto pcm = sample.pcm();
        const std::size_t at = values.size();
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(pcm.size() / 2, limit - std::min<std::uint64_t>(limit, at)));
        values.resize(at + count);
        for (std::size_t i = 0; i < count; ++i) {
            values[at + i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        }
    }
    if (damaged) {
        *damaged = media_damaged_count(reader);
    }
    return tracks;
}

}  // namespace

Result<std::vector<PcmTrack>> clip_audio_decode(const std::filesystem::path& path, std::uint64_t* damaged,
                                                const std::function<bool()>& keep_going) {
    auto reader = media_open_clip(path);
    if (!reader) {
        return std::move(reader.error());
    }
    try {
        return decode_tracks(path, *reader, damaged, keep_going);
    } catch (const std::bad_alloc&) {
        // A clip whose length and sound times are both damaged can ask for more than this machine holds.
        return ErrorReport("not enough memory for the sound of " + path.string());
    }
}

std::vector<float> audio_peaks(const PcmTrack& track, std::size_t columns, std::uint64_t frames) {
    std::vector<float> peaks(columns, 0.0f);
    const std::uint64_t length = track.samples.size() / 2;
    for (std::size_t k = 0; k < columns; ++k) {
        // Through 128 bits: frames x columns may pass 64 bits for absurd inputs.
        const auto first = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * frames / columns);
        const auto end = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k + 1) * frames / columns);
        int peak = 0;
        for (std::uint64_t f = std::min(first, length); f < std::min(end, length); ++f) {
            peak = std::max({peak, std::abs(int{track.samples[2 * f]}), std::abs(int{track.samples[2 * f + 1]})});
        }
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
    std::lock_guard lock(set_mutex_);
    if (ready_.load(std::memory_order_relaxed)) {
        return false;
    }
    tracks_ = std::move(tracks);
    ready_.store(true, std::memory_order_release);
    return true;
}

const std::vector<PcmTrack>* DecodedAudio::get() const {
    return ready_.load(std::memory_order_acquire) ? &tracks_ : nullptr;
}

void audio_decode_thread(const std::filesystem::path& path, Duration duration, const std::shared_ptr<FrameSink>& sink,
                         const std::shared_ptr<DecodedAudio>& cell, const std::function<bool()>& keep_going) {
    auto tracks = clip_audio_decode(path, nullptr, keep_going);
    if (!tracks) {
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
        const auto& samples = (*tracks)[i].samples;
        const std::uint64_t length = samples.size() / 2;
        if (gain == 0.0f || position >= length) {
            continue;
        }
        const std::uint64_t count = std::min(frames, length - position);
        const std::int16_t* source = samples.data() + 2 * position;
        for (std::uint64_t k = 0; k < 2 * count; ++k) {
            out[k] += gain * (static_cast<float>(source[k]) / 32768.0f);
        }
    }
    for (std::uint64_t k = 0; k < 2 * frames; ++k) {
        out[k] = std::clamp(out[k], -1.0f, 1.0f);
    }
}

}  // namespace galvony::editor
