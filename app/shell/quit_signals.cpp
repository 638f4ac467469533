#include "quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording_save.h"

namespace galvony {
namespace {

// The pipe's ends; made once, never closed: a signal may come at any moment until the process ends.
int signal_pipe[2] = {-1, -1};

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
        std::fflush(nullptr);
        ::_exit(1);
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
