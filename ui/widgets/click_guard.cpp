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

PointerPress press_of(const QMouseEvent& event) { return {event.timestamp(), event.globalPosition(), event.button()}; }

// Walks the items as the window hands a press to them: the children on top first, nothing outside
// an item that clips, nothing hidden or disabled.
void collect_takers(QQuickItem& item, QPointF scene_position, Qt::MouseButton button, std::vector<QQuickItem*>& out) {
    if (!item.isVisible() || !item.isEnabled()) return;
    const QPointF local = item.mapFromScene(scene_position);
    if (item.clip() && !item.contains(local)) return;
    QList<QQuickItem*> children = item.childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto child = children.crbegin(); child != children.crend(); ++child) {
        collect_takers(**child, scene_position, button, out);
    }
    if ((item.acceptedMouseButtons() & button) && item.contains(local)) out.push_back(&item);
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

ClickGuard::Takers ClickGuard::takers_at(QWindow& window, QPointF screen_position, Qt::MouseButton button) {
    auto* quick = qobject_cast<QQuickWindow*>(&window);
    if (!quick) return {{&window, window.geometry()}};
    std::vector<QQuickItem*> items;
    collect_takers(*quick->contentItem(), quick->mapFromGlobal(screen_position), button, items);
    Takers takers;
    takers.reserve(items.size());
    for (QQuickItem* item : items) takers.push_back({item, screen_rect_of(*item).value_or(QRectF())});
    return takers;
}

std::optional<QRectF> ClickGuard::screen_rect_of(QObject& target) {
    if (auto* item = qobject_cast<QQuickItem*>(&target)) {
        if (!item->window()) return std::nullopt;
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
            .translated(item->window()->mapToGlobal(QPointF(0, 0)));
    }
    if (auto* window = qobject_cast<QWindow*>(&target)) return window->geometry();
    return std::nullopt;
}

bool ClickGuard::same(const Takers& before, const Takers& now) {
    // A taker that is gone counts as changed even where a new one took its place in memory.
    return std::equal(before.begin(), before.end(), now.begin(), now.end(), [](const Taker& a, const Taker& b) {
        return a.target && a.target == b.target && a.screen_rect == b.screen_rect;
    });
}

bool ClickGuard::takes_up(const std::optional<Taker>& let_go, const Takers& now) {
    return let_go && let_go->target && !now.empty() && now.front().target == let_go->target &&
           now.front().screen_rect == let_go->screen_rect;
}

bool ClickGuard::pressed(QWindow& window, const PointerPress& press) {
    const bool continues = last_press_ && last_press_->continued_by(press);
    const std::optional<Taker> let_go = std::exchange(let_go_, std::nullopt);
    last_press_ = press;
    down_ = dragged_ = false;
    holding_ = continues && run_held_;
    if (holding_) return true;
    Takers now = takers_at(window, press.position, press.button);
    if (continues && !same(aimed_at_, now) && !takes_up(let_go, now)) {
        run_held_ = holding_ = true;
        return true;
    }
    aimed_at_ = std::move(now);
    run_held_ = false;
    down_ = true;
    return false;
}

void ClickGuard::moved(const QPointF& position, Qt::MouseButtons buttons) {
    // A move with no button down ends a held click whose release went elsewhere.
    if (buttons == Qt::NoButton) holding_ = down_ = false;
    if (down_ && position != last_press_->position) dragged_ = true;
}

bool ClickGuard::released(Qt::MouseButton button) {
    if (!last_press_ || button != last_press_->button) return false;
    // What the press took and dragged moved, if it did, under the user's hand and eyes: where it
    // lies as they let go is what they aim a next press at. Taken before the release acts, so what
    // the release itself changes still counts as changed.
    QObject* taken = down_ && dragged_ && !aimed_at_.empty() ? aimed_at_.front().target.data() : nullptr;
    if (const auto rect = taken ? screen_rect_of(*taken) : std::nullopt) let_go_ = Taker{taken, *rect};
    down_ = dragged_ = false;
    return std::exchange(holding_, false);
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
    // Every window of the process, Qt Quick's and the widgets' alike; a widget then gets the event
    // from its window, which has already had its say.
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window) return false;
    const auto& mouse = *static_cast<QMouseEvent*>(event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            return pressed(*window, press_of(mouse));
        case QEvent::MouseButtonDblClick:
            return holding_;
        case QEvent::MouseMove:
            moved(mouse.globalPosition(), mouse.buttons());
            return holding_;
        default:
            return released(mouse.button());
    }
}

}  // namespace galvony::ui
