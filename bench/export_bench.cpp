// Exporting a selection of a 1920 x 1080, 60 fps, 20 Mbit/s clip: the wall time of the editor's export
// (tools/export, galvony-export) against ffmpeg re-encoding the same selection with libx264's ultrafast
// preset at the same bitrate and AAC sound, both measured in the same run, turn about.
//
//   galvony-export-bench [--seconds N] [--runs R]      (default: 20 s from 20 s in, 3 runs each)
//
// The clip is made first with ffmpeg (a moving test picture with some grain, and a tone); it is not timed.
// Both sides are child processes timed from start to exit.
//
//   galvony-export-bench --long-minutes M
//
// The memory of a 10 s export from the middle of an M-minute clip of three sound tracks, against the same
// export of a 10 s clip: the export holds the clip's whole sound decoded (48 kHz stereo, 16 bits), and should
// hold it once, so its peak exceeds the short clip's by that sound and little more.
//
//   galvony-export-bench --damaged
//
// Six seconds exported from damaged copies of an 8 s clip: its last sound packet stamped 3 h out under a movie
// header of 10 h, and a clock jump of 3 h in every track with headers that agree. What such an export costs
// follows the sound the clip holds: seconds and well under 300 MB, as for the undamaged clip.
//
//   galvony-export-bench --cancel
//
// A cancel 0 to 150 ms into the export of 10 s of a 30-minute clip of three sound tracks, while the clip opens,
// on a quiet machine and with a busy loop on every core: the time from the click to the export's return, which
// should stay within a second.
//
//   galvony-export-bench --crowded
//
// An 8 s clip with a million 8-byte boxes in its movie box: the editor's opening against ffprobe's reading of
// it, and how soon an export of it cancelled 50 ms in returns, quiet and with a busy loop on every core.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "galvony/core/av_error.h"
#include "galvony/editor/export.h"
#include "galvony/editor/media.h"
#include "galvony/testing/crowded_moov.h"
#include "mp4_edits.h"

namespace {

using galvony::bench::run;

struct Timed {
    bool ok = false;
    double seconds = 0;
    double cpu_seconds = 0;
};

Timed timed(const std::vector<std::string>& args) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(args);
    return {result.ok, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            result.cpu_seconds};
}

// The encoder both sides use for the clip's picture.
const std::vector<std::string> k_x264_20m = {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20M"};

// ffmpeg, quiet, never asking, with these arguments.
std::vector<std::string> ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"});
    return args;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ten seconds of small pictures and three tones at `once`, repeated into a clip of `minutes` at `clip` without
// encoding it again.
bool make_long_clip(const std::string& once, const std::string& clip, int minutes) {
    std::printf("making a %d-minute clip of three sound tracks...\n", minutes);
    std::fflush(stdout);
    std::vector<std::string> make = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=10"});
    for (const std::string tone : {"220", "440", "880"}) {
        make.insert(make.end(), {"-f", "lavfi", "-t", "10", "-i", "sine=frequency=" + tone + ":sample_rate=48000"});
    }
    make.insert(make.end(), {"-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-preset",
                             "ultrafast", "-g", "30", "-c:a", "aac", "-ac", "2", once});
    const bool made =
        run(make).ok &&
        run(ffmpeg({"-stream_loop", std::to_string(minutes * 6 - 1), "-i", once, "-map", "0", "-c", "copy", clip})).ok;
    if (!made) std::fprintf(stderr, "galvony-export-bench: ffmpeg could not make the clip\n");
    return made;
}

// A clip of `minutes` made as above, then 10 s from its middle exported, and the same 10 s of the unrepeated
// clip.
int long_clip_memory(const std::filesystem::path& dir, int minutes) {
    const std::string once = (dir / "once.mp4").string();
    const std::string clip = (dir / "long.mp4").string();
    if (!make_long_clip(once, clip, minutes)) return 1;
    const std::string out = (dir / "out.mp4").string();
    const auto export_10s = [&](int from, const std::string& source) {
        std::filesystem::remove(out);
        return run(
            {GALVONY_EXPORT_TOOL, "--from", std::to_string(from), "--to", std::to_string(from + 10), source, out});
    };
    const auto started = std::chrono::steady_clock::now();
    const auto long_run = export_10s(minutes * 30, clip);
    const double long_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto short_run = export_10s(0, once);
    if (!long_run.ok || !short_run.ok) {
        std::fprintf(stderr, "galvony-export-bench: galvony-export failed\n");
        return 1;
    }
    // Three tracks of 48 000 stereo frames of 4 bytes a second.
    const auto sound_mib = [](double seconds) { return seconds * 48000 * 4 * 3 / (1024.0 * 1024.0); };
    const double sound = sound_mib(minutes * 60.0) - sound_mib(10);
    // Held once, the sound leaves no more than a tenth of itself beyond it; a transient copy of it shows.
    const double beyond = long_run.peak_mib - short_run.peak_mib - sound;
    std::printf(
        "10 s of a %d-minute clip of three tracks: %.2f s, peak %.0f MiB; of a 10 s clip: peak %.0f MiB; the longer "
        "clip's sound: %.0f MiB more; held beyond it: %.0f MiB (%s a tenth of the sound)\n",
        minutes, long_seconds, long_run.peak_mib, short_run.peak_mib, sound, beyond,
        beyond <= sound / 10 ? "within" : "OVER");
    return 0;
}

// An 8 s 720p clip of a tone per sound track, its movie box at the end as ffmpeg writes it.
bool make_8s_clip(const std::string& clip, const std::vector<std::string>& tones) {
    std::vector<std::string> args = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=8"});
    for (const std::string& tone : tones) {
        args.insert(args.end(), {"-f", "lavfi", "-t", "8", "-i", "sine=frequency=" + tone + ":sample_rate=48000"});
    }
    args.insert(args.end(), {"-map", "0"});
    for (std::size_t k = 0; k < tones.size(); ++k) {
        args.insert(args.end(), {"-map", std::to_string(k + 1)});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-bf", "0", "-c:a", "aac", "-ar",
                             "48000", "-ac", "2", clip});
    return run(args).ok;
}

// 6 s exported from damaged copies of an 8 s clip, timed and measured against the same export of the clip itself.
int damaged_clips(const std::filesystem::path& dir) {
    namespace edits = galvony::editor::testing;
    const std::string one = (dir / "one track.mp4").string();
    const std::string three = (dir / "three tracks.mp4").string();
    std::printf("making 8 s clips of one and of two sound tracks, and damaged copies...\n");
    std::fflush(stdout);
    const auto make = make_8s_clip;
    constexpr double hours = 3 * 3600;
    const auto late = dir / "late.mp4";
    const auto jumped = dir / "jumped.mp4";
    if (!make(one, {"1000"}) || !make(three, {"1000", "440"}) ||
        !edits::with_late_last_sound_packet(one, hours, 10 * 3600, late) ||
        !edits::with_clock_jump(three, 4, hours, jumped)) {
        std::fprintf(stderr, "galvony-export-bench: could not make the clips\n");
        return 1;
    }
    const std::string out = (dir / "out.mp4").string();
    const std::pair<const char*, std::string> cases[] = {
        {"the 8 s clip itself", one},
        {"last sound packet 3 h out, a movie header of 10 h", late.string()},
        {"a 3 h clock jump at 4 s in every track", jumped.string()},
    };
    bool within = true;
    for (const auto& [name, clip] : cases) {
        std::filesystem::remove(out);
        const auto started = std::chrono::steady_clock::now();
        const auto took = run({GALVONY_EXPORT_TOOL, "--from", "0", "--to", "6", clip, out});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!took.ok) {
            std::printf("%s: galvony-export failed\n", name);
            within = false;
            continue;
        }
        const bool fine = seconds < 10 && took.peak_mib < 300;
        within = within && fine;
        std::printf("%s: %.2f s (cpu %.2f s), peak %.0f MiB (%s 10 s and 300 MB)\n", name, seconds, took.cpu_seconds,
                    took.peak_mib, fine ? "within" : "OVER");
        std::fflush(stdout);
    }
    return within ? 0 : 1;
}

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How an export cancelled `click` after it started ended: none when it was not cancelled.
struct Cancelled {
    double waited = 0;    // seconds from the click to the return
    double own_work = 0;  // milliseconds of the exporting thread's CPU time in that while
};

std::optional<Cancelled> cancel_export(const std::string& clip, const std::filesystem::path& out,
                                       galvony::editor::Duration from, std::chrono::milliseconds click) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    galvony::editor::ExportOptions options;
    options.start = from;
    options.end = from + std::chrono::seconds(10);
    std::optional<galvony::editor::ExportResult> result;
    std::chrono::steady_clock::time_point ended;
    double cpu_at_end = 0;
    std::thread exporting([&] {
        result =
            galvony::editor::export_selection(clip, out, options, galvony::editor::export_dialog_progress({}, cancel));
        ended = std::chrono::steady_clock::now();
        cpu_at_end = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    });
    clockid_t exporting_clock{};
    pthread_getcpuclockid(exporting.native_handle(), &exporting_clock);
    std::this_thread::sleep_for(click);
    const double cpu_at_click = cpu_seconds(exporting_clock);
    const auto clicked = std::chrono::steady_clock::now();
    cancel->store(true);
    exporting.join();
    std::filesystem::remove(out);
    if (*result || !result->error().cancelled) {
        return std::nullopt;
    }
    return Cancelled{std::chrono::duration<double>(ended - clicked).count(), (cpu_at_end - cpu_at_click) * 1000};
}

// Clicks 0 to 150 ms into the export of 10 s of a 30-minute clip, quiet and busy: the longest wait for the return.
int cancel_latency(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    const std::string once = (dir / "once.mp4").string();
    const std::string clip = (dir / "long.mp4").string();
    galvony::core::av_log_setup();
    if (!make_long_clip(once, clip, 30)) return 1;
    const auto clicks = {0ms, 25ms, 50ms, 75ms, 100ms, 125ms, 150ms};
    bool within = true;
    const auto measure = [&](const char* load) {
        double longest = 0;
        for (const auto click : clicks) {
            const auto cancelled = cancel_export(clip, dir / "out.mp4", 900s, click);
            if (!cancelled) {
                std::printf("%s, %lld ms in: the export was not cancelled\n", load,
                            static_cast<long long>(click.count()));
                within = false;
                continue;
            }
            longest = std::max(longest, cancelled->waited);
            std::printf("%s, %lld ms in: returned %.3f s after the click, after %.1f ms of its own work\n", load,
                        static_cast<long long>(click.count()), cancelled->waited, cancelled->own_work);
            std::fflush(stdout);
        }
        within = within && longest < 1.0;
        std::printf("%s: longest wait %.3f s (%s a second)\n", load, longest, longest < 1.0 ? "within" : "OVER");
    };
    measure("quiet");
    {
        galvony::bench::BusyLoops busy;
        measure("a busy loop on every core");
    }
    return within ? 0 : 1;
}

// The 8 s clip with a million 8-byte boxes in its movie box before its tracks (8 MB more): the editor's opening
// of it against ffprobe's reading of the same file, which parses the same index, and how soon an export of it
// cancelled 50 ms in returns, quiet and with a busy loop on every core. The opening should take no more than
// twice ffprobe's time, the cancel return within half a second.
int crowded_clip(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    const std::string clip = (dir / "clip.mp4").string();
    const std::string crowded = (dir / "crowded.mp4").string();
    galvony::core::av_log_setup();
    std::printf("making an 8 s clip and a copy with a million 8-byte boxes in its movie box...\n");
    std::fflush(stdout);
    if (!make_8s_clip(clip, {"1000"}) || !galvony::testing::with_small_boxes_in_moov(clip, 1'000'000, crowded)) {
        std::fprintf(stderr, "galvony-export-bench: could not make the clips\n");
        return 1;
    }
    const auto seconds_of = [](const auto& work) {
        const auto started = std::chrono::steady_clock::now();
        const bool ok = work();
        return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() : -1.0;
    };
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int r = 0; r < 3; ++r) {
        ours.push_back(seconds_of([&] { return static_cast<bool>(galvony::editor::clip_duration(crowded)); }));
        theirs.push_back(seconds_of([&] {
            return run({"ffprobe", "-v", "error", "-show_format", "-show_streams", crowded}).ok;
        }));
        if (ours.back() < 0 || theirs.back() < 0) {
            std::fprintf(stderr, "galvony-export-bench: %s could not read the clip\n",
                         ours.back() < 0 ? "the editor" : "ffprobe");
            return 1;
        }
    }
    const double ratio = median(ours) / median(theirs);
    std::printf("opening: the editor %.3f s, ffprobe %.3f s (medians of 3): ratio %.2f (%s twice ffprobe's)\n",
                median(ours), median(theirs), ratio, ratio <= 2 ? "within" : "OVER");
    bool within = ratio <= 2;
    const auto measure = [&](const char* load) {
        const auto cancelled = cancel_export(crowded, dir / "out.mp4", 0s, 50ms);
        if (!cancelled) {
            std::printf("%s: the export cancelled 50 ms in was not cancelled\n", load);
            within = false;
            return;
        }
        within = within && cancelled->waited < 0.5;
        std::printf(
            "%s: an export cancelled 50 ms in returned %.3f s after the click, after %.1f ms of its own work "
            "(%s half a second)\n",
            load, cancelled->waited, cancelled->own_work, cancelled->waited < 0.5 ? "within" : "OVER");
        std::fflush(stdout);
    };
    measure("quiet");
    {
        galvony::bench::BusyLoops busy;
        measure("a busy loop on every core");
    }
    return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    int runs = 3;
    int long_minutes = 0;
    const bool damaged = argc == 2 && std::strcmp(argv[1], "--damaged") == 0;
    const bool cancel = argc == 2 && std::strcmp(argv[1], "--cancel") == 0;
    const bool crowded = argc == 2 && std::strcmp(argv[1], "--crowded") == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--long-minutes") == 0) {
            long_minutes = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const int from = 20;
    const int to = from + seconds;
    const auto dir = std::filesystem::temp_directory_path() / ("galvony-export-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (damaged || cancel || crowded || long_minutes > 0) {
        const int status = damaged   ? damaged_clips(dir)
                           : cancel  ? cancel_latency(dir)
                           : crowded ? crowded_clip(dir)
                                     : long_clip_memory(dir, long_minutes);
        std::filesystem::remove_all(dir);
        return status;
    }
    const std::string clip = (dir / "clip.mp4").string();
    const std::string length = std::to_string(to + 2);

    std::printf("making a %s s 1920x1080 60 fps clip at 20 Mbit/s...\n", length.c_str());
    std::fflush(stdout);
    std::vector<std::string> make =
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:duration=" + length + ",noise=alls=12:allf=t",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length});
    make.insert(make.end(), k_x264_20m.begin(), k_x264_20m.end());
    make.insert(make.end(), {"-maxrate", "20M", "-bufsize", "20M", "-g", "120", "-c:a", "aac", "-ac", "2", clip});
    const auto made = run(make);
    if (!made.ok) {
        std::fprintf(stderr, "galvony-export-bench: ffmpeg could not make the clip\n");
        std::filesystem::remove_all(dir);
        return 1;
    }

    const std::string ours_out = (dir / "ours.mp4").string();
    const std::string theirs_out = (dir / "theirs.mp4").string();
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ours_cpu;
    std::vector<double> theirs_cpu;
    for (int r = 0; r < runs; ++r) {
        std::filesystem::remove(ours_out);
        const Timed a =
            timed({GALVONY_EXPORT_TOOL, "--from", std::to_string(from), "--to", std::to_string(to), clip, ours_out});
        std::vector<std::string> theirs_args =
            ffmpeg({"-ss", std::to_string(from), "-to", std::to_string(to), "-i", clip});
        theirs_args.insert(theirs_args.end(), k_x264_20m.begin(), k_x264_20m.end());
        theirs_args.insert(theirs_args.end(), {"-c:a", "aac", theirs_out});
        const Timed b = timed(theirs_args);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "galvony-export-bench: %s failed\n", a.ok ? "ffmpeg" : "galvony-export");
            std::filesystem::remove_all(dir);
            return 1;
        }
        std::printf("run %d: galvony-export %.2f s (cpu %.2f s), ffmpeg %.2f s (cpu %.2f s)\n", r + 1, a.seconds,
                    a.cpu_seconds, b.seconds, b.cpu_seconds);
        std::fflush(stdout);
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        ours_cpu.push_back(a.cpu_seconds);
        theirs_cpu.push_back(b.cpu_seconds);
    }
    std::printf(
        "export of %d s: galvony-export %.2f s, ffmpeg ultrafast %.2f s (medians of %d): ratio %.2f "
        "(cpu ratio %.2f)\n",
        seconds, median(ours), median(theirs), runs, median(ours) / median(theirs),
        median(ours_cpu) / median(theirs_cpu));
    std::filesystem::remove_all(dir);
    return 0;
}
