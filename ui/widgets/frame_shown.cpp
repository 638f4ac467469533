#include "frame_shown.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPointerEvent>
#include <QQuickWindow>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace galvony::ui {

namespace {

// Whether server time `a` comes after `b`; the server's clock wraps.
bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

// A hidden window of our own carries the marker: no other client hears of it, and its property
// changes come back whatever events Qt asks for on its own windows.
struct FrameShown::X11 {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t atom = 0;

    static std::unique_ptr<X11> open() {
        auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* connection = native ? native->connection() : nullptr;
        if (!connection) return nullptr;
        static constexpr char name[] = "_GALVONY_FRAME_SHOWN";
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr),
            &std::free);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        if (!atom || !screen) return nullptr;
        auto x11 = std::make_unique<X11>();
        x11->connection = connection;
        x11->atom = atom->atom;
        x11->window = xcb_generate_id(connection);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, x11->window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_flush(connection);
        return x11;
    }
    ~X11() {
        xcb_destroy_window(connection, window);
        xcb_flush(connection);
    }

    // Goes to the server behind the frame just handed over; it comes back as a property change
    // stamped with the server's time, after every input event the server made before it.
    void send() {
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, atom, XCB_ATOM_INTEGER, 32, 0, nullptr);
        xcb_flush(connection);
    }
    // The server time of a marker, or none for any other event.
    std::optional<std::uint32_t> time_of(const xcb_generic_event_t* event) const {
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return std::nullopt;
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (change->window != window || change->atom != atom) return std::nullopt;
        return change->time;
    }
};

FrameShown& FrameShown::of(QWindow& window) {
    if (auto* found = window.findChild<FrameShown*>(QString(), Qt::FindDirectChildrenOnly)) return *found;
    return *new FrameShown(window);
}

bool FrameShown::on_server_clock() {
    auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return native && native->connection();
}

FrameShown::FrameShown(QWindow& window) : QObject(&window), x11_(X11::open()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(&window)) {
        connect(quick, &QQuickWindow::frameSwapped, this, &FrameShown::frame_handed_over);
    }
    if (x11_) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        window.installEventFilter(this);
    }
}

FrameShown::~FrameShown() {
    if (x11_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

void FrameShown::after_next_frame(QObject* owner, std::function<void()> shown) {
    after_next_frame(owner, [shown = std::move(shown)](ShownAt) { shown(); });
}

void FrameShown::after_next_frame(QObject* owner, std::function<void(ShownAt)> shown) {
    waiting_.push_back({owner, std::move(shown)});
}

void FrameShown::after_drawn(QObject* owner, std::function<void(ShownAt)> shown) {
    hand_over({{owner, std::move(shown)}});
}

void FrameShown::catch_up(quint64 made_at) {
    if (x11_ && !frames_.empty() && frames_.front().server_time) answer(static_cast<std::uint32_t>(made_at));
}

void FrameShown::frame_handed_over() {
    emit handing_over();
    hand_over(std::exchange(waiting_, {}));
}

void FrameShown::hand_over(std::vector<Waiter> waiters) {
    if (waiters.empty()) return;
    if (!x11_) {
        run(std::move(waiters), std::nullopt);
        return;
    }
    // Sent through the connection the window drew through, so it comes back after what was drawn.
    x11_->send();
    frames_.push_back({std::move(waiters), std::nullopt});
}

bool FrameShown::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    const auto time = x11_->time_of(static_cast<const xcb_generic_event_t*>(message));
    if (!time) return false;
    marker_back(*time);
    return true;
}

void FrameShown::marker_back(std::uint32_t server_time) {
    for (Frame& frame : frames_) {
        if (!frame.server_time) {
            frame.server_time = server_time;
            break;
        }
    }
    // The input read before the marker goes to the window once the events read so far are
    // handled; a call from the queue comes after them.
    QMetaObject::invokeMethod(
        this, [this] { answer(std::nullopt); }, Qt::QueuedConnection);
}

bool FrameShown::eventFilter(QObject*, QEvent* event) {
    // Input read together with the marker but made after it finds the frame already shown.
    if (event->isPointerEvent()) catch_up(static_cast<QPointerEvent*>(event)->timestamp());
    return false;
}

void FrameShown::answer(std::optional<std::uint32_t> made_at) {
    while (!frames_.empty() && frames_.front().server_time &&
           (!made_at || later(*made_at, *frames_.front().server_time))) {
        std::vector<Waiter> waiters = std::move(frames_.front().waiters);
        const ShownAt server_time = frames_.front().server_time;
        frames_.pop_front();
        run(std::move(waiters), server_time);
    }
}

void FrameShown::run(std::vector<Waiter> waiters, ShownAt server_time) {
    for (Waiter& waiter : waiters) {
        if (waiter.owner) waiter.shown(server_time);
    }
}

}  // namespace galvony::ui
