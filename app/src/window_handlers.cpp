/*
 * Shows and hides the main window, and passes a quit on to Qt. Showing brings the window up to
 * date only when it was hidden, then delivers a notice held back meanwhile. Closing drops passing
 * states such as hotkey picking before it hides the window.
 */
#include "window_handlers.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <utility>

#include "notices.h"
#include "recording_ui.h"
#include "startup_seams.h"

namespace galvony {

void show_window_continuation(const WeakWindow& weak) {
    ui::MainWindow* window = weak.upgrade();
    if (!window) return;
    // Read before show(), so the steps below can tell a hidden window from one already up.
    const bool was_shown = window->is_shown();
    window->show();
    if (!was_shown) {
        style_window(window->quick_window());
        seam::library_refresh(*window);
        seam::medal_uploads_refresh_if_visible(*window);
    }
    // The exchange empties the slot as it reads it, so a held notice appears once.
    if (auto notice = std::exchange(pending_notice(), std::nullopt)) {
        show_notice_kind(*window, notice->text, notice->kind);
    }
}

void quit_continuation() { QCoreApplication::quit(); }

void window_close_requested(ui::MainWindow& window) {
    auto& props = window.props();
    if (props.hotkey_picking()) {
        props.set_hotkey_picking(false);
        hotkey_ui_restore(window);
    }
    // An upload that runs or has finished keeps its dialog.
    const int upload_state = window.medal().upload_state();
    // States 1 to 3 go back to 0; 4 and above stay as they are.
    if (upload_state >= 1 && upload_state <= 3) window.medal().set_upload_state(0);
    seam::medal_uploads_reset(window);
    seam::editor_leave(window);
    if (props.view_state() == 1) props.set_view_state(0);
    if (props.view_state() == 2) props.set_view_state(0);
    props.set_notice_visible(false);
    seam::library_clear(window);
    window.hide();
}

}  // namespace galvony
