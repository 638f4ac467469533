#include "mic_pauses.h"

#include <algorithm>
#include <thread>

#include "galvony/core/audio.h"
#include "galvony/core/clock.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

MicPauseRun run_mic_pauses(const fs::path& dir, std::chrono::milliseconds tone, const std::vector<WriterPause>& pauses,
                           bool held_up) {
    MicPauseRun run;
    PrivateServer server;
    const fs::path fifo = dir / "device";
    if (!server.ok() || !server.add_pipe_microphone(fifo)) {
        run.error = "cannot start a server with a pipe source";
        return run;
    }
    std::chrono::milliseconds length = tone;
    for (const auto& pause : pauses) {
        length += pause.length;
    }
    RecorderShared shared(length + 20s);
    const RecorderClock clock = RecorderClock::start(system_clock());
    Child parec = start_parec("device", dir / "parec.raw", {server.env()});
    const std::vector<AudioSource> ours{AudioSource::Microphone};
    std::thread sound([&] { (void)audio_thread_run_on(server.server(), ours, {}, shared, clock); });
    // The microphone is open, delivering nothing, before its device starts.
    std::this_thread::sleep_for(1s);
    {
        PacedWriter writer(fifo, tone_pcm(tone), 1.0, pauses, [&] { return clock.now(); });
        std::optional<ServerStalls> stalls;
        if (held_up) {
            stalls.emplace(server.pid(), true, 1200ms, 3s);
        }
        const auto end = std::chrono::steady_clock::now() + length + 1s;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            const std::int64_t now = clock_position(clock.now());
            const auto written = static_cast<std::int64_t>(
                shared.replay.lock()->tracks[static_cast<int>(AudioSource::Microphone)].write_pos);
            run.lags.emplace_back(static_cast<std::uint64_t>(now), now - written);
        }
        if (stalls && !stalls->held()) {
            run.error = "cannot hold the sound server's main thread";
        }
        for (const Duration start : writer.stretch_starts()) {
            run.starts.push_back(static_cast<std::uint64_t>(clock_position(start)));
        }
    }
    std::this_thread::sleep_for(500ms);
    shared.stop = true;
    sound.join();
    parec.stop();
    run.track = whole_track(shared, AudioSource::Microphone);
    run.parec = left_of_file(dir / "parec.raw");
    // A writer only held up goes on with the stretch it was writing.
    const auto late = std::count_if(pauses.begin(), pauses.end(), [](const WriterPause& p) { return p.late; });
    if (run.starts.size() != pauses.size() + 1 - static_cast<std::size_t>(late)) {
        run.error = "the writer did not write every stretch";
    }
    return run;
}

}  // namespace galvony::core::testing
