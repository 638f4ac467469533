#include "av_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "galvony/core/recorder.h"
#include "galvony/core/save.h"
#include "galvony/testing/process.h"
#include "sound_runs.h"
#include "sound_world.h"
#include "x11_world.h"

namespace galvony::core::testing {

namespace {

using namespace std::chrono_literals;
using galvony::testing::run_process;
using Clock = std::chrono::steady_clock;

constexpr auto k_spacing = 800ms;
constexpr auto k_flash_length = 250ms;

std::int64_t ns_of(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// How much a burst's first 100 ms holds a tone, judged 10 ms at a time where it is loud: a player starved by the
// machine's load breaks its own beep with silences, and the parts on either side of a break no longer add up as
// one tone.
double burst_level(const std::vector<std::int16_t>& sound, std::size_t from, double hz) {
    constexpr std::size_t k_block = 480;
    double sum = 0;
    int loud = 0;
    for (std::size_t at = from; at < from + 10 * k_block; at += k_block) {
        const std::vector<std::int16_t> block(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                              sound.begin() + static_cast<std::ptrdiff_t>(at + k_block));
        if (std::any_of(block.begin(), block.end(), [](std::int16_t s) { return std::abs(s) >= 3000; })) {
            sum += tone_level(block, hz);
            ++loud;
        }
    }
    return loud > 0 ? sum / loud : 0;
}

}  // namespace

std::vector<double> flash_times(const std::filesystem::path& clip) {
    const auto shown = run_process({"ffmpeg", "-v", "info", "-nostats", "-i", clip.string(), "-map", "0:v", "-vf",
                                    "format=gray,showinfo", "-f", "null", "-"});
    std::vector<double> flashes;
    bool white = true;  // a clip that starts white has no flash at its start
    for (std::size_t at = shown.err.find("pts_time:"); at != std::string::npos;
         at = shown.err.find("pts_time:", at + 1)) {
        const auto mean = shown.err.find("mean:[", at);
        if (mean == std::string::npos) {
            break;
        }
        const double brightness = std::strtod(shown.err.c_str() + mean + 6, nullptr);
        if (brightness > 200 && !white) {
            flashes.push_back(std::strtod(shown.err.c_str() + at + 9, nullptr));
        }
        white = brightness > 200;
    }
    return flashes;
}

std::vector<double> beep_times(const std::filesystem::path& clip, int track) {
    const auto samples = decode_track(clip, track);
    std::vector<double> beeps;
    std::optional<std::size_t> last_loud;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 3000) {
            continue;
        }
        // A burst ends where 40 ms pass without a loud sample: far more than a tone's passes through zero, and
        // less than the gap between the stray end of one starved player's beep and the next player's beep.
        if (!last_loud || i - *last_loud > 48000 * 4 / 100) {
            beeps.push_back(static_cast<double>(i) / 48000.0);
        }
        last_loud = i;
    }
    return beeps;
}

SyncRun run_sync_cases(const std::filesystem::path& player, const std::filesystem::path& dir, unsigned busy_per_core,
                       std::chrono::seconds recorded_before) {
    struct Kind {
        const char* name;
        std::vector<std::string> args;  // before the instant
    };
    const Kind kinds[] = {{"game 5 ms", {"--game", "5"}}, {"game 50 ms", {"--game", "50"}}, {"once", {"--once"}}};
    const double tones[] = {600, 900, 1300, 1700, 2300, 2900};

    SyncRun run;
    Painter painter;
    const xcb_window_t window = painter.create_window(0, 0, 640, 360);
    painter.fill(window, 0x000000);

    // Before players need their instants before the recorder starts; after players start once it runs.
    const Clock::time_point first = Clock::now() + 4s + recorded_before;
    std::vector<Clock::time_point> instants;
    std::vector<Child> players;
    auto heard_file = [&](std::size_t k) { return dir / ("heard-" + std::to_string(k)); };
    auto start_player = [&](std::size_t k) {
        const Kind& kind = kinds[k % 3];
        std::vector<std::string> args{player.string()};
        args.insert(args.end(), kind.args.begin(), kind.args.end());
        args.push_back(std::to_string(ns_of(instants[k])));
        args.push_back(std::to_string(tones[k]));
        args.emplace_back("galvony_out");
        args.push_back(heard_file(k).string());
        players.emplace_back(args);
    };
    for (std::size_t k = 0; k < 6; ++k) {
        instants.push_back(first + k * k_spacing);
        SyncCase c;
        c.player = kinds[k % 3].name;
        c.started_before = k < 3;
        c.hz = tones[k];
        run.cases.push_back(std::move(c));
    }
    for (std::size_t k = 0; k < 3; ++k) {
        start_player(k);
    }
    std::optional<BusyCores> busy;
    if (busy_per_core > 0) {
        busy.emplace(std::vector<int>{}, busy_per_core);
    }
    std::this_thread::sleep_for(500ms);

    RecorderConfig config;
    config.target = CaptureTarget{};
    config.fps = 60;
    config.output_height = 360;
    config.capture_microphone = false;
    auto started = recorder_start(config);
    if (!started) {
        run.error = "the recorder did not start: " + started.error().text();
        return run;
    }
    auto recorder = *started;
    std::this_thread::sleep_for(1s + recorded_before);
    for (std::size_t k = 3; k < 6; ++k) {
        start_player(k);
    }
    if (Clock::now() + 500ms > first) {
        run.error = "the players started too late for their instants";
        return run;
    }
    for (std::size_t k = 0; k < instants.size(); ++k) {
        std::this_thread::sleep_until(instants[k]);
        const auto asked = Clock::now();
        const auto drawn_by_server = painter.fill_drawn_ns(window, 0xffffff);  // returns once the server drew it
        const auto drawn = Clock::now();
        if (drawn_by_server) {
            run.cases[k].drawn_by_server_ms = static_cast<double>(*drawn_by_server - ns_of(instants[k])) / 1e6;
        }
        run.cases[k].draw_asked_ms = std::chrono::duration<double, std::milli>(asked - instants[k]).count();
        run.cases[k].drawn_ms = std::chrono::duration<double, std::milli>(drawn - instants[k]).count();
        std::this_thread::sleep_until(instants[k] + k_flash_length);
        painter.fill(window, 0x000000);
    }
    std::this_thread::sleep_until(instants.back() + 1s);

    const auto clip = dir / "sync.mp4";
    const Duration saved_at = recorder->clock().now();
    const auto time_base = recorder->clock().time_base_100ns;
    const auto saved = recorder_save_clip(*recorder, clip);
    recorder.reset();
    busy.reset();
    players.clear();
    if (!saved) {
        run.error = "the clip was not saved: " + saved.error().text();
        return run;
    }
    // The clip ends where the save found the clock, to within a frame.
    const double clip_start = std::chrono::duration<double>(saved_at - saved->duration).count();

    // Each case's flash is the first near its instant; its beep the burst nearest where it was heard that holds
    // its tone.
    run.flashes = flash_times(clip);
    run.beeps = beep_times(clip, 1);
    const auto sound = decode_track(clip, 1);
    for (std::size_t k = 0; k < run.cases.size(); ++k) {
        SyncCase& c = run.cases[k];
        const double instant = static_cast<double>(ns_of(instants[k]) / 100 - time_base) / 1e7 - clip_start;
        // A starved painter draws late: its flash is looked for from when the server drew it.
        const double drawn = instant + c.drawn_by_server_ms.value_or(0) / 1000;
        const auto flash = std::find_if(run.flashes.begin(), run.flashes.end(),
                                        [&](double at) { return at > drawn - 0.1 && at < drawn + 0.4; });
        if (flash == run.flashes.end()) {
            continue;
        }
        c.flash_ms = (*flash - instant) * 1000;
        if (const auto heard_ns = heard_ns_from(heard_file(k))) {
            c.heard_ms = static_cast<double>(*heard_ns - ns_of(instants[k])) / 1e6;
        }
        // A player starved by the machine makes its beep late, and says so: the beep is looked for around
        // where it was heard, which is where the clip should have it.
        const double heard = c.heard_ms ? instant + *c.heard_ms / 1000 : *flash;
        std::optional<double> nearest;
        for (const double beep : run.beeps) {
            const auto from = static_cast<std::size_t>(beep * 48000);
            if (std::abs(beep - heard) > 0.4 || from + 4800 > sound.size()) {
                continue;
            }
            if (burst_level(sound, from, c.hz) > 0.1 && (!nearest || std::abs(beep - heard) < *nearest)) {
                nearest = std::abs(beep - heard);
                c.found = true;
                c.offset_ms = (beep - *flash) * 1000;
                c.beep_ms = (beep - instant) * 1000;
            }
        }
    }
    return run;
}

}  // namespace galvony::core::testing
