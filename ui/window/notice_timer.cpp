#include "notice_timer.h"

#include "main_window_state.h"

namespace galvony::ui {

NoticeTimer::NoticeTimer(MainWindowState& state, std::unique_ptr<UiTimer> timer)
    : state_(state), timer_(std::move(timer)) {
    timer_->set_on_timeout([this] { state_.set_notice_visible(false); });
    watch_ = QObject::connect(&state_, &MainWindowState::notice_visible_changed, [this] {
        if (state_.notice_visible()) {
            timer_->start(k_interval);
        } else {
            timer_->stop();
        }
    });
    // A notice already up when the timer is made still vanishes on time.
    if (state_.notice_visible()) timer_->start(k_interval);
}

NoticeTimer::~NoticeTimer() { QObject::disconnect(watch_); }

}  // namespace galvony::ui
