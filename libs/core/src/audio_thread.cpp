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

Result<void> audio_thread_run_on(const std::string& server, const std::vector<AudioSource>& sources,
                                 const std::vector<std::string>& call_apps, RecorderShared& shared,
                                 const RecorderClock& clock) {
    // The sound thread's own connection. At login the sound server may start after us: the loop waits
    // for it as for a lost one.
    auto now = [clock] { return clock.now(); };
    auto backend = pulse_backend_open(now, server);
    // Sound must not starve behind a busy game.
    raise_current_thread_priority(k_recorder_nice_steps);
    AudioCaptureEnv env;
    env.backend = backend.get();
    env.clock = now;
    env.processes = own_processes;
    env.log = audio_log_stderr;
    return audio_capture_loop(sources, call_apps, shared, env);
}

Result<void> audio_thread_run(const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                              RecorderShared& shared, const RecorderClock& clock) {
    return audio_thread_run_on({}, sources, call_apps, shared, clock);
}

}  // namespace galvony::core
