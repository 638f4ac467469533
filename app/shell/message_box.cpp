/*
 * Shows errors, notes and yes/no questions in modal Qt boxes, and falls back to a text stream
 * while no QApplication exists. It also tests whether the X server can be reached, which has to
 * happen before Qt is started. A failed test is kept for the life of the process, so later calls
 * get the same error without waiting again.
 */
#include "message_box.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "app_info.h"

namespace galvony {
namespace {

constexpr auto k_connect_retry = std::chrono::milliseconds(250);

// The default covers XCB_CONN_ERROR, the one error the connection loop retries.
const char* connection_error_text(int error) {
    switch (error) {
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "an extension it needs is missing";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "a request was too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "the display name cannot be read";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the display has no such screen";
        default:
            return "the connection failed";
    }
}

}  // namespace

bool show_message_box(MessageBoxKind kind, const std::string& text, std::FILE* fallback) {
    // A plain QCoreApplication cannot show widgets either, so the cast fails for it too. A
    // question printed here counts as answered no.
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

std::string start_error_text(const ErrorReport& error) { return "Galvony could not start.\n\n" + error.text(); }

void XcbDisconnect::operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }

Result<void> gui_display_available(std::chrono::milliseconds patience) {
    // The connection is just a probe and is closed again as this statement ends.
    if (auto connection = gui_display_connection(patience); !connection) return std::move(connection.error());
    return {};
}

Result<XcbConnection> gui_display_connection(std::chrono::milliseconds patience) {
    // Another platform plug-in (offscreen, a test's) needs no X server.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Success with an empty connection: a caller must check for null before using it.
    if (platform && *platform && !std::string_view(platform).starts_with("xcb")) return XcbConnection();
    static std::optional<ErrorReport> missing;
    if (missing) return *missing;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return *(missing = ErrorReport("DISPLAY is not set"));
    // Qt ends the process when it cannot connect, so ask the server ourselves first.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The deadline is checked after a try, so even zero patience gets one. With 600 ms and
    // refusals at once, tries come at about 0, 250, 500 and 750 ms, and the last one gives up.
    for (;;) {
        // libxcb checks the display's screen number only when asked for the screen.
        int screen = 0;
        XcbConnection connection(xcb_connect(nullptr, &screen));
        const int error = xcb_connection_has_error(connection.get());
        if (error == 0) return connection;
        // xcb_connect returns an object even on failure, which must be released as well; doing it
        // here keeps none open during the sleep.
        connection.reset();
        // Only a server not (yet) answering may answer later; a bad name or screen stays bad.
        if (error != XCB_CONN_ERROR || std::chrono::steady_clock::now() >= deadline) {
            missing = ErrorReport::from_code(connection_error_text(error), static_cast<std::uint32_t>(error))
                          .context(std::string("cannot connect to the X server at ") + display);
            return *missing;
        }
        std::this_thread::sleep_for(k_connect_retry);
    }
}

}  // namespace galvony
