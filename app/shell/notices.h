#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <optional>

#include "main_window.h"
#include "recording.h"

class QWindow;

namespace galvony {

// One notice of the main window: 0 success or plain, 1 information, 2 error.
struct Notice {
    QString text;
    int kind = 0;

    bool operator==(const Notice&) const = default;
};

// The UI thread's notice held back while the main window was hidden; a newer one replaces it.
// The first show of the window takes it out.
std::optional<Notice>& pending_notice();

// Shows the notice at once when the window is visible, else holds it back for the next show.
void show_notice(ui::MainWindow& window, const QString& text, int kind);
// Shows the notice at once, visible window or not: kind 2 with `error`, else 0.
void show_notice_text(ui::MainWindow& window, const QString& text, bool error);
// Shows the notice at once with the kind, visible window or not.
void show_notice_kind(ui::MainWindow& window, const QString& text, int kind);

// The status line, the tray's tooltip and, when recording could not start, an error notice (held
// back while the window is hidden).
void show_recorder_status(ui::MainWindow& window, const RecordingStatus& status);

// The tray tooltip for a status: "Galvony · Recording" and the like.
QString recorder_status_tooltip(const RecordingStatus& status);

// The program's icon at one size, straight alpha.
QImage app_icon_image(std::uint32_t size);

// Dark window decorations where the window manager honours the GTK hint, and the program's icon in
// every painted size. Reports nothing.
void style_window(QWindow& window);

}  // namespace galvony
