#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace galvony {

// SIGTERM, SIGINT and SIGHUP (a logout, a closed terminal, Ctrl+C) end the program as the tray's
// Quit does, so the shutdown still waits for a save that is writing its clip; SIGINT and SIGHUP only
// when they were not ignored at the program's start. The handler only writes to a pipe; the UI
// thread reads it and runs `quit`. Install on the UI thread once its application exists; the
// signals stay caught for the rest of the process, so a second one cannot cut the wait.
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
