/*
 * Keeps the last stretch of a recording in memory as encoded video samples plus one PCM track per
 * audio source, and cuts clips out of it. Audio positions are absolute frame counts: a track's
 * write_pos grows with what is appended, base is the absolute index of its first chunk slot, and
 * an empty slot stands for silence. The first video sample decides how far back audio is kept, so
 * pushing or trimming video also trims the tracks. A snapshot shares the audio chunks by
 * reference, and later writes to a shared chunk go to a private copy, so a clip can be read and
 * mixed while recording goes on. The functions take no lock themselves; the caller holds the one
 * that guards the store.
 */
#include "galvony/core/replay.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

namespace galvony::core {

namespace {

AudioTrack& track_of(ReplayStore& store, AudioSource source) {
    const auto index = static_cast<std::size_t>(source);
    assert(index < k_track_count);
    return store.tracks[index];
}

// Snapshots only ever drop references, and only the store (under the replay mutex) adds them, so a count
// of one stays one. use_count() reads without ordering; dropping a copy is an acquire on the same count,
// which orders a snapshot's last reads of the chunk before our writes to it.
bool held_only_here(const std::shared_ptr<AudioChunk>& chunk) {
    if (chunk.use_count() != 1) {
        return false;
    }
    std::shared_ptr<AudioChunk>(chunk).reset();
    return true;
}

// A reused chunk keeps its old sound, so the caller must zero whatever part it does not write
// itself.
std::shared_ptr<AudioChunk> take_spare(AudioTrack& track) {
    if (track.free.empty()) {
        return std::make_shared<AudioChunk>();
    }
    auto chunk = std::move(track.free.back());
    track.free.pop_back();
    return chunk;
}

// Makes a slot that holds a chunk writable: a private copy when a snapshot shares it.
AudioChunk& writable_chunk(std::shared_ptr<AudioChunk>& slot) {
    // The slot must not be empty, as the copy reads through it. The snapshot keeps the old chunk
    // and its contents; only the store's slot moves to the copy.
    if (!held_only_here(slot)) {
        slot = std::make_shared<AudioChunk>(*slot);
    }
    return *slot;
}

AudioChunk& writable_last_chunk(AudioTrack& track) { return writable_chunk(track.chunks.back()); }

// Appends the slot that write_pos has reached, when it lies just past the ring.
void reach_write_slot(AudioTrack& track) {
    // With base 3 and two slots held, a write_pos of 5 * k_chunk_frames gives 5 - 3 = 2, the slot
    // count, so one is appended. It starts empty, which reads as silence and costs no chunk.
    // Afterwards the last slot is the one write_pos lies in, which the push and pad loops rely on.
    if (track.write_pos / k_chunk_frames - track.base == track.chunks.size()) {
        track.chunks.emplace_back();
    }
}

}  // namespace

void replay_push_video(ReplayStore& store, VideoSample sample) {
    // A clip can only be decoded from a keyframe on, so samples before the first one are dropped
    // and the front of the store is a keyframe from then on.
    if (store.video.empty() && !sample.keyframe) {
        return;
    }
    store.video.push_back(std::move(sample));
    replay_trim(store);
}

// Video goes in whole keyframe groups, since the rest of a group cannot be decoded without its
// keyframe. With a length of 30 s and the newest sample at 100 s the cutoff is 70 s; given
// keyframes at 66, 69 and 72 s, the front moves to 69 s and 31 s stay held.
void replay_trim(ReplayStore& store) {
    auto& video = store.video;
    if (video.empty()) {
        return;
    }
    const Duration newest = video.back().time;
    const Duration cutoff = newest > store.replay_length ? newest - store.replay_length : Duration::zero();
    for (;;) {
        const auto next_key =
            std::find_if(video.begin() + 1, video.end(), [](const VideoSample& sample) { return sample.keyframe; });
        // The group in front may go only if the next one already reaches back to the cutoff.
        // Without a second keyframe nothing is dropped, however long the group grows;
        // replay_check_keyframes reports that case.
        if (next_key == video.end() || next_key->time > cutoff) {
            break;
        }
        video.erase(video.begin(), next_key);
    }
    replay_trim_audio_track(store, AudioSource::System);
    replay_trim_audio_track(store, AudioSource::Microphone);
    replay_trim_audio_track(store, AudioSource::Call);
}

void replay_trim_audio_track(ReplayStore& store, AudioSource source) {
    AudioTrack& track = track_of(store, source);
    std::uint64_t cut = 0;
    if (!store.video.empty()) {
        // Audio from before the first video sample can no longer be part of a clip. Without video,
        // the replay length behind the write position is kept instead.
        cut = time_to_position(store.video.front().time);
    } else {
        const std::uint64_t length = time_to_position(store.replay_length);
        cut = track.write_pos > length ? track.write_pos - length : 0;
    }
    // A chunk goes only when its last frame lies before the cut, so a cut in the middle of a chunk
    // keeps all of it. The last slot stays in any case, which keeps base in step with write_pos.
    while (track.chunks.size() >= 2 && (track.base + 1) * k_chunk_frames <= cut) {
        auto chunk = std::move(track.chunks.front());
        track.chunks.pop_front();
        ++track.base;
        // Only a chunk that no snapshot shares may become a spare, because spares are overwritten.
        // A shared one is just let go of and lives on until its last snapshot is gone.
        if (chunk && track.free.size() < k_spare_chunks_per_track && held_only_here(chunk)) {
            track.free.push_back(std::move(chunk));
        }
    }
}

void replay_push_audio(ReplayStore& store, AudioSource source, std::span<const std::uint8_t> pcm) {
    AudioTrack& track = track_of(store, source);
    // Bytes that do not make up a whole frame at the end are ignored.
    std::uint64_t remaining = pcm.size() / k_frame_bytes;
    const std::uint8_t* from = pcm.data();
    while (remaining > 0) {
        reach_write_slot(track);
        const std::uint64_t off = track.write_pos % k_chunk_frames;
        // Each round stops at the chunk border: with 10 frames left in the chunk and 25 to write,
        // 10 go here and the rest into the next slot.
        const std::uint64_t k = std::min(k_chunk_frames - off, remaining);
        auto& slot = track.chunks.back();
        if (!slot) {
            slot = take_spare(track);
            // Frames before off were silence; a reused chunk still holds old sound there.
            std::memset(slot->bytes.data(), 0, off * k_frame_bytes);
        }
        // A snapshot may have been taken while this chunk was half full, so even appending can
        // require a copy first.
        AudioChunk& chunk = writable_last_chunk(track);
        std::memcpy(chunk.bytes.data() + off * k_frame_bytes, from, k * k_frame_bytes);
        from += k * k_frame_bytes;
        remaining -= k;
        track.write_pos += k;
    }
    // Pushed sound moves sound_end along with write_pos, while replay_pad_silence moves write_pos
    // alone. The gap between the two is padding that no source delivered.
    track.sound_end = track.write_pos;
    replay_trim_audio_track(store, source);
}

// Overwrites what the track already has from `position` on and appends the rest. With write_pos at
// 1000, 300 frames at 900 replace 100 frames and append 200. The position may not lie past
// write_pos; callers pad up to it first.
void replay_write_audio(ReplayStore& store, AudioSource source, std::uint64_t position,
                        std::span<const std::uint8_t> pcm) {
    AudioTrack& track = track_of(store, source);
    assert(position <= track.write_pos);
    const std::uint64_t frames = pcm.size() / k_frame_bytes;
    const std::uint64_t first = track.base * k_chunk_frames;
    const std::uint64_t over_end = std::min(position + frames, track.write_pos);
    // What the track has already let go of stays out.
    for (std::uint64_t at = std::max(position, first); at < over_end;) {
        const std::uint64_t off = at % k_chunk_frames;
        const std::uint64_t k = std::min(k_chunk_frames - off, over_end - at);
        auto& slot = track.chunks[at / k_chunk_frames - track.base];
        if (!slot) {
            // The whole slot was silence; a reused chunk still holds old sound.
            slot = take_spare(track);
            slot->bytes.fill(0);
        }
        std::memcpy(writable_chunk(slot).bytes.data() + off * k_frame_bytes,
                    pcm.data() + (at - position) * k_frame_bytes, k * k_frame_bytes);
        at += k;
    }
    // Written over frames it holds, the track neither grows nor lets any go.
    if (position + frames > track.write_pos) {
        replay_push_audio(store, source, pcm.subspan((track.write_pos - position) * k_frame_bytes));
    }
    // Writing over padding can move the end of the sound forward, but writing in the middle must
    // not pull it back.
    track.sound_end = std::max(track.sound_end, position + frames);
}

namespace {

// The track's frames from `position` into `out`; frames it does not hold (let go of, or not yet written) read as
// silence.
void read_frames(const AudioTrack& track, std::uint64_t position, std::span<std::uint8_t> out) {
    // For a track without slots this makes the held range empty, so the lookup below does not
    // index into it.
    const std::uint64_t first = track.chunks.empty() ? track.write_pos : track.base * k_chunk_frames;
    const std::uint64_t frames = out.size() / k_frame_bytes;
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t at = position + done;
        const std::uint64_t k = std::min(k_chunk_frames - at % k_chunk_frames, frames - done);
        std::uint8_t* into = out.data() + done * k_frame_bytes;
        const std::shared_ptr<AudioChunk>* slot =
            at >= first && at < track.write_pos ? &track.chunks[at / k_chunk_frames - track.base] : nullptr;
        if (slot && *slot) {
            // The chunk can reach past write_pos, and a reused one still holds old sound there, so
            // only the written frames are copied and the rest is zeroed.
            const std::uint64_t held = std::min(k, track.write_pos - at);
            std::memcpy(into, (*slot)->bytes.data() + (at % k_chunk_frames) * k_frame_bytes, held * k_frame_bytes);
            std::memset(into + held * k_frame_bytes, 0, (k - held) * k_frame_bytes);
        } else {
            std::memset(into, 0, k * k_frame_bytes);
        }
        done += k;
    }
}

// Silence over the track's frames [from, to) that it holds; slots that hold nothing already are silent.
void clear_frames(AudioTrack& track, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t first = track.chunks.empty() ? track.write_pos : track.base * k_chunk_frames;
    for (std::uint64_t at = std::max(from, first); at < std::min(to, track.write_pos);) {
        const std::uint64_t k = std::min(k_chunk_frames - at % k_chunk_frames, std::min(to, track.write_pos) - at);
        auto& slot = track.chunks[at / k_chunk_frames - track.base];
        if (slot) {
            // Going through writable_chunk leaves the sound intact in a snapshot that shares the
            // chunk.
            std::memset(writable_chunk(slot).bytes.data() + (at % k_chunk_frames) * k_frame_bytes, 0,
                        k * k_frame_bytes);
        }
        at += k;
    }
}

}  // namespace

// Moves frames within a track, with overlap allowed, and leaves silence where they came from.
void replay_move_audio(ReplayStore& store, AudioSource source, std::uint64_t from, std::uint64_t frames,
                       std::uint64_t to) {
    AudioTrack& track = track_of(store, source);
    if (frames == 0 || from == to) {
        return;
    }
    // Where the track's sound ends moves with the frames that end it; the writes on the way say nothing of it.
    const std::uint64_t sound_end = track.sound_end == from + frames ? to + frames : track.sound_end;
    // A piece at a time, in the order that reads each frame before anything is written over it.
    constexpr std::uint64_t k_piece_frames = 4096;
    std::array<std::uint8_t, k_piece_frames * k_frame_bytes> piece{};
    const bool earlier = to < from;
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t k = std::min(k_piece_frames, frames - done);
        // Moving earlier works from the front, moving later from the back. For 10000 frames moved
        // later, the pieces start at offsets 5904, 1808 and 0, so each write lands only on frames
        // already read or outside the source.
        const std::uint64_t offset = earlier ? done : frames - done - k;
        const auto pcm = std::span(piece.data(), k * k_frame_bytes);
        read_frames(track, from + offset, pcm);
        const std::uint64_t at = to + offset;
        // When moving later, the last piece comes first and may start beyond the track's end. The
        // gap is padded because replay_write_audio does not accept a position past write_pos; the
        // following pieces then fill it.
        if (at > track.write_pos) {
            replay_pad_silence(store, source, at - track.write_pos);
        }
        // A silent piece is cleared instead of written, so empty slots stay empty and take no
        // chunk.
        if (all_zero(pcm)) {
            clear_frames(track, at, at + k);
            if (at + k > track.write_pos) {
                replay_pad_silence(store, source, at + k - track.write_pos);
            }
        } else {
            replay_write_audio(store, source, at, pcm);
        }
        done += k;
    }
    // Only the part of the source that the destination does not cover is silenced. Moving 500
    // frames from 1000 to 800 clears 1300 to 1500; moving them to 1200 clears 1000 to 1200.
    const std::uint64_t left_from = earlier ? std::max(from, to + frames) : from;
    const std::uint64_t left_to = earlier ? from + frames : std::min(from + frames, to);
    clear_frames(track, left_from, left_to);
    track.sound_end = sound_end;
}

// Puts `pcm` in place of `frames` frames at `from`, where the two lengths may differ. If the old
// frames ended the track's sound, the new ones do: 450 frames in place of 500 at 1000 move
// sound_end from 1500 to 1450 and clear the 50 left over.
void replay_relay_audio(ReplayStore& store, AudioSource source, std::uint64_t from, std::uint64_t frames,
                        std::span<const std::uint8_t> pcm) {
    AudioTrack& track = track_of(store, source);
    const std::uint64_t to_frames = pcm.size() / k_frame_bytes;
    const std::uint64_t sound_end = track.sound_end == from + frames ? from + to_frames : track.sound_end;
    if (from > track.write_pos) {
        replay_pad_silence(store, source, from - track.write_pos);
    }
    replay_write_audio(store, source, from, pcm);
    if (to_frames < frames) {
        clear_frames(track, from + to_frames, from + frames);
    }
    track.sound_end = sound_end;
}

void replay_read_audio(const ReplayStore& store, AudioSource source, std::uint64_t from, std::span<std::uint8_t> out) {
    read_frames(store.tracks[static_cast<std::size_t>(source)], from, out);
}

void replay_pad_silence(ReplayStore& store, AudioSource source, std::uint64_t frames) {
    AudioTrack& track = track_of(store, source);
    std::uint64_t remaining = frames;
    while (remaining > 0) {
        reach_write_slot(track);
        const std::uint64_t off = track.write_pos % k_chunk_frames;
        const std::uint64_t k = std::min(k_chunk_frames - off, remaining);
        // An empty slot is silent already. An allocated chunk may be a reused one with old sound
        // after write_pos, so it has to be zeroed.
        if (track.chunks.back()) {
            AudioChunk& chunk = writable_last_chunk(track);
            std::memset(chunk.bytes.data() + off * k_frame_bytes, 0, k * k_frame_bytes);
        }
        remaining -= k;
        track.write_pos += k;
    }
    replay_trim_audio_track(store, source);
}

void replay_push_silence(ReplayStore& store, AudioSource source, std::uint64_t frames) {
    replay_pad_silence(store, source, frames);
    AudioTrack& track = track_of(store, source);
    // Unlike padding, this silence counts as delivered by the source, so later sound follows after
    // it.
    track.sound_end = track.write_pos;
}

// Copies the samples and shares the audio chunks without copying PCM, which keeps the time under
// the lock short. `tail` is how long the clip runs on after its last video sample, and `until`
// caps the end.
ReplaySnapshot replay_snapshot(const ReplayStore& store, Duration tail, std::optional<Duration> until) {
    ReplaySnapshot snapshot;
    if (store.video.empty()) {
        return snapshot;
    }
    const Duration oldest = store.video.front().time;
    const Duration newest = store.video.back().time;
    // The clip ends where the user pressed, whatever any one source is doing then: a track short of it is silent
    // up to there, and no source's sound decides where the others end.
    const Duration clip_end = std::min(newest + tail, until.value_or(Duration::max()));
    std::size_t n = 0;
    while (n < store.video.size() && store.video[n].time < clip_end) {
        ++n;
    }
    // If `until` lies at or before the first sample, that sample is still taken, so a clip from a
    // store with video has a keyframe and back() below is valid.
    n = std::max<std::size_t>(n, 1);
    snapshot.video.assign(store.video.begin(), store.video.begin() + static_cast<std::ptrdiff_t>(n));

    const Duration audio_end = std::min(snapshot.video.back().time + tail, clip_end);
    const std::uint64_t start = time_to_position(oldest);
    const std::uint64_t end = time_to_position(audio_end);
    // The end can lie before the start when `until` is early; unsigned subtraction would wrap to a
    // huge span.
    const std::uint64_t span = end > start ? end - start : 0;
    // Rounds to the nearest multiple of 1024 frames, half upwards: 48000 becomes 48128, 511
    // becomes 0. All tracks get this same length.
    const std::uint64_t length = (span + 512) / 1024 * 1024;

    for (std::size_t i = 0; i < k_track_count; ++i) {
        const AudioTrack& track = store.tracks[i];
        TrackSnapshot& out = snapshot.tracks[i];
        out.clip_start = start;
        const std::uint64_t first = track.chunks.empty() ? track.write_pos : track.base * k_chunk_frames;
        const std::uint64_t from = std::max(first, start);
        const std::uint64_t to = std::min(start + length, track.write_pos);
        if (from >= to) {
            continue;
        }
        // The last index comes from to - 1, as `to` is exclusive: when it sits on a chunk border,
        // the next slot is not needed and may not exist.
        for (std::uint64_t index = from / k_chunk_frames; index <= (to - 1) / k_chunk_frames; ++index) {
            out.chunks.emplace_back(track.chunks[index - track.base]);
        }
        // lead and trail count the silent frames around the held part, while offset and length are
        // in bytes. With start 1000, length 2048, from 1500 and to 2500, lead is 500, the held
        // part 1000 frames and trail 548, which add up to 2048.
        out.lead = from - start;
        out.offset = (from % k_chunk_frames) * k_frame_bytes;
        out.length = (to - from) * k_frame_bytes;
        out.trail = start + length - to;
    }
    return snapshot;
}

// Trimming needs a second keyframe, so without one the store would grow for as long as the
// recording runs. Being over the length by more than the limit is an error only in that case.
Result<void> replay_check_keyframes(const ReplayStore& store) {
    const auto& video = store.video;
    if (video.size() < 2 || video.back().time - video.front().time <= store.replay_length + k_keyframe_stall_limit) {
        return {};
    }
    const bool second_keyframe =
        std::any_of(video.begin() + 1, video.end(), [](const VideoSample& sample) { return sample.keyframe; });
    if (second_keyframe) {
        return {};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(video.back().time - video.front().time);
    return ErrorReport("the encoder sent no keyframe for " + std::to_string(seconds.count()) + " s");
}

// Counts payload only: empty slots add nothing, spare chunks count in full, and chunks that only a
// snapshot still holds are left out.
std::uint64_t replay_held_bytes(const ReplayStore& store) {
    std::uint64_t bytes = 0;
    for (const VideoSample& sample : store.video) {
        bytes += sample.data ? sample.data->size() : 0;
    }
    for (const AudioTrack& track : store.tracks) {
        const auto allocated = std::count_if(track.chunks.begin(), track.chunks.end(),
                                             [](const std::shared_ptr<AudioChunk>& chunk) { return chunk != nullptr; });
        bytes += (static_cast<std::uint64_t>(allocated) + track.free.size()) * k_chunk_bytes;
    }
    return bytes;
}

// `at` counts bytes from the first held frame, after the lead. Nothing is checked here: at +
// out.size() must stay within track.length, or the chunk index runs past the end.
void track_snapshot_read(const TrackSnapshot& track, std::uint64_t at, std::span<std::uint8_t> out) {
    std::uint64_t position = track.offset + at;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t index = static_cast<std::size_t>(position / k_chunk_bytes);
        const std::size_t within = static_cast<std::size_t>(position % k_chunk_bytes);
        const std::size_t n = std::min(k_chunk_bytes - within, out.size() - done);
        const auto& chunk = track.chunks[index];
        if (chunk) {
            std::memcpy(out.data() + done, chunk->bytes.data() + within, n);
        } else {
            std::memset(out.data() + done, 0, n);
        }
        done += n;
        position += n;
    }
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    // A word at a time, as sound is found at its first sample and silence only at its end.
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= bytes.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        // Copying into a word avoids reading through a misaligned pointer.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word != 0) {
            return false;
        }
    }
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(),
                       [](std::uint8_t byte) { return byte == 0; });
}

bool track_snapshot_silent(const TrackSnapshot& track, std::uint64_t at, std::uint64_t size) {
    std::uint64_t position = track.offset + at;
    const std::uint64_t end = position + size;
    while (position < end) {
        const std::size_t index = static_cast<std::size_t>(position / k_chunk_bytes);
        const std::size_t within = static_cast<std::size_t>(position % k_chunk_bytes);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk_bytes - within, end - position));
        // An empty slot is silent without a look at any bytes.
        if (const auto& chunk = track.chunks[index]; chunk && !all_zero(std::span(chunk->bytes.data() + within, n))) {
            return false;
        }
        position += n;
    }
    return true;
}

std::optional<Bytes> mix_audio_tracks(std::span<const TrackSnapshot> tracks) {
    std::uint64_t extent = 0;
    for (const TrackSnapshot& track : tracks) {
        // Lead and trail count too, so a track that starts late or ends early does not shorten the
        // mix.
        extent = std::max(extent, track.lead + track.length / k_frame_bytes + track.trail);
    }
    if (extent == 0) {
        return std::nullopt;
    }
    Bytes mixed(extent * k_frame_bytes);
    // Summed one block at a time: the same saturation as one whole-clip accumulator, in a few KiB.
    constexpr std::uint64_t k_block_frames = 4096;
    // Each frame holds two 16-bit samples, and the 32-bit sums are clamped only after the last
    // track. 30000 + 10000 - 15000 thus gives 25000; clamping after every addition would give
    // 17767.
    std::array<std::int32_t, k_block_frames * 2> sum{};
    std::array<std::uint8_t, k_block_frames * k_frame_bytes> pcm{};
    for (std::uint64_t block = 0; block < extent; block += k_block_frames) {
        const std::uint64_t block_end = std::min(block + k_block_frames, extent);
        sum.fill(0);
        for (const TrackSnapshot& track : tracks) {
            const std::uint64_t track_end = track.lead + track.length / k_frame_bytes;
            const std::uint64_t from = std::max(block, track.lead);
            const std::uint64_t to = std::min(block_end, track_end);
            if (from >= to) {
                continue;
            }
            const std::size_t frames = static_cast<std::size_t>(to - from);
            // The lead is not stored in the chunks, so it is taken off before the position is
            // turned into bytes.
            track_snapshot_read(track, (from - track.lead) * k_frame_bytes,
                                std::span(pcm.data(), frames * k_frame_bytes));
            std::int32_t* into = sum.data() + (from - block) * 2;
            for (std::size_t i = 0; i < frames * 2; ++i) {
                // Samples are little-endian; the cast restores the sign, so bytes 00 80 become
                // -32768.
                into[i] += static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
            }
        }
        std::uint8_t* out = mixed.data() + block * k_frame_bytes;
        for (std::size_t i = 0; i < (block_end - block) * 2; ++i) {
            // The conversion to unsigned keeps the two's complement bits: -2 becomes FFFE and is
            // stored as FE FF.
            const auto value = static_cast<std::uint16_t>(std::clamp(sum[i], -32768, 32767));
            out[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    return mixed;
}

}  // namespace galvony::core
