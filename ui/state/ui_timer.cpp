/*
 * Implements the timer interface over a member QTimer: a timeout ends in the base's fire(), which
 * runs whatever handler is set at that moment, and destroying the object drops a pending timeout.
 */
#include "ui_timer.h"

#include <QTimer>

namespace galvony::ui {
namespace {

class QtUiTimer final : public UiTimer {
public:
    QtUiTimer() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::CoarseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
    }
    void start(std::chrono::milliseconds interval) override { timer_.start(interval); }
    void stop() override { timer_.stop(); }
    bool active() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

}  // namespace

std::unique_ptr<UiTimer> make_qt_ui_timer() { return std::make_unique<QtUiTimer>(); }

}  // namespace galvony::ui
