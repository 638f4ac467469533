/*
 * Keeps the settings page and the window's state in step, and turns clicks on the page into
 * changes that the window applies. A click handler goes through the page's setter, which stores
 * the value, signals it and writes it to the window; only then does `changed` make the window
 * apply its settings. Changes made on the window's side come back through the connections made in
 * link().
 */
#include "settings_page_base.h"

namespace galvony::ui {

SettingsPageBase::SettingsPageBase(QQuickItem* parent) : QQuickItem(parent) {
    // Connected in the constructor, so the window applies its settings before any handler
    // connected later hears `changed`.
    connect(this, &SettingsPageBase::changed, this, &SettingsPageBase::apply_settings);
    connect(this, &SettingsPageBase::back, this, &SettingsPageBase::go_back);
}

void SettingsPageBase::set_window_state(MainWindowState* state) {
    if (state == state_) return;
    // Without this the old window's changes would still move the page's switches.
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    link();
    emit window_state_changed();
    // focus_request is read from the state, so another window can change it without its counter
    // moving.
    emit focus_request_changed();
}

void SettingsPageBase::link() {
    if (!state_) return;
    // The lambdas may hold the bare pointer because their connections end when s is destroyed.
    MainWindowState* s = state_;
    // The window's values prevail at the moment of linking.
    set_capture_game(s->capture_game());
    connect(s, &MainWindowState::capture_game_changed, this, [this, s] { set_capture_game(s->capture_game()); });
    set_clip_sound(s->clip_sound());
    connect(s, &MainWindowState::clip_sound_changed, this, [this, s] { set_clip_sound(s->clip_sound()); });
    set_pause_when_not_gaming(s->pause_when_not_gaming());
    connect(s, &MainWindowState::pause_when_not_gaming_changed, this,
            [this, s] { set_pause_when_not_gaming(s->pause_when_not_gaming()); });
    connect(s, &MainWindowState::refocus_counter_changed, this, &SettingsPageBase::focus_request_moved);
}

void SettingsPageBase::set_capture_game(bool value) {
    // The value is stored before the window is told, so when the window signals it back the page
    // finds it equal and emits nothing more. The write below happens even then, so the exchange
    // ends only if the window's setter is silent on an equal value.
    if (value != capture_game_) {
        capture_game_ = value;
        emit capture_game_changed();
    }
    if (state_) state_->set_capture_game(value);
}

void SettingsPageBase::set_pause_when_not_gaming(bool value) {
    if (value != pause_when_not_gaming_) {
        pause_when_not_gaming_ = value;
        emit pause_when_not_gaming_changed();
    }
    if (state_) state_->set_pause_when_not_gaming(value);
}

void SettingsPageBase::set_clip_sound(bool value) {
    if (value != clip_sound_) {
        clip_sound_ = value;
        emit clip_sound_changed();
    }
    if (state_) state_->set_clip_sound(value);
}

void SettingsPageBase::capture_desktop_click() {
    if (!capture_game_) return;
    set_capture_game(false);
    emit changed();
}

void SettingsPageBase::capture_game_click() {
    if (capture_game_) return;
    set_capture_game(true);
    emit changed();
}

void SettingsPageBase::pause_switch_toggle() {
    // Game mode always pauses; the switch is locked then, and so is this.
    if (capture_game_) return;
    set_pause_when_not_gaming(!pause_when_not_gaming_);
    emit changed();
}

void SettingsPageBase::clip_sound_switch_toggle() {
    set_clip_sound(!clip_sound_);
    emit changed();
}

void SettingsPageBase::recording_select_changed(int) { emit changed(); }

void SettingsPageBase::componentComplete() {
    QQuickItem::componentComplete();
    // Set after the base class has finished, so that refocus is held back until the page is built.
    complete_ = true;
}

void SettingsPageBase::apply_settings() {
    if (state_) state_->apply_settings();
}

void SettingsPageBase::go_back() {
    if (state_) state_->set_view_state(0);
}

void SettingsPageBase::focus_request_moved() {
    emit focus_request_changed();
    // The value seen while the page is built is not a request.
    if (complete_) emit refocus();
}

}  // namespace galvony::ui
