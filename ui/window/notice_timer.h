#pragma once

#include <QObject>
#include <chrono>
#include <memory>

#include "ui_timer.h"

namespace galvony::ui {

class MainWindowState;

// Hides the notice 4 s after it was shown. It runs exactly while MainWindow.notice_visible is
// true, so the false-then-true step of each new notice gives that notice its own full 4 s.
class NoticeTimer {
public:
    static constexpr std::chrono::milliseconds k_interval{4000};

    NoticeTimer(MainWindowState& state, std::unique_ptr<UiTimer> timer);
    ~NoticeTimer();
    NoticeTimer(const NoticeTimer&) = delete;
    NoticeTimer& operator=(const NoticeTimer&) = delete;

    bool running() const { return timer_->active(); }

private:
    MainWindowState& state_;
    std::unique_ptr<UiTimer> timer_;
    QMetaObject::Connection watch_;
};

}  // namespace galvony::ui
