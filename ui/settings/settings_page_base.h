#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QQuickItem>

#include "main_window_state.h"

namespace galvony::ui {

// The settings page's link to its window. The three switches' settings are page properties tied
// both ways to the window's: a write on either side shows on the other at once, and the window's
// value wins when the link is made. Every handler acts only while the window's state still exists.
class SettingsPageBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        galvony::ui::MainWindowState* window_state READ window_state WRITE set_window_state NOTIFY window_state_changed)
    Q_PROPERTY(bool capture_game READ capture_game WRITE set_capture_game NOTIFY capture_game_changed)
    Q_PROPERTY(bool pause_when_not_gaming READ pause_when_not_gaming WRITE set_pause_when_not_gaming NOTIFY
                   pause_when_not_gaming_changed)
    Q_PROPERTY(bool clip_sound READ clip_sound WRITE set_clip_sound NOTIFY clip_sound_changed)
    // Follows the window's refocus counter; 0 without a window.
    Q_PROPERTY(int focus_request READ focus_request NOTIFY focus_request_changed)

public:
    explicit SettingsPageBase(QQuickItem* parent = nullptr);

    MainWindowState* window_state() const { return state_; }
    void set_window_state(MainWindowState* state);

    bool capture_game() const { return capture_game_; }
    void set_capture_game(bool value);
    bool pause_when_not_gaming() const { return pause_when_not_gaming_; }
    void set_pause_when_not_gaming(bool value);
    bool clip_sound() const { return clip_sound_; }
    void set_clip_sound(bool value);
    int focus_request() const { return state_ ? state_->refocus_counter() : 0; }

    // The controls' handlers. Each changes its setting first and raises `changed` after, so the
    // window already holds the new value when its settings are read back; a click that would not
    // change anything raises nothing.
    Q_INVOKABLE void capture_desktop_click();
    Q_INVOKABLE void capture_game_click();
    Q_INVOKABLE void pause_switch_toggle();
    Q_INVOKABLE void clip_sound_switch_toggle();
    // The index is already in the select's linked property; it is not needed here.
    Q_INVOKABLE void recording_select_changed(int index);

signals:
    void window_state_changed();
    void capture_game_changed();
    void pause_when_not_gaming_changed();
    void clip_sound_changed();
    void focus_request_changed();
    // A setting of the Capture or Recording card changed: the window applies and saves them all.
    void changed();
    // The back link or Escape: the window shows the clip library.
    void back();
    // The focus request moved after the page was built: the key handler takes the focus again.
    void refocus();

protected:
    void componentComplete() override;

private:
    void link();
    void apply_settings();
    void go_back();
    void focus_request_moved();

    QPointer<MainWindowState> state_;
    bool capture_game_ = false;
    bool pause_when_not_gaming_ = false;
    bool clip_sound_ = false;
    bool complete_ = false;
};

}  // namespace galvony::ui
