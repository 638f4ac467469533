#include "galvony/editor/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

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

// Drops what the track holds from clip frame `at` on.
void cut_back(PcmTrack& track, std::uint64_t at) {
    while (!track.runs.empty() && track.runs.back().at >= at) {
        track.samples.resize(static_cast<std::size_t>(2 * std::min(track.runs.back().held, held_frames(track))));
        track.runs.pop_back();
    }
    const std::uint64_t end = pcm_frames(track);
    if (end > at) {
        track.samples.resize(track.samples.size() - static_cast<std::size_t>(2 * (end - at)));
    }
}

std::uint64_t sound_frames(const MediaSample& sample) { return sample.pcm().size() / 4; }

// Times written in a step coarser than a frame meet a little off: an overlap or a gap within a step is none.
std::uint64_t slack_of(const MediaSample& sample) { return duration_to_pcm_frame(sample.time_step) + 1; }

// A join further back than this is no join of pieces but a damaged time: what lies there is kept.
constexpr std::uint64_t k_join_reach = 2 * k_pcm_frames_per_second;

// Lays a track's decoded packets at their clip times. Each packet's sound lies at its time and lasts until the next
// packet's time, as each picture is shown until the next one's: where a file joined from pieces lets one piece's
// sound run on past the next piece's start, the next piece keeps its sound from its start on, as its pictures are
// shown from theirs, and the earlier one's padding is never heard in its place. A join leaves two marks that are
// not sound either: the next piece's first packet decodes to the encoder's priming, which only fills time nothing
// else holds; and where a writer had to keep times rising, it stamped the next piece's first packets just past the
// earlier piece's last one, each a tick after the last. Those lie back to back before the first of the piece that
// comes with its own time, which the packet after it continues.
class TrackLayer {
public:
    TrackLayer(PcmTrack& track, std::uint64_t limit) : track_(track), limit_(limit) {}

    void add(MediaSample sample) {
        const std::uint64_t at = duration_to_pcm_frame(sample.time);
        if (sample.span > Duration(0)) {
            stated_end_ = saturated_sum(at, duration_to_pcm_frame(sample.span));
            stated_frames_ = sound_frames(sample);
        }
        if (!pending_.empty()) {
            const MediaSample& last = pending_.back();
            const std::uint64_t last_end = saturated_sum(duration_to_pcm_frame(last.time), sound_frames(last));
            if (at + slack_of(sample) < last_end && pending_frames_ < k_join_reach) {
                // It starts inside the sound of the one before: that one's time was pushed.
                pending_frames_ += sound_frames(sample);
                pending_.push_back(std::move(sample));
                return;
            }
            settle(at <= saturated_sum(last_end, slack_of(last)) && at + slack_of(last) >= last_end);
        }
        const std::uint64_t end = pcm_frames(track_);
        const bool behind = at + slack_of(sample) < end;
        if (behind && end - at <= k_join_reach) {
            pending_frames_ = sound_frames(sample);
            pending_.push_back(std::move(sample));
            return;
        }
        lay(sample, at, behind);
    }

    // At the end of the stream: what is still in question keeps what the track holds, and the padding the last
    // packet decodes to is cut where its stated length ends (what a resampler still held comes after it). A stated
    // end further back is a damaged time, which takes nothing.
    void finish() {
        settle(false);
        const std::uint64_t end = pcm_frames(track_);
        if (stated_end_ && end > *stated_end_ && end - *stated_end_ < 2 * stated_frames_) {
            cut_back(track_, *stated_end_);
        }
    }

private:
    // Lays the packets in question. Continued by the packet after them, they are a piece: each before the last lies
    // back to back before it, the first one is its priming, and the rest take their time from what was held. Not
    // continued, their times tell nothing: they fill only what nothing holds.
    void settle(bool continued) {
        std::vector<std::uint64_t> times(pending_.size());
        for (std::size_t k = pending_.size(); k-- > 0;) {
            const std::uint64_t written = duration_to_pcm_frame(pending_[k].time);
            times[k] = !continued || k + 1 == pending_.size()
                           ? written
                           : times[k + 1] - std::min(times[k + 1], sound_frames(pending_[k]));
        }
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            lay(pending_[k], times[k], !continued || (k == 0 && pending_[k].lapped));
        }
        pending_.clear();
        pending_frames_ = 0;
    }

    // Adds the packet's sound at clip frame `at`. A weak one adds only what lies past the held end; any other takes
    // the track from its start on.
    void lay(const MediaSample& sample, std::uint64_t at, bool weak) {
        if (at >= limit_) {
            return;
        }
        const std::uint64_t frames = sound_frames(sample);
        std::uint64_t end = pcm_frames(track_);
        std::uint64_t skipped = 0;
        if (at + slack_of(sample) < end) {
            if (weak) {
                if (at + frames <= end + slack_of(sample)) {
                    return;  // nothing of it lies past the held end
                }
                skipped = end - at;
            } else {
                cut_back(track_, at);
                end = pcm_frames(track_);
            }
        } else if (end + k_gap_tolerance_frames < at) {
            resume_at(track_, at);
            end = at;
        }
        const auto pcm = sample.pcm().subspan(static_cast<std::size_t>(4 * skipped));
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(frames - skipped, limit_ - std::min(limit_, end)));
        PcmSamples& values = track_.samples;
        const std::size_t first = values.size();
        values.resize(first + 2 * count);
        for (std::size_t i = 0; i < 2 * count; ++i) {
            values[first + i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        }
    }

    PcmTrack& track_;
    std::uint64_t limit_;
    std::deque<MediaSample> pending_;
    std::uint64_t pending_frames_ = 0;
    std::optional<std::uint64_t> stated_end_;  // of the last packet whose length the file states
    std::uint64_t stated_frames_ = 0;          // what that packet decoded to
};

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
    std::deque<TrackLayer> layers;  // they stay where they are made: each holds its track
    for (PcmTrack& track : tracks) {
        layers.emplace_back(track, limit);
    }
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
            layers[*entry].finish();
            continue;
        }
        auto& sample = std::get<MediaSample>(*read);
        const auto entry = entry_of(sample.stream);
        if (!entry) {
            continue;
        }
        layers[*entry].add(std::move(sample));
    }
    for (TrackLayer& layer : layers) {
        layer.finish();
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
