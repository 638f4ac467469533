#include "dialog_click_guard.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QStyleHints>
#include <cmath>

namespace galvony::ui {

namespace {

PointerPress press_of(const QMouseEvent& event) { return {event.timestamp(), event.scenePosition(), event.button()}; }

// Lives on the window after a dialog went, until the run of clicks that began on the dialog ends:
// each press that makes a double-click with the one before is held back, with the rest of its click.
class ClickRunTail final : public QObject {
public:
    ClickRunTail(QQuickWindow& window, const PointerPress& last) : QObject(&window), last_(last) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (over_) return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                const PointerPress press = press_of(*static_cast<QMouseEvent*>(event));
                if (!last_.continued_by(press)) {
                    over_ = true;
                    deleteLater();
                    return false;
                }
                last_ = press;
                held_ = true;
                return true;
            }
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
                return held_;
            case QEvent::MouseButtonRelease:
                if (!held_ || static_cast<QMouseEvent*>(event)->button() != last_.button) return false;
                held_ = false;
                return true;
            default:
                return false;
        }
    }

private:
    PointerPress last_;
    bool held_ = false;
    bool over_ = false;
};

}  // namespace

bool PointerPress::continued_by(const PointerPress& next) const {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const double reach = hints->mouseDoubleClickDistance();
    return next.button == button && next.timestamp >= timestamp &&
           next.timestamp - timestamp < static_cast<quint64>(hints->mouseDoubleClickInterval()) &&
           std::abs(next.position.x() - position.x()) <= reach && std::abs(next.position.y() - position.y()) <= reach;
}

DialogClickGuard::DialogClickGuard(QQuickItem* parent) : QQuickItem(parent) {}

DialogClickGuard::~DialogClickGuard() { leave_window(); }

void DialogClickGuard::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change != ItemSceneChange) return;
    leave_window();
    window_ = value.window;
    if (window_) window_->installEventFilter(this);
}

bool DialogClickGuard::eventFilter(QObject*, QEvent* event) {
    // The dialog covers the window: every press while it is there is one of its clicks.
    if (event->type() == QEvent::MouseButtonPress) last_press_ = press_of(*static_cast<QMouseEvent*>(event));
    return false;
}

void DialogClickGuard::leave_window() {
    if (!window_) return;
    window_->removeEventFilter(this);
    if (last_press_) new ClickRunTail(*window_, *last_press_);
    last_press_.reset();
    window_ = nullptr;
}

}  // namespace galvony::ui
