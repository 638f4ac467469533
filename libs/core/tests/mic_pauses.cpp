/*
 * Runs one recording of a pipe microphone whose writer pauses, and gathers what the recorder and
 * parec heard of it. The sound thread fills the shared store while a paced writer feeds the pipe.
 * One loop polls both, starting each clip save on a thread of its own, peeking at the track and
 * sampling its lag. With saves, PictureFeed and two tone players add the picture, game and call
 * material that a clip needs. All parts share one RecorderClock, so their times compare directly.
 * At the end the saving threads, the pictures and the sound thread stop in that order, and the
 * finished tracks are read last.
 */
#include "mic_pauses.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "galvony/core/audio.h"
#include "galvony/core/clock.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/core/save.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A picture every 33 ms, a keyframe every 2 s, as the video thread stores them; what the save reads of them is
// only their times.
class PictureFeed {
public:
    // The codec configuration is stored before the thread starts, so it is there before the first
    // picture. The thread holds the shared state by reference, so that must outlive the feed; the
    // clock is copied.
    PictureFeed(RecorderShared& shared, const RecorderClock& clock) {
        *shared.codec.lock() = CodecConfig{{0x67, 0x64, 0x00, 0x1F}, {0x68, 0xEE}};
        thread_ = std::thread([this, &shared, clock] {
            std::optional<Duration> last_key;
            while (!stop_.load()) {
                const Duration now = clock.now();
                // The first picture is a keyframe, then the first one at least 2 s after the last
                // keyframe. At 33 ms steps that is the 61st picture after it, at about 2.01 s.
                const bool key = !last_key || now - *last_key >= 2s;
                if (key) {
                    last_key = now;
                }
                const auto data =
                    std::make_shared<const Bytes>(Bytes{0, 0, 1, key ? std::uint8_t{0x65} : std::uint8_t{0x41}, 7});
                {
                    auto store = shared.replay.lock();
                    // Read before the push, which leaves the store no longer empty. Both happen
                    // under one lock, and the sleep comes after it is released, so the sound
                    // thread and the saves are not held up.
                    const bool first = store->video.empty();
                    replay_push_video(*store, VideoSample{now, data, key});
                    if (first) {
                        first_ = now;
                    }
                }
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    ~PictureFeed() {
        // The flag must be set before the join, or the loop would never end. The join can take one
        // 33 ms sleep.
        stop_ = true;
        thread_.join();
    }
    PictureFeed(const PictureFeed&) = delete;
    PictureFeed& operator=(const PictureFeed&) = delete;

    // When the first picture was taken: the store keeps the whole run, so every clip starts there.
    Duration first() const { return first_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<Duration> first_{};
    std::thread thread_;
};

}  // namespace

MicPauseRun run_mic_pauses(const fs::path& dir, std::chrono::milliseconds tone, const std::vector<WriterPause>& pauses,
                           bool held_up, const std::vector<PauseSave>& saves, bool numbered) {
    MicPauseRun run;
    PrivateServer server;
    const fs::path fifo = dir / "device";
    if (!server.ok() || !server.add_pipe_microphone(fifo)) {
        run.error = "cannot start a server with a pipe source";
        return run;
    }
    // Tone and pauses together make the time the writer needs: 10 s of tone with two pauses of 2 s
    // gives 14 s. The store is made 20 s longer.
    std::chrono::milliseconds length = tone;
    for (const auto& pause : pauses) {
        length += pause.length;
    }
    const bool saving = !saves.empty();
    std::vector<Child> players;
    if (saving) {
        const fs::path call_app = dir / "Discord";
        // The same player runs again from a copy with another file name, so the two tones come
        // from differently named programs as well as at different frequencies.
        fs::copy_file(GALVONY_TONE_PLAYER, call_app);
        fs::permissions(call_app, fs::perms::owner_all);
        players.emplace_back(std::vector<std::string>{GALVONY_TONE_PLAYER, std::to_string(k_game_hz), "out"},
                             std::vector<std::string>{server.env()});
        players.emplace_back(std::vector<std::string>{call_app.string(), std::to_string(k_call_hz), "out"},
                             std::vector<std::string>{server.env()});
        if (!server.pactl({"set-default-sink", "out"})) {
            run.error = "cannot make the output the default";
            return run;
        }
    }
    auto shared = std::make_shared<RecorderShared>(length + 20s);
    const RecorderClock clock = RecorderClock::start(system_clock());
    Child parec = start_parec("device", dir / "parec.raw", {server.env()});
    const std::vector<AudioSource> ours =
        saving ? std::vector<AudioSource>{AudioSource::System, AudioSource::Microphone, AudioSource::Call}
               : std::vector<AudioSource>{AudioSource::Microphone};
    const std::vector<std::string> call_apps = saving ? k_call_apps : std::vector<std::string>{};
    SoundStart start(clock);
    // No early return from here on: the thread uses locals by reference, and destroying a thread
    // that was not joined ends the program. Later failures are noted in run.error, and the run
    // goes on to the joins.
    std::thread sound([&] { (void)audio_thread_run_on(server.server(), ours, call_apps, *shared, start); });
    std::optional<PictureFeed> pictures;
    if (saving) {
        pictures.emplace(*shared, clock);
    }
    // The microphone is open, delivering nothing, before its device starts.
    std::this_thread::sleep_for(1s);
    std::vector<std::thread> saving_threads;
    // Sized before any save starts, because the saving threads keep references to its elements and
    // growing it later would move them.
    run.clips.resize(saves.size());
    {
        PacedWriter writer(fifo, numbered ? numbered_tone_pcm(tone) : tone_pcm(tone), 1.0, pauses,
                           [&] { return clock.now(); });
        std::optional<ServerStalls> stalls;
        if (held_up) {
            stalls.emplace(server.pid(), true, 1200ms, 3s);
        }
        // When a save is due, once the writer has got far enough to tell.
        auto due = [&](const PauseSave& save) -> std::optional<Duration> {
            if (!save.before) {
                const auto paused = writer.pause_starts();
                // No time while the pause has not begun; the loop then asks again on its next
                // pass.
                return save.pause < paused.size() ? std::optional(paused[save.pause] + save.into) : std::nullopt;
            }
            const auto starts = writer.stretch_starts();
            if (save.pause >= starts.size()) {
                return std::nullopt;
            }
            // `after` counts the tone from the start, so the length of one stretch is a
            // difference. With pauses after 4 s and 9 s, a save 500 ms before pause 1 is due 9 - 4
            // - 0.5 = 4.5 s after stretch 1 began. save.pause must be an index into pauses.
            const auto before = save.pause > 0 ? pauses[save.pause - 1].after : 0ms;
            return starts[save.pause] + (pauses[save.pause].after - before) - save.into;
        };
        std::size_t next_save = 0;
        std::size_t next_peek = 0;
        auto next_sample = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now() + length + 1s;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            // Saves are taken strictly in the order given, at most one a pass, so they should be
            // listed by due time: a later entry waits for the one before it.
            if (next_save < saves.size()) {
                const auto at = due(saves[next_save]);
                if (at && clock.now() >= *at) {
                    PauseClip& clip = run.clips[next_save];
                    clip.save = saves[next_save];
                    if (!clip.save.before) {
                        clip.paused =
                            static_cast<std::uint64_t>(clock_position(writer.pause_starts()[clip.save.pause]));
                    }
                    const fs::path path = dir / ("clip-" + std::to_string(next_save) + ".mp4");
                    // A thread of its own keeps the loop polling while the clip is written. The
                    // path is copied because it goes out of scope with this pass; the clip
                    // reference points into run.clips, which outlives the thread.
                    saving_threads.emplace_back([&, &clip = clip, path] {
                        ClipSource source;
                        source.shared = shared;
                        source.clock_now = [&] { return clock.now(); };
                        source.running = [] { return true; };
                        source.width = 64;
                        source.height = 48;
                        source.fps = 30;
                        clip.pressed = static_cast<std::uint64_t>(clock_position(clock.now()));
                        {
                            // Where the tracks stand: the save is asked for just now.
                            auto store = shared->replay.lock();
                            for (std::size_t track = 0; track < k_track_count; ++track) {
                                clip.ends[track] = store->tracks[track].write_pos;
                            }
                        }
                        const auto saved = recorder_save_clip(source, path);
                        if (!saved) {
                            clip.error = saved.error().text();
                            return;
                        }
                        clip.start = time_to_position(pictures->first());
                        for (int track = 0; track < 4; ++track) {
                            clip.tracks.push_back(decode_track(path, track));
                        }
                    });
                    ++next_save;
                }
            }
            // One peek for each time the writer caught up, a second after it. Both channels are
            // read under one lock, so the tone and its frame numbers belong to the same moment.
            if (const auto caught = writer.caught_up();
                numbered && next_peek < caught.size() && clock.now() >= caught[next_peek] + 1s) {
                auto store = shared->replay.lock();
                const auto& mic = store->tracks[static_cast<int>(AudioSource::Microphone)];
                run.peeks.push_back({track_channel(mic, 0, mic.write_pos, 0), track_channel(mic, 0, mic.write_pos, 1)});
                ++next_peek;
            }
            if (std::chrono::steady_clock::now() < next_sample) {
                continue;
            }
            // Stepped from the planned time and not from now, so a slow pass does not shift the
            // later samples.
            next_sample += 100ms;
            const std::int64_t now = clock_position(clock.now());
            const auto written = static_cast<std::int64_t>(
                shared->replay.lock()->tracks[static_cast<int>(AudioSource::Microphone)].write_pos);
            // Signed, as the track may also stand ahead: clock at 480000 with 475200 written gives
            // 4800 frames behind, the other way round -4800.
            run.lags.emplace_back(static_cast<std::uint64_t>(now), now - written);
        }
        if (stalls && !stalls->held()) {
            run.error = "cannot hold the sound server's main thread";
        }
        for (const Duration start : writer.stretch_starts()) {
            run.starts.push_back(static_cast<std::uint64_t>(clock_position(start)));
        }
        if (next_save < saves.size()) {
            run.error = "the writer did not get to every save";
        }
    }
    // Joined before the pictures are reset, because each successful save still asks them for the
    // first picture's time.
    for (auto& thread : saving_threads) {
        thread.join();
    }
    pictures.reset();
    // The sound thread runs on for half a second after the writer is gone. The tracks are read in
    // full only after it has been joined.
    std::this_thread::sleep_for(500ms);
    shared->stop = true;
    sound.join();
    parec.stop();
    run.track = whole_track(*shared, AudioSource::Microphone);
    if (numbered) {
        auto store = shared->replay.lock();
        const auto& mic = store->tracks[static_cast<int>(AudioSource::Microphone)];
        run.numbers = track_channel(mic, 0, mic.write_pos, 1);
    }
    if (saving) {
        run.game = whole_track(*shared, AudioSource::System);
        run.call = whole_track(*shared, AudioSource::Call);
    }
    run.parec = left_of_file(dir / "parec.raw");
    // A writer only held up goes on with the stretch it was writing.
    const auto late = std::count_if(pauses.begin(), pauses.end(), [](const WriterPause& p) { return p.late; });
    // Three pauses, one of them late, leave 3 + 1 - 1 = 3 stretches.
    if (run.starts.size() != pauses.size() + 1 - static_cast<std::size_t>(late)) {
        run.error = "the writer did not write every stretch";
    }
    return run;
}

}  // namespace galvony::core::testing
