#include "click_guard.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <utility>

namespace galvony::ui {

namespace {

PointerPress press_of(const QMouseEvent& event) { return {event.timestamp(), event.scenePosition(), event.button()}; }

// Walks the items as the window hands a press to them: the children on top first, nothing outside
// an item that clips, nothing hidden or disabled.
void collect_takers(QQuickItem& item, const PointerPress& press, std::vector<QQuickItem*>& out) {
    if (!item.isVisible() || !item.isEnabled()) return;
    const QPointF local = item.mapFromScene(press.position);
    if (item.clip() && !item.contains(local)) return;
    QList<QQuickItem*> children = item.childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto child = children.crbegin(); child != children.crend(); ++child) collect_takers(**child, press, out);
    if ((item.acceptedMouseButtons() & press.button) && item.contains(local)) out.push_back(&item);
}

}  // namespace

bool PointerPress::continued_by(const PointerPress& next) const {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const double reach = hints->mouseDoubleClickDistance();
    return next.button == button && next.timestamp >= timestamp &&
           next.timestamp - timestamp < static_cast<quint64>(hints->mouseDoubleClickInterval()) &&
           std::abs(next.position.x() - position.x()) <= reach && std::abs(next.position.y() - position.y()) <= reach;
}

void ClickGuard::install() {
    static QPointer<ClickGuard> installed;
    QCoreApplication* app = QCoreApplication::instance();
    if (installed || !app) return;
    installed = new ClickGuard(app);
    app->installEventFilter(installed);
}

ClickGuard::Takers ClickGuard::takers_at(QQuickWindow& window, const PointerPress& press) {
    std::vector<QQuickItem*> items;
    collect_takers(*window.contentItem(), press, items);
    Takers takers;
    takers.reserve(items.size());
    for (QQuickItem* item : items) {
        takers.push_back({item, item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))});
    }
    return takers;
}

bool ClickGuard::same(const Takers& before, const Takers& now) {
    // A taker that is gone counts as changed even where a new one took its place in memory.
    return std::equal(before.begin(), before.end(), now.begin(), now.end(), [](const Taker& a, const Taker& b) {
        return a.item && a.item == b.item && a.scene_rect == b.scene_rect;
    });
}

bool ClickGuard::pressed(QQuickWindow& window, const PointerPress& press) {
    const bool continues = window_ == &window && last_press_ && last_press_->continued_by(press);
    last_press_ = press;
    holding_ = continues && run_held_;
    if (holding_) return true;
    Takers now = takers_at(window, press);
    if (continues && !same(aimed_at_, now)) {
        run_held_ = holding_ = true;
        return true;
    }
    window_ = &window;
    aimed_at_ = std::move(now);
    run_held_ = false;
    return false;
}

bool ClickGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            break;
        default:
            return false;
    }
    auto* window = qobject_cast<QQuickWindow*>(watched);
    if (!window) return false;
    const auto& mouse = *static_cast<QMouseEvent*>(event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            return pressed(*window, press_of(mouse));
        case QEvent::MouseButtonDblClick:
            return holding_;
        case QEvent::MouseMove:
            // A move with no button down ends a held click whose release went elsewhere.
            if (mouse.buttons() == Qt::NoButton) holding_ = false;
            return holding_;
        default:
            if (!holding_ || !last_press_ || mouse.button() != last_press_->button) return false;
            holding_ = false;
            return true;
    }
}

}  // namespace galvony::ui
