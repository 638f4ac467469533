#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "galvony/core/audio.h"
#include "galvony/core/audio_pulse.h"
#include "galvony/core/recorder.h"
#include "galvony/platform/thread_priority.h"

namespace galvony::core {

namespace {

// Only our own processes can be the voice-chat app whose sound is on our sound server; another user's
// process of that name must not stand in for it.
std::vector<ProcessInfo> own_processes() {
    auto processes = process_snapshot();
    const uid_t me = getuid();
    std::erase_if(processes, [me](const ProcessInfo& process) {
        struct stat status {};
        const std::string path = "/proc/" + std::to_string(process.pid);
        return ::stat(path.c_str(), &status) != 0 || status.st_uid != me;
    });
    return processes;
}

}  // namespace

RecorderClock SoundStart::begin() { return take(Duration::zero()); }

RecorderClock SoundStart::take(Duration at_most) {
    std::unique_lock lock(mutex_);
    taken_.wait_for(lock, at_most, [this] { return clock_.has_value(); });
    if (!clock_) {
        clock_ = RecorderClock::start(*source_);
        taken_.notify_all();
    }
    return *clock_;
}

Result<void> audio_thread_run_on(const std::string& server, const std::vector<AudioSource>& sources,
                                 const std::vector<std::string>& call_apps, RecorderShared& shared, SoundStart& start) {
    // Sound must not starve behind a busy game.
    raise_current_thread_priority(k_recorder_nice_steps);
    // The sound thread's own connection, made before the recording's base, as is the search for the voice-chat
    // app. At login the sound server may start after us: the loop waits for it as for a lost one.
    RecorderClock clock;
    auto now = [&clock] { return clock.clock ? clock.now() : Duration{}; };
    auto backend = pulse_backend_open(now, server, [&shared] { return shared.stop.load(); });
    AudioCaptureEnv env;
    env.backend = backend.get();
    env.clock = now;
    env.processes = own_processes;
    env.log = audio_log_stderr;
    env.begin = [&clock, &start] { clock = start.begin(); };
    return audio_capture_loop(sources, call_apps, shared, env);
}

Result<void> audio_thread_run(const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                              RecorderShared& shared, SoundStart& start) {
    return audio_thread_run_on({}, sources, call_apps, shared, start);
}

}  // namespace galvony::core
