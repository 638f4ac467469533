#include "quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "recording_save.h"
#include "service_cleanups.h"
#include "ui_thread.h"
#include "window_handlers.h"

namespace galvony {
namespace {

// The pipe's ends; made once, never closed: a signal may come at any moment until the process ends.
int signal_pipe[2] = {-1, -1};

// A QuitWatch reads the pipe.
std::atomic<bool> watched{false};
std::atomic<bool> quit_has_begun{false};

void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a quit that has not been read.
    if (::write(signal_pipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

bool catch_quit_signals() {
    if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    // A hang-up or interrupt ignored by whoever started us (nohup, a background job) stays ignored:
    // they asked for the program to outlive the terminal. A termination request always ends it.
    for (const int signal_number : {SIGINT, SIGHUP}) {
        struct sigaction inherited {};
        if (::sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
    return true;
}

void drain_signal_pipe() {
    char bytes[64];
    while (::read(signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// An exit destroys the exiting thread's own thread-local objects before it runs any exit handler or
// destroys any static object, even those made after this was armed (the game list is made on first
// use). Its code cannot be read here; an exit from inside the event loop is a failure, and Qt's for a
// lost X connection has code 1, so 1 it is.
struct ExitFromTheUiThread {
    bool armed = false;
    // Set while the start is not done: the exit is the start's failure and says so.
    std::function<std::string()> what_failed;

    ~ExitFromTheUiThread() {
        if (!armed) return;
        save_lock_wait_for_exit(std::chrono::seconds(30));
        if (what_failed) std::fprintf(stderr, "%s\n", what_failed().c_str());
        end_process(1);
    }
};

thread_local ExitFromTheUiThread exit_from_the_ui_thread;

}  // namespace

std::unique_ptr<QuitSignals> QuitSignals::install(std::function<void()> quit) {
    std::unique_ptr<QuitSignals> installed(new QuitSignals());
    if (!catch_quit_signals()) {
        std::perror("galvony: cannot catch the quit signals");
        return installed;
    }
    installed->notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(installed->notifier_.get(), &QSocketNotifier::activated, installed->notifier_.get(),
                     [quit = std::move(quit)] {
                         drain_signal_pipe();
                         if (quit) quit();
                     });
    return installed;
}

QuitSignals::~QuitSignals() = default;

std::unique_ptr<QuitWatch> QuitWatch::start(QuitSteps steps) {
    if (!steps.ask_ui) steps.ask_ui = [] { invoke_on_ui_thread(quit_continuation); };
    if (!steps.finish_cleanups) {
        steps.finish_cleanups = [](std::chrono::steady_clock::time_point by) { service_cleanups().finish(by); };
    }
    if (!steps.end) steps.end = [](int code) { end_process(code); };
    std::unique_ptr<QuitWatch> watch(new QuitWatch(std::move(steps)));
    quit_has_begun = false;
    if (!catch_quit_signals()) {
        std::perror("galvony: cannot catch the quit signals");
        return watch;
    }
    drain_signal_pipe();
    if (!watch->stop_.valid()) {
        std::perror("galvony: cannot watch for a quit");
        return watch;
    }
    try {
        watch->thread_ = std::thread([raw = watch.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        // Quits then go straight to the UI thread, unbounded.
        std::fprintf(stderr, "galvony: cannot watch for a quit: %s\n", error.what());
        return watch;
    }
    watched = true;
    return watch;
}

QuitWatch::QuitWatch(QuitSteps steps) : steps_(std::move(steps)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuitWatch::~QuitWatch() {
    watched = false;
    const std::uint64_t one = 1;
    if (stop_.valid() && ::write(stop_.get(), &one, sizeof one) < 0) {
    }
    if (thread_.joinable()) thread_.join();
    if (cleanups_.joinable()) cleanups_.join();
}

void QuitWatch::run() {
    for (;;) {
        pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) break;
    }
    drain_signal_pipe();
    const auto bound = begin();
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd stop{stop_.get(), POLLIN, 0};
        const int woke = ::poll(&stop, 1, static_cast<int>(left.count()));
        if (woke > 0) return;
        if (woke < 0 && errno != EINTR) break;
    }
    call_end(code_);
}

std::chrono::steady_clock::time_point QuitWatch::begin() {
    std::chrono::steady_clock::time_point bound;
    {
        std::lock_guard lock(mutex_);
        if (bound_) return *bound_;
        bound = std::chrono::steady_clock::now() + k_quit_bound;
        bound_ = bound;
    }
    quitting_ = true;
    quit_has_begun = true;
    steps_.ask_ui();
    // On a thread of their own: a worker slow to hear its stop must not move the bound.
    auto cleanups = [this, by = bound - k_quit_after_cleanups] {
        steps_.finish_cleanups(by);
        {
            std::lock_guard lock(mutex_);
            cleaned_ = true;
        }
        changed_.notify_all();
    };
    try {
        cleanups_ = std::thread(cleanups);
    } catch (const std::system_error&) {
        cleanups();
    }
    return bound;
}

void QuitWatch::end(int code) {
    // The bound, should it come first, ends with it too.
    code_ = code;
    begin();
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cleaned_ || ended_; });
    }
    call_end(code);
}

void QuitWatch::call_end(int code) {
    std::unique_lock lock(mutex_);
    if (ended_) {
        // The other caller ends the process (in a test, its `end` returns).
        changed_.wait(lock, [this] { return finished_; });
        return;
    }
    ended_ = true;
    lock.unlock();
    steps_.end(code);
    lock.lock();
    finished_ = true;
    changed_.notify_all();
}

void request_quit() {
    const char byte = 1;
    if (watched && signal_pipe[1] >= 0 && ::write(signal_pipe[1], &byte, 1) == 1) return;
    invoke_on_ui_thread(quit_continuation);
}

bool quit_begun() { return quit_has_begun; }

void end_process(int code) {
    save_lock_wait_for_exit(std::chrono::seconds(30));
    std::fflush(nullptr);
    ::_exit(code);
}

// Armed and disarmed on the one thread whose exit they catch.
ExitWaitsForSaves::ExitWaitsForSaves() { exit_from_the_ui_thread.armed = true; }

ExitWaitsForSaves::~ExitWaitsForSaves() { exit_from_the_ui_thread.armed = false; }

ExitFailsTheStart::ExitFailsTheStart(std::function<std::string()> what_failed) {
    exit_from_the_ui_thread.what_failed = std::move(what_failed);
    exit_from_the_ui_thread.armed = true;
}

ExitFailsTheStart::~ExitFailsTheStart() {
    exit_from_the_ui_thread.armed = false;
    exit_from_the_ui_thread.what_failed = {};
}

}  // namespace galvony
