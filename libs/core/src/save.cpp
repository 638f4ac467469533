#include "galvony/core/save.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "galvony/core/mux.h"
#include "galvony/core/recorder.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/part_file.h"

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

constexpr Duration k_max_tail = 2s;
constexpr Duration k_sound_poll = 5ms;
constexpr std::uint64_t k_filetime_unix_epoch = 116444736000000000ull;

// Threads for the sound encoding: every CPU the process may run on (fewer when it is pinned).
unsigned encode_threads_for(unsigned asked) {
    if (asked > 0) {
        return asked;
    }
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// Waits, at most `wait`, until every live track holds its source's sound up to `press`; silence that only kept its
// pace with the clock is no sound. A track whose source falls behind the time may never get it: it holds what had come
// by the press once the sound thread has laid everything that came by then. One that stopped long ago is not written
// any more.
void wait_for_sound(RecorderShared& shared, Duration press, Duration wait) {
    const std::uint64_t until = time_to_position(press);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    ++shared.replay.lock()->saves_waiting;
    struct Waited {
        RecorderShared& shared;
        ~Waited() { --shared.replay.lock()->saves_waiting; }
    } waited{shared};
    for (;;) {
        bool reached = true;
        {
            auto store = shared.replay.lock();
            for (const AudioTrack& track : store->tracks) {
                const bool live = !track.chunks.empty() && position_to_time(track.write_pos) + 1s >= press;
                const bool come = track.sound_end >= until || (track.in_doubt && track.placed_through >= press);
                reached = reached && (!live || come);
            }
        }
        if (reached || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(k_sound_poll);
    }
}

}  // namespace

std::uint64_t filetime_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return k_filetime_unix_epoch + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
           static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

std::filesystem::path clip_temporary_path(const std::filesystem::path& path) { return part_path_for(path); }

Result<SavedClip> recorder_save_clip(const ClipSource& source, const std::filesystem::path& path) {
    if (!source.running || !source.running()) {
        return ErrorReport("recorder is not running");
    }
    const Duration frame = Duration(1s) / std::max<std::uint32_t>(source.fps, 1);

    SavedClip saved;
    Duration tail = frame;
    ReplaySnapshot snapshot;
    std::optional<Duration> press;  // where the clip ends
    {
        auto store = source.shared->replay.lock();
        saved.saved_at = filetime_now();
        if (store->video.empty()) {
            snapshot = replay_snapshot(*store, tail);
        } else {
            const Duration now = source.clock_now();
            const Duration newest = store->video.back().time;
            const Duration lag = now > newest ? now - newest : Duration::zero();
            tail = std::clamp(lag, frame, k_max_tail);
            press = newest + tail;
        }
    }
    if (press) {
        wait_for_sound(*source.shared, *press, source.sound_wait);
        snapshot = replay_snapshot(*source.shared->replay.lock(), tail, press);
        // A picture taken before the press may have come in meanwhile: the clip still ends at the press.
        if (!snapshot.video.empty() && snapshot.video.back().time + tail > *press) {
            tail = std::max(*press - snapshot.video.back().time, frame);
        }
    }
    StreamParameters stream{
        .codec = {}, .tail = tail, .width = source.width, .height = source.height, .fps = source.fps};
    {
        auto codec = source.shared->codec.lock();
        if (!codec->has_value()) {
            return ErrorReport("nothing recorded yet");
        }
        stream.codec = **codec;
    }

    // The file is written while the sound is still being encoded, each frame as soon as it is there.
    const auto sound = ClipSoundEncoding::start(source.aac, snapshot.tracks, encode_threads_for(source.encode_threads));
    if (snapshot.video.empty()) {
        if (auto encoded = sound->tracks(); !encoded) {
            return std::move(encoded).error();
        }
        return ErrorReport("replay buffer is empty");
    }

    auto part = PartFile::create(path);
    if (!part) {
        return std::move(part).error().context("cannot create " + shown_path(path));
    }
    PartFile& temporary = *part;
    {
        auto sink = open_mp4_file(temporary.path());
        if (!sink) {
            return std::move(sink).error().context("cannot create " + shown_path(path));
        }
        if (auto written = clip_mux_to(**sink, snapshot.video, *sound, stream); !written) {
            return written.error();
        }
    }
    const std::string layout = layout_payload(sound->track_count());
    const auto* layout_bytes = reinterpret_cast<const std::uint8_t*>(layout.data());
    if (auto appended =
            mp4_append_uuid_box(temporary.path(), k_layout_user_type, std::span(layout_bytes, layout.size()));
        !appended) {
        return appended.error();
    }
    if (auto committed = temporary.commit(RenameMode::replace); !committed) {
        return std::move(committed).error().context("cannot create " + shown_path(path));
    }

    saved.duration = snapshot.video.back().time - snapshot.video.front().time + tail;
    return saved;
}

Result<SavedClip> recorder_save_clip(const Recorder& recorder, const std::filesystem::path& path) {
    ClipSource source;
    source.shared = recorder.shared();
    source.clock_now = [clock = recorder.clock()] { return clock.now(); };
    source.running = [&recorder] { return !recorder.video_finished(); };
    source.width = recorder.width();
    source.height = recorder.height();
    source.fps = recorder.fps();
    return recorder_save_clip(source, path);
}

}  // namespace galvony::core
