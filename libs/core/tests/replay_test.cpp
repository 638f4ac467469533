#include "galvony/core/replay.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>

#include "galvony/core/recorder_shared.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;

VideoSample sample_at(Duration time, bool keyframe) {
    return {time, std::make_shared<const Bytes>(Bytes{0, 0, 1, keyframe ? std::uint8_t{0x65} : std::uint8_t{0x41}}),
            keyframe};
}

// Frames of one constant value per channel pair, so a test can tell tracks and positions apart.
Bytes pcm_frames(std::size_t frames, std::int16_t value) {
    Bytes bytes(frames * k_frame_bytes);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    return bytes;
}

std::int16_t sample_of(const Bytes& pcm, std::size_t frame, int channel = 0) {
    const std::size_t at = frame * k_frame_bytes + static_cast<std::size_t>(channel) * 2;
    return static_cast<std::int16_t>(pcm[at] | (pcm[at + 1] << 8));
}

Bytes read_track(const TrackSnapshot& track) {
    Bytes bytes(track.length);
    track_snapshot_read(track, 0, bytes);
    return bytes;
}

TEST(ReplayClock, TimeAndPositionRounding) {
    struct Case {
        Duration time;
        std::uint64_t position;
    };
    const Case cases[] = {
        {0ns, 0},
        {10416ns, 0},                                                  // 0.49998 frames
        {10417ns, 1},                                                  // 0.50002 frames, rounds up
        {1s, 48000},                                                   // exact
        {Duration(62500), 3},                                          // 3.0 frames
        {Duration(31250), 2},                                          // 1.5 frames: halves go up
        {Duration(1'000'000'000'000'000'000), 48'000'000'000'000ull},  // t × 48000 needs more than 64 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(time_to_position(c.time), c.position) << c.time.count();
    }
    EXPECT_EQ(position_to_time(1), Duration(20833));  // rounded down
    EXPECT_EQ(position_to_time(48000 + 1024), Duration(1'021'333'333));
    EXPECT_EQ(position_to_time(48'000'000'000'000ull), Duration(1'000'000'000'000'000'000));
}

TEST(ReplayVideo, FirstKeptSampleIsAKeyframe) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    replay_push_video(store, sample_at(0ms, false));
    replay_push_video(store, sample_at(10ms, false));
    EXPECT_TRUE(store.video.empty());
    replay_push_video(store, sample_at(20ms, true));
    replay_push_video(store, sample_at(30ms, false));
    ASSERT_EQ(store.video.size(), 2u);
    EXPECT_EQ(store.video.front().time, 20ms);
    EXPECT_TRUE(store.video.front().keyframe);
}

TEST(ReplayVideo, TrimsAtKeyframesOnly) {
    struct Case {
        const char* name;
        Duration replay_length;
        Duration keyframe_every;  // zero: only the first sample is a keyframe
        Duration newest;
        Duration expected_front;
    };
    const Case cases[] = {
        {"younger than the length keeps all", 10s, 2s, 9s, 0s},
        {"starts at the last keyframe at or before newest - length", 10s, 2s, 15s, 4s},
        {"a keyframe exactly at the cutoff is kept as the front", 10s, 2s, 16s, 6s},
        {"no second keyframe is never trimmed", 10s, 0s, 60s, 0s},
        {"a keyframe interval longer than the length", 1s, 5s, 7s, 5s},
    };
    for (const Case& c : cases) {
        ReplayStore store{.video = {}, .tracks = {}, .replay_length = c.replay_length};
        for (Duration t = 0s; t <= c.newest; t += 500ms) {
            const bool key = t == 0s || (c.keyframe_every > 0s && t % c.keyframe_every == 0s);
            replay_push_video(store, sample_at(t, key));
        }
        ASSERT_FALSE(store.video.empty()) << c.name;
        EXPECT_EQ(store.video.front().time, c.expected_front) << c.name;
        EXPECT_TRUE(store.video.front().keyframe) << c.name;
        EXPECT_EQ(store.video.back().time, c.newest) << c.name;
    }
}

TEST(ReplayVideo, KeyframeGuardReportsAStalledEncoder) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    replay_push_video(store, sample_at(0s, true));
    for (Duration t = 1s; t <= 10s + k_keyframe_stall_limit; t += 1s) {
        replay_push_video(store, sample_at(t, false));
    }
    EXPECT_TRUE(replay_check_keyframes(store).has_value()) << "exactly at the limit is still fine";
    replay_push_video(store, sample_at(11s + k_keyframe_stall_limit, false));
    const auto check = replay_check_keyframes(store);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().text(), "the encoder sent no keyframe for 41 s");

    // The same span with a keyframe after the front is trimmed, and never trips the guard.
    ReplayStore healthy{.video = {}, .tracks = {}, .replay_length = 10s};
    for (Duration t = 0s; t <= 100s; t += 1s) {
        replay_push_video(healthy, sample_at(t, t % 4s == 0s));
        ASSERT_TRUE(replay_check_keyframes(healthy).has_value());
    }
}

TEST(ReplayAudio, PartialFramesAreIgnored) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    const Bytes three = {1, 2, 3};
    replay_push_audio(store, AudioSource::Microphone, three);
    EXPECT_EQ(store.tracks[1].write_pos, 0u);
    EXPECT_TRUE(store.tracks[1].chunks.empty());
    const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
    replay_push_audio(store, AudioSource::Microphone, seven);
    EXPECT_EQ(store.tracks[1].write_pos, 1u);
}

TEST(ReplayAudio, SilenceAllocatesNothing) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    replay_push_silence(store, AudioSource::Call, 3 * k_chunk_frames + 5);
    const AudioTrack& track = store.tracks[2];
    EXPECT_EQ(track.write_pos, 3 * k_chunk_frames + 5);
    EXPECT_EQ(track.chunks.size(), 4u);
    for (const auto& slot : track.chunks) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(replay_held_bytes(store), 0u);
}

TEST(ReplayAudio, SoundAfterSilenceStartsWithZerosEvenInAReusedChunk) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 1s};
    AudioTrack& track = store.tracks[0];
    // Fill and trim chunks of loud sound so that spare chunks full of old sound pile up.
    for (int i = 0; i < 8; ++i) {
        replay_push_audio(store, AudioSource::System, pcm_frames(k_chunk_frames, 12345));
    }
    // Silence up to frame 1000 of a fresh slot, then sound.
    const std::uint64_t slot_start = (track.write_pos / k_chunk_frames + 1) * k_chunk_frames;
    replay_push_silence(store, AudioSource::System, slot_start + 1000 - track.write_pos);
    ASSERT_FALSE(track.free.empty());
    const AudioChunk* spare = track.free.back().get();
    replay_push_audio(store, AudioSource::System, pcm_frames(10, -7));
    ASSERT_EQ(track.chunks.back().get(), spare) << "the spare chunk was reused";
    const auto& bytes = track.chunks.back()->bytes;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 1000 * k_frame_bytes, [](auto b) { return b == 0; }));
    EXPECT_EQ(static_cast<std::int16_t>(bytes[1000 * 4] | (bytes[1000 * 4 + 1] << 8)), -7);
}

TEST(ReplayAudio, TrimKeepsOneSlotAndDropsAChunkEndingAtTheCut) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 1s};
    // Video starting exactly at the end of chunk 2 cuts chunks 0 to 2.
    const Duration cut_time = position_to_time(3 * k_chunk_frames);
    ASSERT_EQ(time_to_position(cut_time), 3 * k_chunk_frames);
    replay_push_video(store, sample_at(cut_time, true));
    replay_push_audio(store, AudioSource::System, pcm_frames(4 * k_chunk_frames + 1, 1));
    EXPECT_EQ(store.tracks[0].base, 3u);
    EXPECT_EQ(store.tracks[0].chunks.size(), 2u);

    // A track whose whole content lies before the cut keeps its last slot.
    ReplayStore late{.video = {}, .tracks = {}, .replay_length = 1s};
    replay_push_audio(late, AudioSource::Call, pcm_frames(k_chunk_frames / 2, 1));
    replay_push_video(late, sample_at(100s, true));
    EXPECT_EQ(late.tracks[2].chunks.size(), 1u);
    EXPECT_EQ(late.tracks[2].base, 0u);
}

TEST(ReplayAudio, ShorteningTheLengthGivesMemoryBack) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 60s};
    replay_push_audio(store, AudioSource::System, pcm_frames(60 * 48000, 99));
    const std::uint64_t long_bytes = replay_held_bytes(store);
    EXPECT_GE(long_bytes, 60u * 48000 * k_frame_bytes);
    store.replay_length = 5s;
    replay_trim_audio_track(store, AudioSource::System);
    EXPECT_LE(store.tracks[0].free.size(), k_spare_chunks_per_track);
    EXPECT_LE(replay_held_bytes(store), (6 * 48000 / k_chunk_frames + 2 + k_spare_chunks_per_track) * k_chunk_bytes);
}

// Sound that comes for a time the track already holds as silence takes its place, wherever that silence lies:
// in a slot that holds no memory, in a chunk a snapshot shares (which keeps what it saw), across the track's end,
// and not before what the track has let go of.
TEST(ReplayAudio, SoundLaidOverSilenceTakesItsPlace) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    replay_push_video(store, sample_at(position_to_time(k_chunk_frames), true));
    AudioTrack& track = store.tracks[1];
    // Trimmed before the video's start: slot 0 goes.
    replay_push_audio(store, AudioSource::Microphone, pcm_frames(k_chunk_frames + 100, 7));
    replay_push_silence(store, AudioSource::Microphone, 3 * k_chunk_frames);
    ASSERT_EQ(track.base, 1u);
    const std::uint64_t end = track.write_pos;  // 4 chunks and 100 frames
    replay_push_video(store, sample_at(position_to_time(end), false));
    const ReplaySnapshot snapshot = replay_snapshot(store, 0s);
    const Bytes seen = read_track(snapshot.tracks[1]);

    // From before the trimmed part's end across the track's end: 2 chunks and 200 frames after the trim.
    const std::uint64_t from = k_chunk_frames - 50;
    replay_write_audio(store, AudioSource::Microphone, from, pcm_frames(end + 100 - from, -3));
    EXPECT_EQ(track.base, 1u);
    EXPECT_EQ(track.write_pos, end + 100);
    EXPECT_EQ(read_track(snapshot.tracks[1]), seen) << "the snapshot keeps what it saw";
    auto frame = [&](std::uint64_t position) {
        const auto& chunk = track.chunks[position / k_chunk_frames - track.base];
        return chunk ? static_cast<std::int16_t>(chunk->bytes[position % k_chunk_frames * 4] |
                                                 (chunk->bytes[position % k_chunk_frames * 4 + 1] << 8))
                     : std::int16_t{0};
    };
    for (const std::uint64_t position :
         {k_chunk_frames, k_chunk_frames + 99, k_chunk_frames + 100, 2 * k_chunk_frames + 5, end - 1, end, end + 99}) {
        EXPECT_EQ(frame(position), -3) << position;
    }
    // Over part of a silent slot: the rest of it stays silent, though the chunk is a reused one.
    replay_push_silence(store, AudioSource::Microphone, k_chunk_frames);
    auto old_sound = std::make_shared<AudioChunk>();
    old_sound->bytes.fill(0x55);
    const AudioChunk* spare = old_sound.get();
    track.free.push_back(std::move(old_sound));
    const std::uint64_t quiet = track.write_pos - 100;
    replay_write_audio(store, AudioSource::Microphone, quiet - 10, pcm_frames(10, 9));
    EXPECT_EQ(frame(quiet - 11), 0);
    EXPECT_EQ(frame(quiet - 10), 9);
    EXPECT_EQ(frame(quiet - 1), 9);
    EXPECT_EQ(frame(quiet), 0);
    EXPECT_EQ(track.chunks[(quiet - 10) / k_chunk_frames - track.base].get(), spare);
    EXPECT_EQ(track.write_pos, quiet + 100);
}

// Frames numbered from `first` on, both channels, so that a test can tell which frame lies where.
Bytes numbered_frames(std::size_t frames, std::int16_t first) {
    Bytes bytes(frames * k_frame_bytes);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        const auto value = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i / 2 % 20000));
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    return bytes;
}

std::int16_t frame_of(const AudioTrack& track, std::uint64_t position) {
    const auto& chunk = track.chunks[position / k_chunk_frames - track.base];
    return chunk ? static_cast<std::int16_t>(chunk->bytes[position % k_chunk_frames * 4] |
                                             (chunk->bytes[position % k_chunk_frames * 4 + 1] << 8))
                 : std::int16_t{0};
}

// A stretch of sound found to lie elsewhere moves there whole, earlier or later, across chunks and past the track's
// end, and silence takes its place where it no longer lies; frames the track has let go of stay out, and a snapshot
// keeps what it saw. Where the track's sound ends moves with the stretch that ends it.
TEST(ReplayAudio, SoundMovesWholeAndSilenceTakesItsPlace) {
    struct Case {
        const char* name;
        std::uint64_t from;  // where the stretch lies, after 7s up to there
        std::uint64_t to;
        std::uint64_t padded;  // silence that only kept the track's pace, after the stretch
    };
    constexpr std::uint64_t k_frames = 20000;
    const Case cases[] = {
        {"earlier, over padding and across a chunk", k_chunk_frames + 100, k_chunk_frames - 5000, 3000},
        {"earlier, over where it lay", 2 * k_chunk_frames, 2 * k_chunk_frames - 700, 0},
        {"later, past the track's end", 3000, 3000 + 30000, 0},
        {"later, within what the track holds", 3000, 3000 + 300, 5000},
        {"earlier, partly to before what the track still holds", 2 * k_chunk_frames + 500, 500, 0},
    };
    for (const Case& c : cases) {
        ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
        AudioTrack& track = store.tracks[1];
        replay_push_video(store, sample_at(position_to_time(k_chunk_frames), true));
        replay_push_audio(store, AudioSource::Microphone, pcm_frames(c.from, 7));
        replay_push_audio(store, AudioSource::Microphone, numbered_frames(k_frames, 100));
        replay_pad_silence(store, AudioSource::Microphone, c.padded);
        EXPECT_EQ(track.sound_end, c.from + k_frames) << c.name;
        const std::uint64_t first = track.base * k_chunk_frames;
        replay_push_video(store, sample_at(position_to_time(c.from + k_frames), false));
        const ReplaySnapshot snapshot = replay_snapshot(store, 0s);
        const Bytes seen = read_track(snapshot.tracks[1]);

        replay_move_audio(store, AudioSource::Microphone, c.from, k_frames, c.to);
        EXPECT_EQ(read_track(snapshot.tracks[1]), seen) << c.name << ": the snapshot keeps what it saw";
        EXPECT_EQ(track.write_pos, std::max(c.from + k_frames + c.padded, c.to + k_frames)) << c.name;
        EXPECT_EQ(track.sound_end, c.to + k_frames) << c.name;
        std::string wrong;
        for (std::uint64_t p = std::max(first, std::min(c.from, c.to) - 10); p < track.write_pos; ++p) {
            std::int16_t expected = p < c.from ? 7 : 0;
            if (p >= c.to && p < c.to + k_frames) {
                const std::uint64_t was = c.from + (p - c.to);
                expected = was < first ? 0 : static_cast<std::int16_t>(100 + (p - c.to) % 20000);
            }
            if (frame_of(track, p) != expected && wrong.size() < 200) {
                wrong += " " + std::to_string(p) + ": " + std::to_string(frame_of(track, p)) + " for " +
                         std::to_string(expected) + ";";
            }
        }
        EXPECT_EQ(wrong, "") << c.name;
    }
}

// A stretch of sound laid again at another length keeps its start: a shorter one leaves silence where it no longer
// lies, a longer one grows the track; where the track's sound ends moves with it.
TEST(ReplayAudio, SoundLaidAgainKeepsItsStartAndTakesItsNewLength) {
    for (const std::uint64_t to_frames : {std::uint64_t{19000}, std::uint64_t{21000}}) {
        ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
        const AudioTrack& track = store.tracks[1];
        replay_push_audio(store, AudioSource::Microphone, pcm_frames(3000, 7));
        replay_push_audio(store, AudioSource::Microphone, pcm_frames(20000, 9));
        Bytes read(20000 * k_frame_bytes);
        replay_read_audio(store, AudioSource::Microphone, 3000, read);
        EXPECT_EQ(read, pcm_frames(20000, 9));
        replay_relay_audio(store, AudioSource::Microphone, 3000, 20000, pcm_frames(to_frames, 8));
        EXPECT_EQ(track.write_pos, std::max<std::uint64_t>(23000, 3000 + to_frames)) << to_frames;
        EXPECT_EQ(track.sound_end, 3000 + to_frames) << to_frames;
        std::string wrong;
        for (std::uint64_t p = 0; p < track.write_pos; ++p) {
            const std::int16_t expected = p < 3000 ? 7 : p < 3000 + to_frames ? 8 : 0;
            if (frame_of(track, p) != expected && wrong.size() < 200) {
                wrong += " " + std::to_string(p) + ": " + std::to_string(frame_of(track, p)) + ";";
            }
        }
        EXPECT_EQ(wrong, "") << to_frames;
    }
}

// Silence padded only to keep a track's pace with the clock is no sound: where the track's sound ends stays where
// it did, until sound takes the padding's place or silence of the source's own follows it.
TEST(ReplayAudio, PaddingIsNoSound) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    const AudioTrack& track = store.tracks[0];
    replay_push_audio(store, AudioSource::System, pcm_frames(1000, 7));
    replay_pad_silence(store, AudioSource::System, 4800);
    EXPECT_EQ(track.write_pos, 5800u);
    EXPECT_EQ(track.sound_end, 1000u);
    replay_write_audio(store, AudioSource::System, 1000, pcm_frames(2000, 8));
    EXPECT_EQ(track.write_pos, 5800u);
    EXPECT_EQ(track.sound_end, 3000u);
    replay_push_silence(store, AudioSource::System, 100);
    EXPECT_EQ(track.sound_end, 5900u);
}

TEST(ReplaySnapshot, WritingASharedChunkLeavesTheSnapshotUnchanged) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    replay_push_video(store, sample_at(0s, true));
    replay_push_audio(store, AudioSource::Microphone, pcm_frames(48000, 500));
    replay_push_video(store, sample_at(1s, false));
    const ReplaySnapshot snapshot = replay_snapshot(store, 20ms);
    const Bytes before = read_track(snapshot.tracks[1]);
    const auto* shared_chunk = snapshot.tracks[1].chunks.back().get();

    replay_push_audio(store, AudioSource::Microphone, pcm_frames(100, -500));
    replay_push_silence(store, AudioSource::Microphone, 100);
    EXPECT_EQ(read_track(snapshot.tracks[1]), before);
    EXPECT_NE(store.tracks[1].chunks.back().get(), shared_chunk) << "the store wrote into a private copy";
}

TEST(ReplaySnapshot, ReadingWithoutTheLockWhileRecordingGoesOn) {
    RecorderShared shared(2s);
    {
        auto store = shared.replay.lock();
        replay_push_video(*store, sample_at(0s, true));
        replay_push_audio(*store, AudioSource::System, pcm_frames(48000, 100));
        replay_push_video(*store, sample_at(1s, false));
    }
    std::atomic<bool> done{false};
    std::thread sound([&] {
        for (int packet = 0; !done.load(); ++packet) {
            auto store = shared.replay.lock();
            replay_push_audio(*store, AudioSource::System, pcm_frames(480, static_cast<std::int16_t>(packet)));
            replay_push_video(*store, sample_at(1s + 10ms * packet, packet % 200 == 0));
        }
    });
    for (int save = 0; save < 50; ++save) {
        ReplaySnapshot snapshot;
        {
            auto store = shared.replay.lock();
            snapshot = replay_snapshot(*store, 10ms);
        }
        // Read twice with the store writing in between: a snapshot never changes.
        const auto first = mix_audio_tracks(snapshot.tracks);
        std::this_thread::yield();
        EXPECT_EQ(mix_audio_tracks(snapshot.tracks), first);
    }
    done.store(true);
    sound.join();
}

TEST(ReplaySnapshot, EmptyStore) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 10s};
    replay_push_audio(store, AudioSource::System, pcm_frames(1000, 1));
    const ReplaySnapshot snapshot = replay_snapshot(store, 1s);
    EXPECT_TRUE(snapshot.video.empty());
    for (const TrackSnapshot& track : snapshot.tracks) {
        EXPECT_TRUE(track.chunks.empty());
        EXPECT_EQ(track.clip_start + track.lead + track.offset + track.length, 0u);
    }
    EXPECT_FALSE(mix_audio_tracks(snapshot.tracks).has_value());
}

TEST(ReplaySnapshot, WindowLengthIsWholeBlocksRoundedHalfUp) {
    struct Case {
        std::uint64_t span_frames;
        std::uint64_t length_frames;
    };
    const Case cases[] = {{48000, 48128}, {511, 0}, {512, 1024}, {1535, 1024}, {1536, 2048}};
    for (const Case& c : cases) {
        ReplayStore store{.video = {}, .tracks = {}, .replay_length = 100s};
        replay_push_video(store, sample_at(1s, true));
        replay_push_audio(store, AudioSource::System, pcm_frames(48000 * 3, 1));
        // One sample; the tail alone sets the span.
        const ReplaySnapshot snapshot = replay_snapshot(store, position_to_time(48000 + c.span_frames) - 1s);
        EXPECT_EQ(snapshot.tracks[0].length, c.length_frames * k_frame_bytes) << c.span_frames;
        EXPECT_EQ(snapshot.tracks[0].clip_start, 48000u);
    }
}

TEST(ReplaySnapshot, TracksLineUpAtTheClipStart) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 100s};
    replay_push_video(store, sample_at(1s, true));
    replay_push_video(store, sample_at(2s, false));
    // Game sound from 0 (before the clip), mic from 1.5 s, nothing from the call.
    replay_push_audio(store, AudioSource::System, pcm_frames(48000 * 3, 7));
    replay_push_silence(store, AudioSource::Microphone, 72000);
    replay_push_audio(store, AudioSource::Microphone, pcm_frames(72000, 9));
    const ReplaySnapshot snapshot = replay_snapshot(store, 500ms);
    ASSERT_EQ(snapshot.video.size(), 2u);
    const std::uint64_t length = (72000 + 512) / 1024 * 1024;  // 1 s to 2.5 s

    const TrackSnapshot& game = snapshot.tracks[0];
    EXPECT_EQ(game.clip_start, 48000u);
    EXPECT_EQ(game.lead, 0u);
    EXPECT_EQ(game.offset, (48000 % k_chunk_frames) * k_frame_bytes);
    EXPECT_EQ(game.length, length * k_frame_bytes);
    EXPECT_EQ(game.chunks.size(), (48000 + length - 1) / k_chunk_frames - 48000 / k_chunk_frames + 1);

    const TrackSnapshot& mic = snapshot.tracks[1];
    EXPECT_EQ(mic.lead, 0u) << "the mic's silence is part of the track, not lead";
    const Bytes mic_pcm = read_track(mic);
    EXPECT_EQ(sample_of(mic_pcm, 72000 - 48000 - 1), 0);
    EXPECT_EQ(sample_of(mic_pcm, 72000 - 48000), 9);

    const TrackSnapshot& call = snapshot.tracks[2];
    EXPECT_TRUE(call.chunks.empty());
    EXPECT_EQ(call.clip_start, 48000u);
    EXPECT_EQ(call.length, 0u);
}

TEST(ReplaySnapshot, ALateStartingTrackGetsLead) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 100s};
    // A source whose first slot starts at frame 32768, as one that was opened late.
    store.tracks[2].base = 2;
    store.tracks[2].write_pos = 2 * k_chunk_frames;
    replay_push_audio(store, AudioSource::Call, pcm_frames(48000, 3));
    for (Duration t = 0ms; t <= 2s; t += 100ms) {
        replay_push_video(store, sample_at(t, t == 0ms));
    }
    // The call ends at frame 80768 (1.68 s), silent from there to the clip's end at 2.01 s (94.2 blocks).
    const ReplaySnapshot snapshot = replay_snapshot(store, 10ms);
    EXPECT_EQ(snapshot.video.size(), 21u);
    const TrackSnapshot& call = snapshot.tracks[2];
    EXPECT_EQ(call.clip_start, 0u);
    EXPECT_EQ(call.lead, 2 * k_chunk_frames);
    EXPECT_EQ(call.offset, 0u);
    EXPECT_EQ(call.length, (80768 - 2 * k_chunk_frames) * k_frame_bytes);
    EXPECT_EQ(call.trail, 94u * 1024 - 80768);
    EXPECT_EQ(call.chunks.size(), 3u);
}

// No track shortens the clip, whether its source runs, stands still, is quiet or closed: the clip ends where the
// user pressed, or where a save that waited for the sound asks, and a track that ends sooner is silent up to there.
TEST(ReplaySnapshot, NoTrackShortensTheClip) {
    struct Case {
        Duration track_end;
        bool in_doubt;
        std::optional<Duration> until;
        std::size_t samples;
    };
    // Video every 100 ms from 0 to 3 s; the tail is 100 ms.
    const Case cases[] = {{2500ms, false, std::nullopt, 31}, {1500ms, false, std::nullopt, 31},
                          {3500ms, false, std::nullopt, 31}, {2500ms, true, std::nullopt, 31},
                          {2500ms, false, 2650ms, 27},       {3500ms, false, 3050ms, 31}};
    for (const Case& c : cases) {
        ReplayStore store{.video = {}, .tracks = {}, .replay_length = 100s};
        for (Duration t = 0ms; t <= 3s; t += 100ms) {
            replay_push_video(store, sample_at(t, t == 0ms));
        }
        replay_push_audio(store, AudioSource::System, pcm_frames(time_to_position(c.track_end), 1));
        store.tracks[0].in_doubt = c.in_doubt;
        const ReplaySnapshot snapshot = replay_snapshot(store, 100ms, c.until);
        const std::string name = std::to_string(c.track_end.count()) + (c.in_doubt ? " in doubt" : "") +
                                 (c.until ? " until " + std::to_string(c.until->count()) : "");
        EXPECT_EQ(snapshot.video.size(), c.samples) << name;
        // The sound window reaches the clip's end.
        const Duration end = std::min(snapshot.video.back().time + 100ms, c.until.value_or(Duration::max()));
        const TrackSnapshot& game = snapshot.tracks[0];
        EXPECT_EQ(game.lead + game.length / k_frame_bytes + game.trail, (time_to_position(end) + 512) / 1024 * 1024)
            << name;
    }
}

// Every track that holds frames in the clip reaches its end: one that ends sooner is silent up to there, in the
// mix as in its own track.
TEST(ReplaySnapshot, EveryTrackReachesTheClipsEnd) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 100s};
    for (Duration t = 0ms; t <= 2s; t += 100ms) {
        replay_push_video(store, sample_at(t, t == 0ms));
    }
    replay_push_audio(store, AudioSource::System, pcm_frames(48000 * 3, 7));
    replay_push_audio(store, AudioSource::Microphone, pcm_frames(48000, 9));  // up to 1 s, then in doubt
    store.tracks[1].in_doubt = true;
    const ReplaySnapshot snapshot = replay_snapshot(store, 100ms);
    const std::uint64_t window = (2100 * 48 + 512) / 1024 * 1024;
    const TrackSnapshot& game = snapshot.tracks[0];
    const TrackSnapshot& mic = snapshot.tracks[1];
    EXPECT_EQ(game.lead + game.length / k_frame_bytes + game.trail, window);
    EXPECT_EQ(game.trail, 0u);
    EXPECT_EQ(mic.length, 48000 * k_frame_bytes);
    EXPECT_EQ(mic.trail, window - 48000);
    EXPECT_TRUE(snapshot.tracks[2].chunks.empty());
    EXPECT_EQ(snapshot.tracks[2].trail, 0u) << "a track that holds nothing stays empty";
    const auto mixed = mix_audio_tracks(snapshot.tracks);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), window * k_frame_bytes);
    EXPECT_EQ(sample_of(*mixed, 47999), 16);
    EXPECT_EQ(sample_of(*mixed, 48000), 7);
    EXPECT_EQ(sample_of(*mixed, window - 1), 7);
}

// A snapshot track over one chunk whose first frames hold the given runs of values.
TrackSnapshot track_of_runs(std::uint64_t lead, std::initializer_list<std::pair<std::size_t, std::int16_t>> runs) {
    auto chunk = std::make_shared<AudioChunk>();
    std::size_t frame = 0;
    for (const auto& [count, value] : runs) {
        const Bytes pcm = pcm_frames(count, value);
        std::copy(pcm.begin(), pcm.end(), chunk->bytes.begin() + static_cast<std::ptrdiff_t>(frame * k_frame_bytes));
        frame += count;
    }
    TrackSnapshot track;
    track.chunks = {chunk};
    track.lead = lead;
    track.length = frame * k_frame_bytes;
    return track;
}

TEST(ReplaySnapshot, SilenceIsToldWhereItLiesAsTheReadOutWouldTellIt) {
    ReplayStore store{.video = {}, .tracks = {}, .replay_length = 100s};
    replay_push_video(store, sample_at(100ms, true));  // the clip starts inside a chunk
    // Silence kept as no memory, zeros kept as memory, one lone quiet sample at a chunk's last frame, more
    // silence, then sound.
    replay_push_silence(store, AudioSource::System, k_chunk_frames + 100);
    replay_push_audio(store, AudioSource::System, pcm_frames(k_chunk_frames - 101, 0));
    replay_push_audio(store, AudioSource::System, pcm_frames(1, 1));
    replay_push_silence(store, AudioSource::System, 2 * k_chunk_frames);
    replay_push_audio(store, AudioSource::System, pcm_frames(k_chunk_frames, -3));
    const ReplaySnapshot snapshot = replay_snapshot(store, 2s);
    const TrackSnapshot& track = snapshot.tracks[0];
    const Bytes pcm = read_track(track);
    const std::uint64_t lone = (2 * k_chunk_frames - 1 - 4800) * k_frame_bytes;
    ASSERT_GT(track.length, lone + 4 * k_chunk_bytes / 2);
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, k_chunk_bytes},
        {0, lone},
        {0, lone + 1},
        {lone, 1},
        {lone + 3, 1},
        {lone - 7, 9},
        {lone + 4, k_chunk_bytes},
        {lone + 4, 3 * k_chunk_bytes},
        {lone + 4, track.length - lone - 4},
        {1, 3},
        {track.length - 1, 1},
    };
    for (const auto& [at, size] : ranges) {
        const bool zero = all_zero(std::span(pcm).subspan(at, size));
        EXPECT_EQ(track_snapshot_silent(track, at, size), zero) << at << "+" << size;
    }
    EXPECT_TRUE(track_snapshot_silent(track, 0, lone));
    EXPECT_FALSE(track_snapshot_silent(track, 0, lone + 1));
}

TEST(ReplayMix, SumsWithLeadAndSaturates) {
    TrackSnapshot silent;  // an empty slot reads as zeros
    silent.chunks = {nullptr};
    silent.length = 50 * k_frame_bytes;
    const std::array<TrackSnapshot, 4> tracks = {
        track_of_runs(100, {{1000, 30000}}),
        track_of_runs(0, {{600, 30000}}),
        track_of_runs(0, {{300, -30000}, {300, -10000}}),
        silent,
    };
    const auto mixed = mix_audio_tracks(tracks);
    ASSERT_TRUE(mixed.has_value());
    ASSERT_EQ(mixed->size(), 1100 * k_frame_bytes);
    const std::pair<std::size_t, std::int16_t> expected[] = {
        {0, 0},         // 30000 - 30000, the first track still silent
        {99, 0},        // the last frame of its lead
        {150, 30000},   // 30000 + 30000 - 30000
        {350, 32767},   // 30000 + 30000 - 10000 saturates
        {700, 30000},   // the first track alone
        {1099, 30000},  // its last frame
    };
    for (const auto& [frame, value] : expected) {
        EXPECT_EQ(sample_of(*mixed, frame, 0), value) << frame;
        EXPECT_EQ(sample_of(*mixed, frame, 1), value) << frame;
    }

    const std::array<TrackSnapshot, 2> low = {track_of_runs(0, {{10, -32768}}), track_of_runs(0, {{10, -1}})};
    EXPECT_EQ(sample_of(*mix_audio_tracks(low), 0), -32768) << "clamped at the bottom";
    const std::array<TrackSnapshot, 1> none = {TrackSnapshot{}};
    EXPECT_FALSE(mix_audio_tracks(none).has_value());
    EXPECT_FALSE(mix_audio_tracks({}).has_value());
}

}  // namespace
}  // namespace galvony::core
