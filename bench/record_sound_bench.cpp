// The whole engine with sound: recording a moving 1920 x 1080 screen at 60 fps together with three sound
// sources (the output, the microphone and a voice-chat app's own stream, each playing a tone), CPU time
// per recorded second of our engine (tools/record, galvony-record) against ffmpeg's x11grab plus three
// PulseAudio inputs into libx264 ultrafast/zerolatency and AAC, all measured in the same run on the same
// picture and sound.
//
//   galvony-record-sound-bench [--seconds N] [--rounds R]        (default: 20 s, 3 rounds)
//   galvony-record-sound-bench --during-save B [--busy]
//
// ffmpeg encodes its sound while it records; the engine keeps PCM and encodes AAC only when a clip is
// saved. So the engine's cost is given twice: while recording (what every recorded second costs), and with
// one save of the whole buffer added (as if a clip were saved every buffer length). The recorders take
// turns for R rounds and the medians are compared, as one run alone swings with the machine's load.
//
// With --during-save the engine alone records for B + 20 s and saves its B-second buffer 5 s before the
// end while it goes on recording; printed is how many slots of the frame grid the final clip filled while
// that save ran: the save encodes at its caller's priority and the recorder's threads stand above it, so it
// must not cost the recorder frames. Also printed: where the clip has empty slots, and where the picture
// itself stood still for a slot or more, which leaves a slot with nothing new to record (the recorder starts
// a fraction of a second before the clip's first frame). --busy adds one busy loop per CPU for the whole
// recording, as a game keeps every core busy.
//
// Needs the test world of scripts/test-env with a 1920 x 1080 display (bench/record_sound_bench.sh).
// The picture and the tones come from this process and its players, whose CPU time is not counted: each
// recorder is a child process measured by its rusage.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_process.h"
#include "ffmpeg_baseline.h"
#include "moving_screen.h"

namespace {

using galvony::bench::ffmpeg_baseline_args;
using galvony::bench::field;
using galvony::bench::grid_slots_filled;
using galvony::bench::MovingScreen;
using galvony::bench::process_cpu_seconds;
using galvony::bench::run;
using galvony::bench::Run;
using galvony::bench::spawn;
using galvony::bench::video_packet_times;
using galvony::bench::x_server_pid;

constexpr int k_fps = 60;

// A tone player for the length of the bench.
class Player {
public:
    explicit Player(const std::vector<std::string>& args) : pid_(spawn(args, -1)) {}
    ~Player() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    pid_t pid_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    int rounds = 3;
    int during_save = 0;
    bool busy = false;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--busy") == 0) {
            busy = true;
        } else if (valued && std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[++i]);
        } else if (valued && std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[++i]);
        } else if (valued && std::strcmp(argv[i], "--during-save") == 0) {
            during_save = std::atoi(argv[++i]);
        }
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || seconds < 1 || rounds < 1 || during_save < 0 || (busy && during_save == 0)) {
        std::fputs(
            "usage: galvony-record-sound-bench [--seconds N] [--rounds R] | --during-save B [--busy]   (under "
            "scripts/test-env, 1920x1080)\n",
            stderr);
        return 2;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("galvony-sound-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto discord = folder / "Discord";
    std::filesystem::copy_file(GALVONY_TONE_PLAYER, discord);

    // The recorder records only what changed: with every core busy, a starved painter or X server would
    // leave slots empty that no recorder could fill. The picture, the X server that draws and grabs it and the
    // tone players then stand above the load where this process may raise them, so what the slots tell is the
    // recorder's own doing; the recorder starts at this process's own level.
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    bool sources_raised = false;
    if (busy) {
        const auto server = x_server_pid(display);
        sources_raised = server && setpriority(PRIO_PROCESS, static_cast<id_t>(*server), own_nice - 10) == 0 &&
                         setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own_nice - 10) == 0;
    }
    MovingScreen screen;
    if (!screen.start()) {
        return 1;
    }
    // Buffered like ordinary applications, so the output is not driven at the tests' low latency.
    Player game({GALVONY_TONE_PLAYER, "--buffered", "500", "galvony_out"});
    Player mic({GALVONY_TONE_PLAYER, "--buffered", "1250", "galvony_mic_in"});
    Player call({discord.string(), "--buffered", "2100", "galvony_out"});
    static_cast<void>(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own_nice));
    // An idle null sink sends its monitor nothing until it has played out what it rendered ahead.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (during_save > 0) {
        const int total = during_save + 20;
        const std::string clip = (folder / "clip.mp4").string();
        std::optional<galvony::bench::BusyLoops> load;
        if (busy) {
            load.emplace();
        }
        const auto started = std::chrono::steady_clock::now();
        const Run result = run({GALVONY_RECORD_TOOL, "--seconds", std::to_string(total), "--fps", std::to_string(k_fps),
                                "--save-at", std::to_string(during_save + 5), "--out", clip});
        const auto still = screen.stood_still(std::chrono::microseconds(1'000'000 / k_fps));
        const std::size_t loops = load ? load->count() : 0;
        load.reset();
        const auto times = video_packet_times(clip);
        std::filesystem::remove_all(folder);
        const double from = field(result.out, "during_save_from").value_or(0);
        const double to = field(result.out, "during_save_to").value_or(0);
        if (!result.ok || !times || field(result.out, "during_save_ok").value_or(0) != 1) {
            std::fprintf(stderr, "record-sound-bench: the recording with a save during it failed\n");
            return 1;
        }
        std::printf(
            "moving 1920x1080 screen, %d fps, three sound sources, %d s, saving the %d s buffer at %d s, %zu "
            "busy loops%s\n",
            k_fps, total, during_save, during_save + 5, loops,
            busy ? (sources_raised ? " (picture, X server and players raised)" : " (picture and X server not raised)")
                 : "");
        std::printf("  the save ran from %.2f s to %.2f s of the clip (%.2f s)\n", from, to, to - from);
        // The same length of time just before the save tells what the machine's own load cost the recorder.
        std::printf("  grid slots filled  during the save %.1f %%, as long before it %.1f %%, whole clip %.1f %%\n",
                    grid_slots_filled(*times, k_fps, from, to), grid_slots_filled(*times, k_fps, 2 * from - to, from),
                    grid_slots_filled(*times, k_fps, times->front(), times->back()));
        // A slot left empty where the picture itself stood still is no frame the recorder lost.
        std::string gaps;
        for (std::size_t i = 1; i < times->size(); ++i) {
            if (std::round(((*times)[i] - (*times)[i - 1]) * k_fps) > 1) {
                gaps += " " + std::to_string((*times)[i - 1]).substr(0, 7);
            }
        }
        std::string stills;
        for (const auto at : still) {
            stills += " " + std::to_string(std::chrono::duration<double>(at - started).count()).substr(0, 7);
        }
        std::printf("  empty slots after (s of the clip):%s\n", gaps.empty() ? " none" : gaps.c_str());
        std::printf("  the picture stood still for a slot or more (s since the recorder was started):%s\n",
                    stills.empty() ? " never" : stills.c_str());
        return 0;
    }

    const auto server = x_server_pid(display);
    auto server_cpu = [&] { return server ? process_cpu_seconds(*server) : 0.0; };
    const double server_idle_start = server_cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double server_painting = (server_cpu() - server_idle_start) / 2;  // drawing the moving picture

    // One recorder's runs: CPU per recorded second (for the engine: while recording, and with its save),
    // the X server's grabs during them, and the video frames of the clip (a recorder that falls behind the
    // picture does less work, which the frame count shows).
    struct Recorder {
        explicit Recorder(std::string recorder_name) : name(std::move(recorder_name)) {}
        std::string name;
        std::vector<double> recording, with_save, server, frames;
        double audio = 0;
        long tracks = 0;
    };
    auto measure = [&](Recorder& recorder, const std::vector<std::string>& args, const std::string& clip) {
        const double before = server_cpu();
        const Run result = run(args);
        if (!result.ok) {
            std::fprintf(stderr, "record-sound-bench: %s failed\n", recorder.name.c_str());
            return false;
        }
        const double recorded = field(result.out, "recorded").value_or(seconds);
        recorder.with_save.push_back(result.cpu_seconds / recorded);
        recorder.recording.push_back(field(result.out, "cpu_per_second").value_or(result.cpu_seconds / recorded));
        recorder.server.push_back((server_cpu() - before) / recorded - server_painting);
        recorder.audio = field(result.out, "audio_cpu_per_second").value_or(0);
        const Run frames = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                "stream=nb_read_packets", "-of", "csv=p=0", clip});
        recorder.frames.push_back(frames.ok ? std::strtod(frames.out.c_str(), nullptr) : -1);
        const Run streams = run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                                 "-of", "csv=p=0", clip});
        recorder.tracks = static_cast<long>(std::count(streams.out.begin(), streams.out.end(), '\n'));
        std::filesystem::remove(clip);
        return true;
    };

    Recorder ours("galvony-record");
    Recorder plain("ffmpeg");
    Recorder sliced("ffmpeg with slices");
    const std::string clip = (folder / "clip.mp4").string();
    // ffmpeg takes the same three sources as far as it can: it has no per-application capture, so the
    // output's monitor stands in for the call as well. It runs as its command line stands, and with the
    // engine's slice threads.
    auto ffmpeg = [&](bool slices) {
        return ffmpeg_baseline_args({.display = display,
                                     .fps = k_fps,
                                     .seconds = seconds,
                                     .slices = slices,
                                     .pulse_sources = {"galvony_out.monitor", "galvony_mic", "galvony_out.monitor"},
                                     .out = clip});
    };
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        ok = measure(ours,
                     {GALVONY_RECORD_TOOL, "--seconds", std::to_string(seconds), "--fps", std::to_string(k_fps),
                      "--out", clip},
                     clip) &&
             measure(plain, ffmpeg(false), clip) && measure(sliced, ffmpeg(true), clip);
    }
    std::filesystem::remove_all(folder);
    if (!ok) {
        return 1;
    }

    const double recording = median(ours.recording);
    const double with_save = median(ours.with_save);
    std::printf("moving 1920x1080 screen, %d fps, three sound sources, %d s, median of %d rounds\n", k_fps, seconds,
                rounds);
    std::printf("  galvony-record recording          %.3f CPU s per recorded s (sound thread %.4f)\n", recording,
                ours.audio);
    std::printf("  galvony-record with its save      %.3f CPU s per recorded s, %.0f frames, %ld sound tracks\n",
                with_save, median(ours.frames), ours.tracks);
    for (const Recorder* baseline : {&plain, &sliced}) {
        const double theirs = median(baseline->with_save);
        std::printf("  %-32s  %.3f CPU s per recorded s, %.0f frames, %ld sound tracks\n", baseline->name.c_str(),
                    theirs, median(baseline->frames), baseline->tracks);
        std::printf("    ratio galvony / %s: recording %.2f, with the save %.2f\n", baseline->name.c_str(),
                    recording / theirs, with_save / theirs);
    }
    if (server) {
        auto total = [&](const Recorder& recorder) { return median(recorder.with_save) + median(recorder.server); };
        std::printf("  with the X server's grabs    galvony %.3f, ffmpeg %.3f, ffmpeg slices %.3f CPU s per s\n",
                    total(ours), total(plain), total(sliced));
    }
    return 0;
}
