#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace galvony {

// SIGTERM, SIGINT and SIGHUP (a logout, a closed terminal, Ctrl+C) end the program as the tray's
// Quit does, so the shutdown still waits for a save that is writing its clip. The handler only writes
// to a pipe; the UI thread reads it and runs `quit`. Install on the UI thread once its application
// exists; the signals stay caught for the rest of the process, so a second one cannot cut the wait.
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

// Makes an exit from inside the event loop (Qt's, when the X connection is lost) wait, as the ordinary
// shutdown does, up to 30 s for the saves that have begun. Call once, just before the event loop runs.
void exit_waits_for_saves();

}  // namespace galvony
