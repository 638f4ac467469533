/*
 * Carries recorder status and short notices to the user, and gives windows their icon and dark
 * frame. A recorder status goes to the window's properties and the tray tooltip, and one that is
 * not recording also becomes an error notice. A notice that may wait sits in a single shared slot
 * while the window is hidden; the direct calls skip that slot. Styling stands apart and needs a
 * window whose platform handle already exists.
 */
#include "notices.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QWindow>
#include <cstring>
#include <string_view>

#include "app_info.h"
#include "icon.h"
#include "tray.h"
#include "ui_notice.h"

namespace galvony {
namespace {

void set_dark_variant(QWindow& window) {
#if QT_CONFIG(xcb)
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    constexpr std::string_view name = "_GTK_THEME_VARIANT";
    constexpr std::string_view type = "UTF8_STRING";
    constexpr std::string_view value = "dark";
    // Both requests go out before either reply is awaited, so the two atoms cost one round trip.
    // The 0 has the server create an atom that does not exist yet.
    auto name_cookie = xcb_intern_atom(connection, 0, name.size(), name.data());
    auto type_cookie = xcb_intern_atom(connection, 0, type.size(), type.data());
    xcb_intern_atom_reply_t* name_reply = xcb_intern_atom_reply(connection, name_cookie, nullptr);
    xcb_intern_atom_reply_t* type_reply = xcb_intern_atom_reply(connection, type_cookie, nullptr);
    if (name_reply && type_reply) {
        // Format 8 counts the length in bytes: 4 for "dark", with no terminating null.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
                            name_reply->atom, type_reply->atom, 8, value.size(), value.data());
        // xcb buffers requests; without the flush the change could sit unsent.
        xcb_flush(connection);
    }
    std::free(name_reply);
    std::free(type_reply);
#else
    (void)window;
#endif
}

}  // namespace

// The slot has no lock, so it must stay on the UI thread.
std::optional<Notice>& pending_notice() {
    static std::optional<Notice> slot;
    return slot;
}

void show_notice(ui::MainWindow& window, const QString& text, int kind) {
    if (window.is_shown()) {
        ui_notice_now(window, text, kind);
    } else {
        pending_notice() = Notice{text, kind};
    }
}

void show_notice_text(ui::MainWindow& window, const QString& text, bool error) {
    ui_notice_now(window, text, error ? 2 : 0);
}

void show_notice_kind(ui::MainWindow& window, const QString& text, int kind) { ui_notice_now(window, text, kind); }

QString recorder_status_tooltip(const RecordingStatus& status) {
    const QString product = QString::fromUtf8(k_product_name);
    switch (status.kind) {
        case RecordingStatus::Kind::Recording:
            return product + QStringLiteral(" \u00B7 Recording");
        case RecordingStatus::Kind::Waiting:
            return product + QStringLiteral(" \u00B7 Waiting for game");
        case RecordingStatus::Kind::NotRecording:
            // Leaves the switch for the shared last return, so the function returns a text for any
            // value.
            break;
    }
    return product + QStringLiteral(" \u00B7 Not recording");
}

void show_recorder_status(ui::MainWindow& window, const RecordingStatus& status) {
    auto& props = window.props();
    const bool recording = status.kind == RecordingStatus::Kind::Recording;
    props.set_recording(recording);
    props.set_status_text(recording                                       ? QStringLiteral("Recording")
                          : status.kind == RecordingStatus::Kind::Waiting ? QStringLiteral("Waiting for game")
                                                                          : QStringLiteral("Not recording"));
    // The text is a label only while recording; when not recording it is the reason shown in the
    // notice below.
    props.set_recording_label(recording ? QString::fromStdString(status.text) : QString());
    tray_tooltip_set(recorder_status_tooltip(status));
    if (status.kind == RecordingStatus::Kind::NotRecording) {
        show_notice(window, QStringLiteral("Could not start recording: ") + QString::fromStdString(status.text), 2);
    }
}

QImage app_icon_image(std::uint32_t size) {
    const auto pixels = app_icon_rgba(size);
    if (pixels.empty()) return {};
    const int side = static_cast<int>(size);
    // The QImage only borrows the pixels; the copy owns them.
    return QImage(pixels.data(), side, side, side * 4, QImage::Format_RGBA8888).copy();
}

void style_window(QWindow& window) {
    // Only a window the platform has made: styling must not create one.
    if (!window.handle()) return;
    // Must follow the handle check, as winId() inside would otherwise create the platform window.
    set_dark_variant(window);
    QIcon icon;
    for (std::uint32_t size : k_app_icon_sizes) icon.addPixmap(QPixmap::fromImage(app_icon_image(size)));
    window.setIcon(icon);
}

}  // namespace galvony
