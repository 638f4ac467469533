#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace galvony::ui {

// A single-shot timer on the UI thread. The window's timers go through this so that tests can
// drive them with a clock of their own instead of waiting.
class UiTimer {
public:
    virtual ~UiTimer() = default;
    // Starts the timer, or starts it again from the full interval when it runs already.
    virtual void start(std::chrono::milliseconds interval) = 0;
    virtual void stop() = 0;
    virtual bool active() const = 0;

    void set_on_timeout(std::function<void()> handler) { on_timeout_ = std::move(handler); }

protected:
    void fire() {
        if (on_timeout_) on_timeout_();
    }

private:
    std::function<void()> on_timeout_;
};

// The real one, a QTimer on the calling thread's event loop.
std::unique_ptr<UiTimer> make_qt_ui_timer();

using UiTimerFactory = std::function<std::unique_ptr<UiTimer>()>;

}  // namespace galvony::ui
