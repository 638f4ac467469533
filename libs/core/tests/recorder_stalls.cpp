/*
 * Records a known tone with the real recorder while stalling it on purpose, then measures how each
 * track of the clip compares with a reference. Players feed the virtual output and microphone,
 * parec records the same sound beside the recorder, and `run_recorder` stops the process or its
 * sound thread for each requested stall. Once the recorder has ended, the clip is decoded and each
 * track is compared with its parec file. Setup has a fixed order: players, then parec, then load,
 * then the recorder, so the references are already being taken when recording begins.
 */
#include "recorder_stalls.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>

#include "galvony/testing/process.h"
#include "sound_runs.h"
#include "sound_world.h"

namespace galvony::core::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_settle = 1500ms;  // the outputs settle to their players' latency first
constexpr auto k_lead_in = 2s;     // recording before the first stall
constexpr auto k_gap = 2500ms;     // after each stall
constexpr auto k_tail = 2s;

// The child's exit status; nothing when it did not end in time, and it is killed then.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout) {
    // With a timeout of 0 the loop body is skipped and the child is killed and reaped at once. The
    // failure paths below use this to get rid of the recorder.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            // -1 stands for a child ended by a signal, which has no exit code of its own.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (ended < 0) {
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds length) { return std::to_string(length.count() / 1000.0); }

}  // namespace

const char* stalled_name(Stalled what) { return what == Stalled::Process ? "process" : "sound thread"; }

// On failure `error` is set and the run returns early, with `tracks` still empty.
RecorderRun run_recorder(const fs::path& tone_player, const fs::path& recorder, const fs::path& dir,
                         const RecorderRunOptions& options) {
    RecorderRun run;
    std::chrono::milliseconds length = k_lead_in + k_tail;
    for (const auto& stall : options.stalls) {
        // Two stalls of 500 ms give 2 + 2 + 2 * (0.5 + 2.5) = 10 s. `options.length` can only
        // lengthen this.
        length += stall.length + k_gap;
    }
    length = std::max(length, options.length);

    // The extra minute covers what happens before the recording is under way: settling, finding
    // the streams and starting the recorder.
    galvony::testing::write_file(dir / "tone.raw", tone_pcm(length + 60s));
    std::vector<Child> players;
    // The order matters: index 0 is the game, 1 the microphone and 2 the call app, and the stream
    // lookup below relies on it.
    players.push_back(start_player(SteadyPlayer::Pacat200ms, tone_player, dir, "galvony_out"));
    players.push_back(start_player(SteadyPlayer::Pacat200ms, tone_player, dir, "galvony_mic_in"));
    if (options.call_app) {
        // The player runs from a copy so that its process carries a voice-chat app's name. It
        // plays at `k_call_hz`, which the call track is later checked against.
        const fs::path discord = dir / "Discord";
        fs::copy_file(tone_player, discord, fs::copy_options::overwrite_existing);
        players.emplace_back(
            std::vector<std::string>{discord.string(), "--buffered", std::to_string(k_call_hz), "galvony_out"});
    }
    for (const auto& player : players) {
        if (player.pid() <= 0) {
            run.error = "cannot start the players";
            return run;
        }
    }
    std::this_thread::sleep_for(k_settle);

    // What each track should hold, recorded by parec: with a voice-chat app the game track holds the game's
    // own stream, and the call track the app's.
    std::vector<Child> parecs;
    auto record_input = [&](const Child& player, const std::string& name) {
        std::optional<std::uint32_t> input;
        // A player's stream appears some time after its process starts, so its index is polled
        // for. parec then records that one stream, not the whole output with both tones in it.
        if (!wait_until([&] { return (input = sink_input_of(player.pid())).has_value(); }, 10s)) {
            return false;
        }
        parecs.push_back(start_parec("galvony_out.monitor", dir / (name + ".raw"), {},
                                     {"--monitor-stream=" + std::to_string(*input)}));
        return true;
    };
    if (options.call_app) {
        if (!record_input(players[0], "game") || !record_input(players[2], "call")) {
            run.error = "the players' streams did not show up";
            return run;
        }
    } else {
        parecs.push_back(start_parec("galvony_out.monitor", dir / "game.raw"));
    }
    parecs.push_back(start_parec("galvony_mic", dir / "mic.raw"));

    // Kept until the recorder has ended, so the load also covers the save.
    std::optional<BusyCores> busy;
    if (options.busy_per_core > 0) {
        busy.emplace(std::vector<int>{}, options.busy_per_core);
    }
    std::vector<std::string> argv;
    if (options.unprivileged) {
        // An RLIMIT_NICE of 0 keeps the recorder from raising its priority. Root passes that limit
        // through CAP_SYS_NICE, so the capability is dropped as well. Both tools exec their
        // command, so the spawned pid becomes the recorder's own, which the signals and the thread
        // lookup need.
        argv = {"prlimit", "--nice=0:0", "--"};
        if (::geteuid() == 0) {
            argv.insert(argv.end(), {"setpriv", "--inh-caps", "-sys_nice", "--bounding-set", "-sys_nice"});
        }
    }
    const fs::path clip = dir / "clip.mp4";
    // The recorder counts its seconds from its own start, before its sound thread runs.
    argv.insert(argv.end(), {recorder.string(), "--seconds", seconds_text(length + 1s)});
    argv.insert(argv.end(), options.recorder_args.begin(), options.recorder_args.end());
    argv.insert(argv.end(), {"--out", clip.string()});
    const pid_t pid = spawn(argv);
    if (pid <= 0) {
        run.error = "cannot start the recorder";
        return run;
    }
    std::optional<pid_t> sound;
    if (!wait_until([&] { return (sound = thread_named(pid, "galvony-audio")).has_value(); }, 20s)) {
        wait_exit(pid, 0s);
        run.error = "the recorder's sound thread did not start";
        return run;
    }
    std::this_thread::sleep_for(k_lead_in);
    // Read before the first stall, while the recorder is running undisturbed.
    run.thread_levels = thread_levels(pid);
    for (const auto& stall : options.stalls) {
        if (stall.what == Stalled::Process) {
            ::kill(pid, SIGSTOP);
            // Every thread of the recorder is stopped here, while the players and parec run on and
            // sound keeps arriving.
            std::this_thread::sleep_for(stall.length);
            ::kill(pid, SIGCONT);
        } else if (!hold_thread(*sound, stall.length)) {
            wait_exit(pid, 0s);
            run.error = "cannot hold the recorder's sound thread";
            return run;
        }
        std::this_thread::sleep_for(k_gap);
    }
    // The save encodes the whole recording's sound while the recording goes on: with every core busy and the
    // recorder at the busy loops' own priority, that takes about as long again as the recording.
    const auto status = wait_exit(pid, 2 * std::chrono::duration_cast<std::chrono::seconds>(length) + 180s);
    // The parecs go before the players they record, and before their files are read below.
    busy.reset();
    parecs.clear();
    players.clear();
    // An empty status also differs from 0, so a timeout lands here too and is told apart in the
    // message.
    if (status != 0) {
        run.error = status ? "the recorder failed" : "the recorder did not end";
        return run;
    }

    struct Track {
        const char* name;
        int index;  // in the clip: mix, game, mic, call
        double hz;
    };
    // Index 0, the mix, is not compared. Each name is also the stem of the parec file: "game" is
    // checked against game.raw.
    std::vector<Track> tracks{{"game", 1, k_tone_hz}, {"mic", 2, k_tone_hz}};
    if (options.call_app) {
        tracks.push_back({"call", 3, k_call_hz});
    }
    for (const auto& track : tracks) {
        const auto ours = decode_track(clip, track.index);
        // The longest track sets the length: 480,000 samples at 48 kHz make 10 s.
        run.seconds = std::max(run.seconds, static_cast<double>(ours.size()) / 48000.0);
        // Has to match how each player was started: the call app with `--buffered`, the others as
        // `Pacat200ms`.
        const SteadyPlayer player = track.index == 3 ? SteadyPlayer::Buffered : SteadyPlayer::Pacat200ms;
        run.tracks.push_back(
            compare_tone(track.name, player, ours, left_of_file(dir / (std::string(track.name) + ".raw")), track.hz));
    }
    return run;
}

}  // namespace galvony::core::testing
