#include "ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>

namespace galvony {
namespace {

// The UI thread's side of the hand-over: the object whose thread runs the posts, and whether its
// event loop still takes them. `mutex` guards both; a post holds it while it queues, so the
// receiver cannot go away in between.
struct Gate {
    std::mutex mutex;
    QObject* receiver = nullptr;
    bool accepting = false;
};

Gate& gate() {
    static Gate instance;
    return instance;
}

void close_gate(bool receiver_gone) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.accepting = false;
    if (receiver_gone) g.receiver = nullptr;
}

// The loop takes no more work: posts fail from now on, and what was posted and has not run is released
// unrun at once, not when the application goes, so that whoever waits on it learns now.
void stop_taking_work() {
    Gate& g = gate();
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(g.mutex);
        g.accepting = false;
        receiver = g.receiver;
    }
    // Never with no receiver: that would drop every object's posted events.
    if (receiver) QCoreApplication::removePostedEvents(receiver, QEvent::MetaCall);
}

}  // namespace

namespace detail {

bool post_to_ui_thread(std::function<void()> work) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (!g.accepting || !g.receiver) return false;
    return QMetaObject::invokeMethod(g.receiver, std::move(work), Qt::QueuedConnection);
}

}  // namespace detail

void ui_thread_attach() {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (!g.receiver) {
        // A child of the application: it goes, and the gate closes, when the application does.
        auto* receiver = new QObject(app);
        QObject::connect(receiver, &QObject::destroyed, [] { close_gate(true); });
        QObject::connect(app, &QCoreApplication::aboutToQuit, receiver, [] { stop_taking_work(); });
        g.receiver = receiver;
    }
    g.accepting = true;
}

bool invoke_on_ui_thread(std::function<void()> continuation) {
    return detail::post_to_ui_thread(std::move(continuation));
}

void ui_exit(int code) {
    stop_taking_work();
    QCoreApplication::exit(code);
}

bool ui_quit() {
    return detail::post_to_ui_thread([] { ui_exit(0); });
}

}  // namespace galvony
