// The soak: the built program recording for a long time as a user runs it, a clip saved with the hotkey
// every minute, and what matters over hours printed as it goes: the program's resident memory (settled
// after each save, and as the clip appears), whether every clip was saved, where a flash and a beep made
// at the same instant land in each clip, and each clip's picture and sound durations.
//
//   galvony-soak [--minutes N] [--report-every M]        (default: 60 minutes, a summary every 5)
//
// Needs the test world of scripts/test-env with a 1280 x 720 display (bench/soak.sh starts one). The
// program records at 720p, 30 fps (its settings file is written first) a picture that moves 30 times a
// second, and three tones: the output (system sound), the microphone, and a player named Discord (voice
// chat). After the first clip the library holds 60 more (links to it), as a user's would. A minute's
// save goes: the output's tone stops, the screen turns black, a beep (from a player that writes as a
// game does) and a white screen at the same instant, the hotkey a second later; then the tone plays
// again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "av_offset.h"
#include "bench_process.h"
#include "moving_screen.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using galvony::bench::env_or;
using galvony::bench::MovingScreen;
using galvony::bench::run;
using galvony::bench::spawn;
using galvony::bench::status_mib;

constexpr int k_width = 1280;
constexpr int k_height = 720;
constexpr int k_fps = 30;
constexpr int k_clip_seconds = 30;
constexpr double k_game_hz = 500;
constexpr double k_mic_hz = 1250;
constexpr double k_call_hz = 2100;
constexpr double k_beep_hz = 1000;
constexpr int k_game_track = 1;  // mix, game, mic, call
constexpr int k_tracks = 4;

// Relative to the press of the hotkey: the output falls silent, the screen turns black, then the flash
// and the beep. The clip's end is the press (and a little later), so the measurement starts well after
// the output's tone stopped and before the flash.
constexpr auto k_silence_before = 4200ms;
constexpr auto k_black_before = 2700ms;
constexpr auto k_flash_before = 1200ms;
// Memory is judged once a save's transient buffers are gone; the reading as the clip appears is shown too.
constexpr auto k_settle = 10s;
constexpr int k_library_clips = 60;
constexpr double k_measure_from_end_s = 3.4;

// A child process for as long as this object lives.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& args) : pid_(spawn(args, -1)) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop(int signal = SIGKILL) {
        if (pid_ > 0) {
            kill(pid_, signal);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// A window over the whole screen, above the moving picture: black, then white at the instant of the beep.
class Cover {
public:
    bool open() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) {
            return false;
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen_->black_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        sync();
        return true;
    }
    ~Cover() {
        if (connection_) {
            xcb_disconnect(connection_);
        }
    }
    void black() {
        paint(screen_->black_pixel);
        xcb_map_window(connection_, window_);
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
        sync();
    }
    void white() {
        paint(screen_->white_pixel);
        sync();
    }
    void hide() {
        xcb_unmap_window(connection_, window_);
        sync();
    }

private:
    void paint(std::uint32_t pixel) {
        xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
    }
    // Returns once the server has done everything asked so far.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
};

std::set<fs::path> clips_in(const fs::path& folder) {
    std::set<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".mp4") {
            found.insert(entry.path());
        }
    }
    return found;
}

// Each stream's duration, video first as the program writes it.
struct Durations {
    double video_s = -1;
    std::vector<double> sound_s;
};

Durations durations_of(const fs::path& clip) {
    Durations durations;
    const auto probe =
        run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0", clip.string()});
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        const double seconds = std::atof(line.c_str() + comma + 1);
        if (line.compare(0, comma, "video") == 0) {
            durations.video_s = seconds;
        } else if (line.compare(0, comma, "audio") == 0) {
            durations.sound_s.push_back(seconds);
        }
    }
    return durations;
}

// A user's library of many clips, made of the first: the library keeps thumbnails for the rows around
// the ones on screen, so with few clips its memory grows with each new one until those rows are full.
// Links, so that they cost no disk.
void fill_library(const fs::path& clips, const fs::path& first, std::set<fs::path>& known) {
    for (int i = 1; i <= k_library_clips; ++i) {
        const fs::path link = clips / ("Galvony library " + std::to_string(i) + ".mp4");
        std::error_code error;
        fs::create_hard_link(first, link, error);
        if (error) {
            std::printf("soak: cannot link %s: %s\n", link.c_str(), error.message().c_str());
            return;
        }
        known.insert(link);
    }
}

struct Row {
    int minute = 0;
    bool saved = false;
    double rss_mib = 0;         // settled: a while after the save, its threads and the thumbnail done
    double saving_rss_mib = 0;  // as the clip appears, the save's buffers still held
    Durations durations;
    std::optional<double> offset_ms;
    std::string note;
};

double mean_of(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

std::vector<double> offsets_of(const std::vector<Row>& rows) {
    std::vector<double> offsets;
    for (const auto& row : rows) {
        if (row.offset_ms) {
            offsets.push_back(*row.offset_ms);
        }
    }
    return offsets;
}

// Least-squares slope of the offsets against the minute they were made, in ms per hour.
double drift_ms_per_hour(const std::vector<Row>& rows) {
    std::vector<double> x;
    std::vector<double> y;
    for (const auto& row : rows) {
        if (row.offset_ms) {
            x.push_back(row.minute);
            y.push_back(*row.offset_ms);
        }
    }
    if (x.size() < 2) {
        return 0;
    }
    const double mx = mean_of(x);
    const double my = mean_of(y);
    double num = 0;
    double den = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        num += (x[i] - mx) * (y[i] - my);
        den += (x[i] - mx) * (x[i] - mx);
    }
    return den > 0 ? num / den * 60 : 0;
}

// The largest distance of the memory readings after the first clip from the reading at the first clip.
double memory_change_percent(const std::vector<Row>& rows, double* first_mib, double* last_mib, double* top_mib) {
    *first_mib = 0;
    *last_mib = 0;
    *top_mib = 0;
    double worst = 0;
    for (const auto& row : rows) {
        if (row.rss_mib <= 0) {
            continue;
        }
        if (*first_mib == 0) {
            *first_mib = row.rss_mib;
        }
        *last_mib = row.rss_mib;
        *top_mib = std::max(*top_mib, row.rss_mib);
        worst = std::max(worst, std::abs(row.rss_mib - *first_mib) / *first_mib * 100);
    }
    return worst;
}

void print_summary(const char* heading, const std::vector<Row>& rows, int attempted) {
    double first = 0;
    double last = 0;
    double top = 0;
    const double change = memory_change_percent(rows, &first, &last, &top);
    const auto saved = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.saved; });
    double saving_top = 0;
    for (const auto& row : rows) {
        saving_top = std::max(saving_top, row.saving_rss_mib);
    }
    const auto offsets = offsets_of(rows);
    const auto [low, high] = offsets.empty() ? std::pair(0.0, 0.0)
                                             : std::pair(*std::min_element(offsets.begin(), offsets.end()),
                                                         *std::max_element(offsets.begin(), offsets.end()));
    std::printf(
        "== %s: rss %.1f MiB (at first clip %.1f, highest %.1f, largest change %.2f %%; highest while saving "
        "%.1f); clips saved %lld of %d; offset over %zu clips: mean %.1f ms, range %.1f .. %.1f ms, drift %.2f "
        "ms/hour\n",
        heading, last, first, top, change, saving_top, static_cast<long long>(saved), attempted, offsets.size(),
        mean_of(offsets), low, high, drift_ms_per_hour(rows));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int minutes = 60;
    int report_every = 5;
    const std::string program = GALVONY_PROGRAM;
    const std::string player = GALVONY_TONE_PLAYER;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0) {
            minutes = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--report-every") == 0) {
            report_every = std::atoi(argv[i + 1]);
        }
    }
    if (minutes < 1 || report_every < 1) {
        std::fprintf(stderr, "usage: galvony-soak [--minutes N] [--report-every M]\n");
        return 2;
    }
    const fs::path home = env_or("HOME", "");
    const fs::path world = env_or("GALVONY_TEST_WORLD", "");
    if (home.empty() || world.empty() || env_or("DISPLAY", "").empty()) {
        std::fprintf(stderr, "soak: run inside scripts/test-env (bench/soak.sh)\n");
        return 2;
    }

    // The program's settings: the picture modest enough that the soak does not starve a shared machine.
    const fs::path settings = fs::path(env_or("XDG_CONFIG_HOME", (home / ".config").string())) / "Galvony";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << "{\n  \"resolution\": " << k_height << ",\n  \"fps\": " << k_fps
        << ",\n  \"clip_seconds\": " << k_clip_seconds << ",\n  \"check_updates\": false\n}";

    MovingScreen screen;
    if (!screen.start(k_width, k_height, k_fps)) {
        return 1;
    }
    Cover cover;
    if (!cover.open()) {
        std::fprintf(stderr, "soak: cannot reach the display\n");
        return 1;
    }
    // Voice chat is told apart by its process name.
    const fs::path discord = world / "Discord";
    fs::copy_file(player, discord, fs::copy_options::overwrite_existing);
    fs::permissions(discord, fs::perms::owner_all);
    const auto game_tone = [&] { return Child({player, std::to_string(k_game_hz), "galvony_out"}); };
    Child game = game_tone();
    Child mic({player, std::to_string(k_mic_hz), "galvony_mic_in"});
    Child call({discord.string(), std::to_string(k_call_hz), "galvony_out"});

    // Started as at login: in the tray, recording the desktop.
    Child galvony({program, "--tray"});
    if (galvony.pid() < 0) {
        std::fprintf(stderr, "soak: cannot start %s\n", program.c_str());
        return 1;
    }
    const fs::path clips = home / "Videos" / "Galvony";
    std::printf("soak: %d minutes, a clip every minute; %dx%d at %d fps, %d s clips; program pid %d\n", minutes,
                k_width, k_height, k_fps, k_clip_seconds, galvony.pid());
    std::printf("%6s %9s %9s %9s %9s %17s %10s  %s\n", "minute", "rss MiB", "saving", "saved", "video s",
                "sound s (4 tracks)", "A/V ms", "clip");

    std::vector<Row> rows;
    std::set<fs::path> known = clips_in(clips);
    const auto started = Clock::now();
    int attempted = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
        const auto press = started + std::chrono::minutes(minute);
        std::this_thread::sleep_until(press - k_silence_before);
        if (!galvony.running()) {
            std::printf("soak: the program ended before minute %d\n", minute);
            break;
        }
        game.stop();
        std::this_thread::sleep_until(press - k_black_before);
        cover.black();
        const auto instant = press - k_flash_before;
        const auto instant_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
        Child beep({player, "--game", "5", std::to_string(instant_ns), std::to_string(k_beep_hz), "galvony_out"});
        std::this_thread::sleep_until(instant);
        cover.white();
        std::this_thread::sleep_until(press);
        const auto pressed = run({"xdotool", "key", "F8"});
        ++attempted;

        Row row;
        row.minute = minute;
        fs::path clip;
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            auto now = clips_in(clips);
            std::vector<fs::path> fresh;
            std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(fresh));
            if (!fresh.empty()) {
                clip = fresh.back();
                known = std::move(now);
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        beep.stop();
        cover.hide();
        game = game_tone();
        row.saving_rss_mib = status_mib(galvony.pid(), "VmRSS:");
        const auto appeared = Clock::now();
        if (!pressed.ok) {
            row.note = "xdotool failed";
        }
        if (!clip.empty()) {
            row.saved = true;
            // The save renames a finished file into place; give the program a moment beyond that.
            std::this_thread::sleep_for(500ms);
            row.durations = durations_of(clip);
            const double end_s = row.durations.video_s;
            const auto found = galvony::bench::find_flash_and_beep(clip, k_game_track, end_s - k_measure_from_end_s);
            if (found.flash_s && found.beep_s) {
                row.offset_ms = (*found.beep_s - *found.flash_s) * 1000;
            } else {
                row.note += std::string(found.flash_s ? "" : " no flash") + (found.beep_s ? "" : " no beep");
            }
            if (row.durations.sound_s.size() != k_tracks) {
                row.note += " " + std::to_string(row.durations.sound_s.size()) + " sound tracks";
            }
        } else {
            row.note += " NOT SAVED";
        }
        if (minute == 1 && !clip.empty()) {
            fill_library(clips, clip, known);
        }
        std::this_thread::sleep_until(appeared + k_settle);
        row.rss_mib = status_mib(galvony.pid(), "VmRSS:");
        const auto& sound = row.durations.sound_s;
        char sound_text[64] = "-";
        if (!sound.empty()) {
            std::snprintf(sound_text, sizeof sound_text, "%.3f..%.3f", *std::min_element(sound.begin(), sound.end()),
                          *std::max_element(sound.begin(), sound.end()));
        }
        char offset_text[32] = "-";
        if (row.offset_ms) {
            std::snprintf(offset_text, sizeof offset_text, "%+.1f", *row.offset_ms);
        }
        std::printf("%6d %9.1f %9.1f %9s %9.3f %17s %10s  %s%s\n", minute, row.rss_mib, row.saving_rss_mib,
                    row.saved ? "yes" : "NO", row.durations.video_s, sound_text, offset_text, clip.filename().c_str(),
                    row.note.c_str());
        rows.push_back(std::move(row));
        if (minute % report_every == 0) {
            print_summary(("after " + std::to_string(minute) + " min").c_str(), rows, attempted);
        }
    }

    game.stop();
    galvony.stop(SIGTERM);
    print_summary("end", rows, attempted);
    double first = 0;
    double last = 0;
    double top = 0;
    const double change = memory_change_percent(rows, &first, &last, &top);
    const auto saved = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.saved; });
    const auto offsets = offsets_of(rows);
    const double spread = offsets.empty() ? 0
                                          : *std::max_element(offsets.begin(), offsets.end()) -
                                                *std::min_element(offsets.begin(), offsets.end());
    const bool memory_flat = change <= 5.0;
    const bool all_saved = attempted == minutes && saved == attempted;
    const bool all_measured = offsets.size() == static_cast<std::size_t>(saved);
    // No drift: the offset moves less than a frame at 30 fps over the run, and stays inside one frame's spread.
    const double drift = drift_ms_per_hour(rows) * static_cast<double>(minutes) / 60.0;
    const bool steady = all_measured && std::abs(drift) < 1000.0 / k_fps && spread < 2 * 1000.0 / k_fps;
    std::printf(
        "soak: memory %s (largest change %.2f %% from %.1f MiB), clips %s (%lld of %d), A/V offset %s "
        "(drift %.1f ms over the run, spread %.1f ms, %zu of %lld measured)\n",
        memory_flat ? "flat" : "NOT FLAT", change, first, all_saved ? "all saved" : "MISSING",
        static_cast<long long>(saved), minutes, steady ? "steady" : "NOT STEADY", drift, spread, offsets.size(),
        static_cast<long long>(saved));
    return memory_flat && all_saved && steady ? 0 : 1;
}
