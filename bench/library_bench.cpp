// The clip library with thousands of clips: what the program holds in memory once started with 0, 500
// and 2,000 clips, and how long its frames take while a user flicks from the top of the library to its
// bottom, both against the empty library measured in the same run.
//
//   galvony-library-bench [--clips 0,500,2000] [--only memory|frames]
//
// Needs the test world of scripts/test-env (bench/library_bench.sh starts it). The clips are links to one
// clip our own recorder makes first, each under its own name and time, so every one gets its own
// thumbnail. Memory is the built program's, started as a user starts it (window shown, recording the
// desktop with a 15 s buffer), read once its thumbnails are made and its buffer is full; a first start
// makes the thumbnail cache, as a user's earlier runs would have. The frames are this process's own main
// window over the same clips (the program's window and library code, the clips' real thumbnails), flicked
// at the fastest a flick goes again and again until the bottom: every interval between two frames drawn
// while the grid moves is one frame's cost. The empty library's frames are whole-window repaints.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "library_ui.h"
#include "thumb_make.h"
#include "ui_window.h"

namespace {

namespace fs = std::filesystem;
using galvony::bench::env_or;
using galvony::bench::status_mib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t thumbnails_in(const fs::path& clips) {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(clips / ".thumbs", error)) {
        if (entry.path().extension() == ".thumb") ++count;
    }
    return count;
}

// Waits until the library's thumbnail cache has stopped growing for three seconds, and at least `least`.
void wait_for_thumbnails(const fs::path& clips, std::size_t clip_count, Clock::duration least,
                         const std::function<void()>& pump) {
    const auto started = Clock::now();
    std::size_t seen = thumbnails_in(clips);
    auto steady_since = Clock::now();
    while (Clock::now() - started < 180s) {
        pump();
        const std::size_t now = thumbnails_in(clips);
        if (now != seen) {
            seen = now;
            steady_since = Clock::now();
        }
        const bool made = clip_count == 0 || seen > 0;
        if (made && Clock::now() - steady_since >= 3s && Clock::now() - started >= least) return;
    }
}

// N links to one clip, named a minute apart as a year of saving makes them.
void make_library(const fs::path& clips, const fs::path& source, int count) {
    fs::create_directories(clips);
    const std::time_t newest = std::time(nullptr) - 3600;
    for (int i = 0; i < count; ++i) {
        const std::time_t at = newest - static_cast<std::time_t>(count - 1 - i) * 60;
        std::tm local{};
        localtime_r(&at, &local);
        char name[64];
        std::strftime(name, sizeof name, "Game %Y-%m-%d %H-%M-%S.mp4", &local);
        const fs::path clip = clips / name;
        fs::create_hard_link(source, clip);
    }
}

struct Home {
    fs::path root;
    fs::path clips() const { return root / "Videos" / "Galvony"; }
};

Home home_for(const fs::path& world, int count) {
    Home home{world / ("library-bench-" + std::to_string(count))};
    const fs::path settings = home.root / ".config" / "Galvony";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json") << "{\n  \"clip_seconds\": 15,\n  \"check_updates\": false\n}";
    return home;
}

struct ProgramMemory {
    double peak_mib = 0;
    double resident_mib = 0;
};

// The built program under this home: started, left until its thumbnails are made and its replay
// buffer is full, read, and ended.
std::optional<ProgramMemory> program_memory(const std::string& program, const Home& home, int count, bool measure) {
    setenv("HOME", home.root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.root / ".local" / "share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.root / ".cache").c_str(), 1);
    const pid_t pid = galvony::bench::spawn({program}, -1);
    if (pid < 0) return std::nullopt;
    wait_for_thumbnails(home.clips(), static_cast<std::size_t>(count), 25s, [] { std::this_thread::sleep_for(250ms); });
    ProgramMemory memory{status_mib(pid, "VmHWM:"), status_mib(pid, "VmRSS:")};
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (measure && memory.peak_mib <= 0) return std::nullopt;
    return memory;
}

struct Frames {
    std::vector<double> ms;
    double median() const { return at(0.5); }
    double p99() const { return at(0.99); }
    double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double at(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    }
};

QQuickItem* find_item(QQuickItem* root, const char* name) {
    if (root->objectName() == QLatin1String(name)) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, name)) return found;
    }
    return nullptr;
}

void pump_for(Clock::duration time) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(1ms);
    }
}

// The CPU time this thread has spent, which is where the software scene graph animates, syncs and paints.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One frame's interval, and where its time went: the event loop up to the sync (animation, bindings,
// cards taking their rows), the sync, the painting and the hand-over to the X server.
struct Frame {
    double total_ms = 0;
    double before_sync_ms = 0;
    double sync_ms = 0;
    double render_ms = 0;
    // The CPU time the window's thread spent on it: its cost with the machine's load taken out.
    double cpu_ms = 0;
};

struct FlickResult {
    Frames frames;
    Frame slowest;
    // The frame that cost the most CPU time.
    Frame costliest;
    // The UI thread's own CPU time per frame: what the frames cost with the machine's load taken out.
    double cpu_ms_per_frame = 0;
    double peak_growth_mib = 0;
    bool reached_bottom = false;
};

// Records the frames the window draws while `measuring` says so.
class FrameClock {
public:
    explicit FrameClock(QQuickWindow& window) {
        connections_ = {
            QObject::connect(&window, &QQuickWindow::beforeSynchronizing, [this] { sync_ = Clock::now(); }),
            QObject::connect(&window, &QQuickWindow::beforeRendering, [this] { render_ = Clock::now(); }),
            QObject::connect(&window, &QQuickWindow::afterRendering, [this] { rendered_ = Clock::now(); }),
            QObject::connect(&window, &QQuickWindow::frameSwapped, [this] { swapped(); }),
        };
    }
    ~FrameClock() {
        for (const auto& connection : connections_) QObject::disconnect(connection);
    }
    // Starts a run of frames; the time before its first frame is not a frame's.
    void start(FlickResult* into) {
        into_ = into;
        last_.reset();
        last_cpu_ = thread_cpu_ms();
    }
    void stop() { into_ = nullptr; }

private:
    static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
    void swapped() {
        const auto now = Clock::now();
        const double cpu = thread_cpu_ms();
        if (into_ && last_) {
            const Frame frame{ms(now - *last_), ms(sync_ - *last_), ms(render_ - sync_), ms(rendered_ - render_),
                              cpu - last_cpu_};
            into_->frames.ms.push_back(frame.total_ms);
            if (frame.total_ms > into_->slowest.total_ms) into_->slowest = frame;
            if (frame.cpu_ms > into_->costliest.cpu_ms) into_->costliest = frame;
        }
        last_ = now;
        last_cpu_ = cpu;
    }

    std::vector<QMetaObject::Connection> connections_;
    FlickResult* into_ = nullptr;
    std::optional<Clock::time_point> last_;
    double last_cpu_ = 0;
    Clock::time_point sync_, render_, rendered_;
};

// Flicks at the fastest a flick goes, again each time the grid stops, until the bottom. Only frames of
// a moving grid count, not the pauses between flicks.
FlickResult flick_to_bottom(QQuickItem* flick, FrameClock& clock) {
    FlickResult result;
    const double peak_before = status_mib(getpid(), "VmHWM:");
    const double cpu_before = thread_cpu_ms();
    const qreal fastest = flick->property("maximumFlickVelocity").toReal();
    const auto started = Clock::now();
    while (!flick->property("atYEnd").toBool() && Clock::now() - started < 600s) {
        if (!flick->property("moving").toBool()) {
            clock.start(&result);
            QMetaObject::invokeMethod(flick, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, -fastest));
        }
        pump_for(2ms);
    }
    clock.stop();
    result.cpu_ms_per_frame = (thread_cpu_ms() - cpu_before) / std::max<std::size_t>(result.frames.ms.size(), 1);
    result.reached_bottom = flick->property("atYEnd").toBool();
    result.peak_growth_mib = status_mib(getpid(), "VmHWM:") - peak_before;
    return result;
}

// This process's main window over the clips: flicked to the bottom twice, the first time making the
// thumbnails as it goes, the second finding them made; without clips, repainted whole.
std::optional<std::vector<FlickResult>> flick_through(const Home& home, int count) {
    auto created = galvony::ui_create_main_window();
    if (!created) {
        std::fprintf(stderr, "library bench: %s\n", created.error().text().c_str());
        return std::nullopt;
    }
    std::unique_ptr<galvony::ui::MainWindow> window = std::move(*created);
    QQuickWindow& quick = window->quick_window();
    window->show();
    galvony::library_set_thumbnail_source(galvony::thumb_load_or_make);
    galvony::library_ui_init(*window, home.clips());
    galvony::library_refresh(*window);
    const auto listed = Clock::now();
    while (window->props().clips()->rowCount() < count && Clock::now() - listed < 60s) pump_for(50ms);
    wait_for_thumbnails(home.clips(), static_cast<std::size_t>(count), 2s, [] { pump_for(250ms); });
    QQuickItem* flick = find_item(quick.contentItem(), "ClipAreaFlickable");
    if (!flick) return std::nullopt;

    FrameClock clock(quick);
    std::vector<FlickResult> passes;
    if (count == 0) {
        // Nothing to flick: the whole window repainted frame after frame, the cost of one full frame.
        passes.emplace_back();
        clock.start(&passes.back());
        const double cpu_before = thread_cpu_ms();
        QQuickItem* content = quick.contentItem();
        for (int i = 0; i < 200; ++i) {
            content->setOpacity(i % 2 ? 1.0 : 0.99);
            pump_for(5ms);
        }
        clock.stop();
        // Without the 5 ms waits between the repaints, which are not the frames' cost.
        passes.back().cpu_ms_per_frame =
            (thread_cpu_ms() - cpu_before - 200 * 0.1) / std::max<std::size_t>(passes.back().frames.ms.size(), 1);
        content->setOpacity(1.0);
    } else {
        passes.push_back(flick_to_bottom(flick, clock));
        flick->setProperty("contentY", 0);
        wait_for_thumbnails(home.clips(), static_cast<std::size_t>(count), 2s, [] { pump_for(250ms); });
        passes.push_back(flick_to_bottom(flick, clock));
    }
    window.reset();
    pump_for(200ms);
    return passes;
}

std::vector<int> parse_counts(const char* text) {
    std::vector<int> counts;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) counts.push_back(std::atoi(item.c_str()));
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts = {0, 500, 2000};
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--clips") == 0) counts = parse_counts(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    if (counts.empty() || counts.front() != 0) counts.insert(counts.begin(), 0);
    const fs::path world = env_or("GALVONY_TEST_WORLD", "");
    if (world.empty() || env_or("DISPLAY", "").empty()) {
        std::fprintf(stderr, "library bench: run inside scripts/test-env (bench/library_bench.sh)\n");
        return 2;
    }

    const fs::path source = world / "library-bench-source.mp4";
    const auto recorded = galvony::bench::run(
        {GALVONY_RECORD_TOOL, "--seconds", "3", "--height", "360", "--no-audio", "--out", source.string()});
    if (!recorded.ok || !fs::exists(source)) {
        std::fprintf(stderr, "library bench: the recorder made no clip\n");
        return 1;
    }

    std::vector<Home> homes;
    for (const int count : counts) {
        homes.push_back(home_for(world, count));
        make_library(homes.back().clips(), source, count);
    }
    double peak_of_none = 0;
    if (only != "frames") {
        std::printf("The program after start, once its thumbnails are made (MiB; against 0 clips):\n");
        std::printf("%7s %10s %10s %12s\n", "clips", "peak", "resident", "peak - 0");
    }
    for (std::size_t i = 0; i < counts.size() && only != "frames"; ++i) {
        const int count = counts[i];
        program_memory(GALVONY_PROGRAM, homes[i], count, false);
        const auto memory = program_memory(GALVONY_PROGRAM, homes[i], count, true);
        if (!memory) {
            std::fprintf(stderr, "library bench: the program did not run with %d clips\n", count);
            return 1;
        }
        if (count == 0) peak_of_none = memory->peak_mib;
        std::printf("%7d %10.1f %10.1f %+12.1f\n", count, memory->peak_mib, memory->resident_mib,
                    memory->peak_mib - peak_of_none);
        std::fflush(stdout);
    }

    if (only == "memory") return 0;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    std::printf(
        "\nFrames while flicking to the bottom (ms; 0 clips: whole-window repaints). The slowest\n"
        "frame's time: up to the sync (animation, bindings, cards taking rows), sync, painting, and the CPU\n"
        "time the window's thread spent on it; then the frame that cost the most CPU time:\n");
    std::printf("%7s %-7s %7s %7s %7s %8s %7s %19s %7s %9s %9s %12s\n", "clips", "pass", "frames", "median", "p99",
                "slowest", "/ 0", "(to sync+sync+paint)", "its cpu", "most cpu", "cpu/frame", "peak growth");
    double slowest_of_none = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto passes = flick_through(homes[i], counts[i]);
        if (!passes) {
            std::fprintf(stderr, "library bench: no window to flick\n");
            return 1;
        }
        for (std::size_t pass = 0; pass < passes->size(); ++pass) {
            const FlickResult& r = (*passes)[pass];
            const Frames& f = r.frames;
            if (counts[i] == 0) slowest_of_none = f.slowest();
            const char* name = counts[i] == 0 ? "repaint" : pass == 0 ? "first" : "again";
            std::printf("%7d %-7s %7zu %7.1f %7.1f %8.1f %7.2f %6.0f+%5.0f+%6.0f %7.1f %9.1f %9.1f %8.1f MiB%s\n",
                        counts[i], name, f.ms.size(), f.median(), f.p99(), f.slowest(),
                        slowest_of_none > 0 ? f.slowest() / slowest_of_none : 0, r.slowest.before_sync_ms,
                        r.slowest.sync_ms, r.slowest.render_ms, r.slowest.cpu_ms, r.costliest.cpu_ms,
                        r.cpu_ms_per_frame, r.peak_growth_mib,
                        counts[i] > 0 && !r.reached_bottom ? "  (did not reach the bottom)" : "");
            std::fflush(stdout);
        }
    }
    return 0;
}
