#include "window_handlers.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <memory>
#include <utility>

#include "editor.h"
#include "library_ui.h"
#include "notices.h"
#include "recording_ui.h"
#include "upload_dialog_ui.h"
#include "uploads.h"

namespace galvony {

void show_window_continuation(const WeakWindow& weak) {
    ui::MainWindow* window = weak.upgrade();
    if (!window) return;
    const bool was_shown = window->is_shown();
    window->show();
    if (!was_shown) {
        style_window(window->quick_window());
        library_refresh(*window);
        medal_uploads_refresh_if_visible(*window);
    }
    if (auto notice = std::exchange(pending_notice(), std::nullopt)) {
        show_notice_kind(*window, notice->text, notice->kind);
    }
}

void quit_continuation() { ui_exit(0); }

void window_close_requested(ui::MainWindow& window) {
    auto& props = window.props();
    if (props.hotkey_picking()) {
        props.set_hotkey_picking(false);
        hotkey_ui_restore(window);
    }
    upload_dialog_close_idle(window);
    // An export or an upload that runs keeps the editor and its dialog for the next showing.
    editor_leave(window);
    if (props.view_state() == 2) props.set_view_state(0);
    // Only after the page switch, which brings the uploads list up again for the library: a list
    // still held while hidden is one the next showing cannot refresh.
    medal_uploads_reset(window);
    props.set_notice_visible(false);
    library_clear(window);
    window.hide();
}

bool window_work_running(ui::MainWindow& window) {
    return window.props().exporting() || window.medal().upload_state() == 4 ||
           window.medal().auto_uploads_running() > 0;
}

void install_close_request(ui::MainWindow& window, CloseWithoutTray without_tray) {
    struct Closing {
        WeakWindow window;
        CloseWithoutTray without_tray;
        // Hidden without a tray while work runs: the program quits once it ends.
        bool quit_after_work = false;
    };
    auto closing =
        std::make_shared<Closing>(Closing{.window = WeakWindow(window), .without_tray = std::move(without_tray)});
    window.close_requested.install([closing] {
        ui::MainWindow* target = closing->window.upgrade();
        if (!target) return;
        window_close_requested(*target);
        // A window hidden without a tray could be reached again only by starting the program anew.
        if (closing->without_tray.tray_available()) return;
        closing->quit_after_work = window_work_running(*target);
        if (!closing->quit_after_work) closing->without_tray.quit();
    });
    const auto work_changed = [closing] {
        ui::MainWindow* target = closing->window.upgrade();
        if (!target || !closing->quit_after_work || window_work_running(*target)) return;
        closing->quit_after_work = false;
        // The work's end handler gives its failure notice only after this change; once it has, a
        // failure held back for the hidden window is shown with it, as nothing else would ever show it.
        QMetaObject::invokeMethod(
            target,
            [closing] {
                ui::MainWindow* ended = closing->window.upgrade();
                if (!ended || ended->is_shown() || closing->without_tray.tray_available()) return;
                if (pending_notice() && pending_notice()->kind == 2) {
                    show_window_continuation(closing->window);
                } else {
                    closing->without_tray.quit();
                }
            },
            Qt::QueuedConnection);
    };
    QObject::connect(&window.props(), &ui::MainWindowState::exporting_changed, &window, work_changed);
    QObject::connect(&window.medal(), &ui::MedalState::upload_state_changed, &window, work_changed);
    QObject::connect(&window.medal(), &ui::MedalState::auto_uploads_running_changed, &window, work_changed);
}

}  // namespace galvony
