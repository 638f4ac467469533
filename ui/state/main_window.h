#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <memory>
#include <optional>

#include "callback.h"
#include "galvony/platform/error.h"
#include "main_window_state.h"
#include "ui_globals.h"
#include "ui_timer.h"

class QQmlEngine;
class QQuickWindow;

namespace galvony::ui {

class NoticeTimer;

struct MainWindowOptions {
    // Tests drive the notice timer with a clock of their own.
    UiTimerFactory make_timer = make_qt_ui_timer;
};

// The application's main window: its QML engine and window, its properties (`MainWindow` in QML)
// and its global records. It starts hidden and is never destroyed by closing.
class MainWindow : public QObject {
    Q_OBJECT

public:
    // Creates the window and its globals; nothing of it is shown yet.
    static Result<std::unique_ptr<MainWindow>> create(MainWindowOptions options = {});
    ~MainWindow() override;

    MainWindowState& props() { return *props_; }
    const UiGlobals& globals() const { return globals_; }
    DiscordState& discord() { return *globals_.discord; }
    MedalState& medal() { return *globals_.medal; }
    OverlayState& overlay() { return *globals_.overlay; }
    UpdateState& update() { return *globals_.update; }
    SchemeState& scheme() { return *globals_.scheme; }

    QQuickWindow& quick_window() { return *window_; }
    QQmlEngine& engine() { return *engine_; }

    // Shown again after `hide`, the window comes back where it was, at the size it had, maximized
    // or full screen if it was, or full screen over maximized.
    void show();
    void hide();
    bool is_shown() const;

    // The title-bar close button. With a handler installed the window stays as it is and the
    // handler decides (it hides the window); without one the window closes as usual.
    Callback<void()> close_requested;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MainWindow() = default;
    void install_change_handlers();
    // Follows a change of the window's states that the window manager made, from `before`.
    void follow_states(Qt::WindowStates before);

    std::unique_ptr<QQmlEngine> engine_;
    MainWindowState* props_ = nullptr;
    UiGlobals globals_{};
    std::unique_ptr<QObject> root_;
    QQuickWindow* window_ = nullptr;
    std::unique_ptr<NoticeTimer> notice_timer_;
    bool library_signed_in_ = false;
    // Where the window last lay on the screen in its normal state, at its size.
    std::optional<QRect> normal_at_;
    // How the window was left when it was hidden.
    struct Left {
        std::optional<QRect> normal_at;
        Qt::WindowStates states;
    };
    std::optional<Left> left_;
    // Full screen over maximized. A window manager may announce full screen alone while it keeps the
    // window maximized beneath (openbox), and leaving full screen gives back the maximized window.
    bool maximized_beneath_ = false;
    // Leaving full screen for the maximized state beneath: a manager may announce the normal state on
    // the way (openbox), and where the window passes meanwhile is not a place the user gave it.
    bool leaving_for_maximized_ = false;
    // Brought back full screen over maximized: mapped maximized, then asked for full screen once the
    // window manager has it, as the user went; a manager asked for both at once forgets the first.
    bool full_screen_when_mapped_ = false;
};

}  // namespace galvony::ui
