#include "message_box.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <string_view>

#include "app_info.h"

namespace galvony {

bool show_message_box(MessageBoxKind kind, const std::string& text, std::FILE* fallback) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        std::fprintf(fallback, "%s\n", text.c_str());
        std::fflush(fallback);
        return false;
    }
    const QString title = QString::fromUtf8(k_product_name);
    const QString body = QString::fromStdString(text);
    switch (kind) {
        case MessageBoxKind::Error:
            QMessageBox::critical(nullptr, title, body);
            return false;
        case MessageBoxKind::Information:
            QMessageBox::information(nullptr, title, body);
            return false;
        case MessageBoxKind::Question:
            return QMessageBox::question(nullptr, title, body, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    return false;
}

bool gui_display_available() {
    // Another platform plug-in (offscreen, a test's) needs no X server.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && !std::string_view(platform).starts_with("xcb")) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    // Qt ends the process when it cannot connect, so ask the server ourselves first.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return connected;
}

}  // namespace galvony
