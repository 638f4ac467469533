#include "main_window.h"

#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QWindowStateChangeEvent>
#include <limits>
#include <utility>

#include "notice_timer.h"
#include "per_engine.h"
#include "window_process.h"
#include "window_state_x11.h"

namespace galvony::ui {

namespace {

// What a window brought back keeps of how it was left; minimized is not among them.
constexpr Qt::WindowStates k_kept_states = Qt::WindowMaximized | Qt::WindowFullScreen;

}  // namespace

Result<std::unique_ptr<MainWindow>> MainWindow::create(MainWindowOptions options) {
    prepare_window_process();
    std::unique_ptr<MainWindow> window(new MainWindow());
    window->engine_ = std::make_unique<QQmlEngine>();
    window->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The records exist, with their first values, before any QML reads them.
    window->props_ = per_engine<MainWindowState>(window->engine_.get());
    window->globals_ = UiGlobals::of(window->engine_.get());

    QQmlComponent component(window->engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Galvony/Ui/Main.qml")));
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
        return ErrorReport(component.errorString().trimmed().toStdString()).context("could not create the main window");
    }
    auto* quick = qobject_cast<QQuickWindow*>(root.get());
    if (!quick) return ErrorReport("the main window's root is not a window");
    window->root_ = std::move(root);
    window->window_ = quick;

    window->globals_.scheme->set_color_scheme(1);
    window->notice_timer_ =
        std::make_unique<NoticeTimer>(*window->props_, options.make_timer ? options.make_timer() : make_qt_ui_timer());
    window->install_change_handlers();
    quick->installEventFilter(window.get());
    return window;
}

MainWindow::~MainWindow() {
    if (window_) window_->removeEventFilter(this);
    notice_timer_.reset();
    root_.reset();
}

void MainWindow::install_change_handlers() {
    // Connected after creation, so none of these runs for the first values.
    MainWindowState* props = props_;
    UiGlobals globals = globals_;
    connect(props, &MainWindowState::editor_position_changed, this,
            [props, globals] { globals.overlay->update_preview(props->editor_position()); });
    connect(props, &MainWindowState::hotkey_picking_changed, this, [props] {
        if (props->hotkey_picking()) return;
        const int counter = props->refocus_counter();
        if (counter < std::numeric_limits<int>::max()) props->set_refocus_counter(counter + 1);
    });

    library_signed_in_ = props->view_state() == 0 && globals.medal->state() == 3;
    auto uploads_trigger = [this, props, globals] {
        const bool now = props->view_state() == 0 && globals.medal->state() == 3;
        if (now == library_signed_in_) return;
        library_signed_in_ = now;
        if (now) {
            globals.medal->refresh_uploads();
        } else {
            globals.medal->reset_uploads();
        }
    };
    connect(props, &MainWindowState::view_state_changed, this, uploads_trigger);
    connect(globals.medal, &MedalState::state_changed, this, uploads_trigger);

    connect(props, &MainWindowState::app_icon_changed, this,
            [this, props] { window_->setIcon(QIcon(QPixmap::fromImage(props->app_icon()))); });
}

void MainWindow::show() {
    // A window manager places a window that is mapped again as a new one and forgets how it was
    // left: the window asks for its place, its size and its state again. The normal place goes
    // first, so that leaving the maximized state later returns to it. Qt's own show would make the
    // window normal; one already shown keeps its state.
    Qt::WindowStates states = window_->windowStates() & k_kept_states;
    if (auto left = std::exchange(left_, std::nullopt)) {
        if (left->normal_at) window_->setGeometry(*left->normal_at);
        states = left->states;
        full_screen_when_mapped_ = states == k_kept_states;
        if (full_screen_when_mapped_) states = Qt::WindowMaximized;
    }
    window_->setWindowStates(states);
    window_->setVisible(true);
    window_->raise();
    window_->requestActivate();
}

void MainWindow::hide() {
    if (window_->isVisible()) {
        Qt::WindowStates states = window_->windowStates() & k_kept_states;
        if ((states & Qt::WindowFullScreen) && maximized_beneath_) states |= Qt::WindowMaximized;
        // Not yet made full screen over maximized as it is to be.
        if (full_screen_when_mapped_) states = k_kept_states;
        if (states == Qt::WindowNoState) normal_at_ = window_->geometry();
        left_ = Left{normal_at_, states};
        full_screen_when_mapped_ = false;
        leaving_for_maximized_ = false;
    }
    window_->hide();
}

void MainWindow::follow_states(Qt::WindowStates before) {
    const Qt::WindowStates now = window_->windowStates();
    leaving_for_maximized_ = (before & Qt::WindowFullScreen) && maximized_beneath_ && (now & k_kept_states) == 0;
    if (!(now & Qt::WindowFullScreen)) {
        maximized_beneath_ = false;
    } else if (now & Qt::WindowMaximized) {
        maximized_beneath_ = true;
    } else if (!(before & Qt::WindowFullScreen)) {
        // Made full screen: a maximized window stays so beneath. A manager that keeps it so may
        // announce both for a moment and then full screen alone, so only leaving full screen tells.
        maximized_beneath_ = (before & Qt::WindowMaximized) != 0;
    }
}

bool MainWindow::is_shown() const { return window_->isVisible(); }

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // A place and size is the user's own only while the window is in the normal state. Qt learns of a
    // maximized or full-screen state when the window manager announces it, and some managers (jwm) move the
    // window for the state first, so Qt may see that move while it still thinks the window normal. The
    // server holds the state from the moment it is set, which is before the move reaches us.
    if (watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        window_->isVisible() && window_->windowStates() == Qt::WindowNoState && !leaving_for_maximized_ &&
        !x11_maximized_or_full_screen(*window_).value_or(false)) {
        normal_at_ = window_->geometry();
    }
    if (watched == window_ && event->type() == QEvent::WindowStateChange) {
        follow_states(static_cast<QWindowStateChangeEvent*>(event)->oldState());
    }
    // Mapped and shown: the window manager has the window and its maximized state.
    if (watched == window_ && event->type() == QEvent::Expose && full_screen_when_mapped_ && window_->isExposed()) {
        full_screen_when_mapped_ = false;
        x11_ask_full_screen(*window_);
    }
    if (watched == window_ && event->type() == QEvent::Close && close_requested.installed()) {
        event->ignore();
        close_requested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace galvony::ui
