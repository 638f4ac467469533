#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "galvony/platform/unique_fd.h"

class QSocketNotifier;

namespace galvony {

// SIGTERM, SIGINT and SIGHUP (a logout, a closed terminal, Ctrl+C) end the program as the tray's
// Quit does, so the shutdown still waits for a save that is writing its clip; SIGINT and SIGHUP only
// when they were not ignored at the program's start. The handler only writes to a pipe; the UI
// thread reads it and runs `quit`. Install on the UI thread once its application exists; the
// signals stay caught for the rest of the process, so a second one cannot cut the wait. For a
// program whose end must never be cut short (the setup copy); the running program has a QuitWatch.
class QuitSignals {
public:
    static std::unique_ptr<QuitSignals> install(std::function<void()> quit);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    QuitSignals() = default;

    std::unique_ptr<QSocketNotifier> notifier_;
};

// How long a quit may take beyond the saves under way, whatever the display, the sound server or the
// network do; the clean-ups on the service get all of it but the last moments.
inline constexpr std::chrono::milliseconds k_quit_bound{1000};
inline constexpr std::chrono::milliseconds k_quit_after_cleanups{200};

// What a quit does besides ending the process, and how the process ends; the program's own by default.
struct QuitSteps {
    // Asks the UI thread to end its event loop.
    std::function<void()> ask_ui;
    // Gives the clean-ups on the service until then.
    std::function<void(std::chrono::steady_clock::time_point by)> finish_cleanups;
    // Ends the process with the code (end_process).
    std::function<void(int code)> end;
};

// Every quit of the running program comes here: the quit signals (as QuitSignals catches them), another
// copy's request, the tray, the window closed without a tray, an update. A thread of its own hears it, so
// that a UI thread waiting on a display that does not answer (Qt's painting and teardown do) holds
// nothing. At the quit it asks the UI thread to quit as always and gives the clean-ups on the service
// their time beside it. When the UI thread is through (end), or at the bound whatever the UI thread
// does, the process ends with the code once the saves under way are written: nothing the user keeps
// waits on the UI thread, and the rest of the teardown is only given back to the system.
class QuitWatch {
public:
    // Starts the thread and catches the quit signals. On the UI thread, once its application exists.
    static std::unique_ptr<QuitWatch> start(QuitSteps steps = {});
    // Stops the thread; after a quit only in tests, whose `end` returns.
    ~QuitWatch();
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

    // The code the process ends with at the bound; 0 unless the start failed.
    void set_code(int code) { code_ = code; }

    // Whether a quit has begun.
    bool quitting() const { return quitting_; }

    // The UI thread is through with its shutdown: the process ends with the code as soon as the
    // clean-ups are over (by the bound at the latest). A quit the thread has not heard of yet begins
    // here, so that the clean-ups still get their time.
    void end(int code);

private:
    explicit QuitWatch(QuitSteps steps);
    void run();
    // The quit's start, once whoever comes first: answers the bound.
    std::chrono::steady_clock::time_point begin();
    void call_end(int code);

    QuitSteps steps_;
    UniqueFd stop_;
    std::atomic<int> code_{0};
    std::atomic<bool> quitting_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> bound_;  // under mutex_; once the quit began
    bool cleaned_ = false;                                        // under mutex_; the clean-ups had their time
    bool ended_ = false;                                          // under mutex_; the end was called
    bool finished_ = false;                                       // under mutex_; and returned (in tests)
    std::thread cleanups_;
    std::thread thread_;
};

// Asks for the quit, from any thread: through the running QuitWatch, else straight to the UI thread.
void request_quit();

// Whether a quit of the running program has begun: its window will not be shown again.
bool quit_begun();

// Ends the process at once with `code`: the saves under way are written first (up to 30 s), and
// standard output and error flushed. No exit handler and no static destructor runs: worker threads
// may still use what they would destroy.
[[noreturn]] void end_process(int code);

// While it lives, an exit on this thread from elsewhere (Qt's, when the X connection is lost) waits, as
// the ordinary shutdown does, up to 30 s for the saves that have begun, and then ends the process at
// once with code 1: worker threads still run then, and static objects destroyed beside them would
// crash the process after the clip was written. Hold one on the UI thread around the event loop.
class ExitWaitsForSaves {
public:
    ExitWaitsForSaves();
    ~ExitWaitsForSaves();
    ExitWaitsForSaves(const ExitWaitsForSaves&) = delete;
    ExitWaitsForSaves& operator=(const ExitWaitsForSaves&) = delete;
};

// While it lives, an exit on this thread from elsewhere (Qt's or Xlib's, when the X connection is lost
// before the event loop runs) is the start's failure: once the saves that have begun are written, it
// ends the process at once with code 1 and the text `what_failed` gives on standard error (there is
// no display left for a box, and worker threads already run). A StartGuard holds one on the UI thread
// from before the application is made until the start is over.
class ExitFailsTheStart {
public:
    explicit ExitFailsTheStart(std::function<std::string()> what_failed);
    ~ExitFailsTheStart();
    ExitFailsTheStart(const ExitFailsTheStart&) = delete;
    ExitFailsTheStart& operator=(const ExitFailsTheStart&) = delete;
};

}  // namespace galvony
