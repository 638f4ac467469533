#include <sys/resource.h>
#include <unistd.h>

#include "galvony/core/audio.h"
#include "galvony/core/audio_pulse.h"

namespace galvony::core {

Result<void> audio_thread_run_on(const std::string& server, const std::vector<AudioSource>& sources,
                                 const std::vector<std::string>& call_apps, RecorderShared& shared,
                                 const RecorderClock& clock) {
    // The sound thread's own connection: no sound server at all means no sound thread.
    auto now = [clock] { return clock.now(); };
    auto backend = pulse_backend_connect(now, server);
    if (!backend) {
        return backend.error();
    }
    // Sound must not starve behind a busy game; without the right to raise priority it runs as it is.
    static_cast<void>(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10));
    AudioCaptureEnv env;
    env.backend = backend->get();
    env.clock = now;
    env.processes = [] { return process_snapshot(); };
    env.log = audio_log_stderr;
    return audio_capture_loop(sources, call_apps, shared, env);
}

Result<void> audio_thread_run(const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                              RecorderShared& shared, const RecorderClock& clock) {
    return audio_thread_run_on({}, sources, call_apps, shared, clock);
}

}  // namespace galvony::core
