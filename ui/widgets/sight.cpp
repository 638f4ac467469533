#include "sight.h"

#include <QPointer>
#include <QQuickWindow>
#include <QVariant>
#include <algorithm>

namespace galvony::ui {
namespace {

// What is left in sight around what a view scrolls to, so it does not sit on the very edge.
constexpr qreal k_view_margin = 16;

// How far a view must move its content along one axis to show [start, end] within [0, extent]
// with the margin; a span longer than the room shows its start.
qreal scroll_by(qreal start, qreal end, qreal extent) {
    const qreal room = extent - 2 * k_view_margin;
    if (end - start > room || start < k_view_margin) return start - k_view_margin;
    if (end > extent - k_view_margin) return end - (extent - k_view_margin);
    return 0;
}

// The names of a Flickable's properties along one axis.
struct Axis {
    const char* position;
    const char* origin;
    const char* before;
    const char* after;
    const char* size;
};
constexpr Axis k_vertical{"contentY", "originY", "topMargin", "bottomMargin", "contentHeight"};
constexpr Axis k_horizontal{"contentX", "originX", "leftMargin", "rightMargin", "contentWidth"};

// Moves `flickable`'s content by `by` along `axis`, within its scroll range.
void scroll_flickable(QQuickItem* flickable, const Axis& axis, qreal extent, qreal by) {
    if (by == 0) return;
    const qreal origin = flickable->property(axis.origin).toReal();
    const qreal lowest = origin - flickable->property(axis.before).toReal();
    const qreal highest = std::max(
        lowest, origin + flickable->property(axis.size).toReal() + flickable->property(axis.after).toReal() - extent);
    const qreal now = flickable->property(axis.position).toReal();
    const qreal wanted = std::clamp(now + by, lowest, highest);
    if (wanted != now) flickable->setProperty(axis.position, wanted);
}

// Whether the keys belong to what the user typed into `view`: a field in it has them, or they rest
// at its home after a field let them fall.
bool keys_typed_into(QQuickItem* view, QQuickItem* holder) {
    if (holder && view->isAncestorOf(holder)) return true;
    return view->property("keys_parked").toBool();
}

}  // namespace

void bring_into_sight(QQuickItem* item, const QRectF& rect) {
    if (!item || !item->window()) return;
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable")) continue;
        // Mapped again for each view: an inner one that moved has moved the item within the outer.
        const QRectF in_view = item->mapRectToItem(up, rect);
        scroll_flickable(up, k_vertical, up->height(), scroll_by(in_view.top(), in_view.bottom(), up->height()));
        scroll_flickable(up, k_horizontal, up->width(), scroll_by(in_view.left(), in_view.right(), up->width()));
    }
}

QQuickItem* keys_view_of(const QQuickItem* item) {
    for (QQuickItem* up = item ? item->parentItem() : nullptr; up; up = up->parentItem()) {
        if (up->metaObject()->indexOfMethod("park_keys()") >= 0) return up;
    }
    return nullptr;
}

void Sight::show_answer(QQuickItem* answer) {
    QQuickItem* view = keys_view_of(answer);
    QQuickWindow* shown_in = answer ? answer->window() : nullptr;
    if (!view || !shown_in || !keys_typed_into(view, shown_in->activeFocusItem())) return;
    // Layouts place a message that has just come as the window polishes, before the frame's
    // animations have run; by then a field that takes its keys back after the answer has them.
    QPointer<QQuickItem> watched = answer;
    QPointer<QQuickItem> in_view = view;
    connect(
        shown_in, &QQuickWindow::afterAnimating, answer,
        [watched, in_view, shown_in] {
            if (!watched || !in_view) return;
            QRectF wanted(0, 0, watched->width(), watched->height());
            QQuickItem* holder = shown_in->activeFocusItem();
            if (holder && in_view->isAncestorOf(holder)) {
                wanted = wanted.united(holder->mapRectToItem(watched, QRectF(0, 0, holder->width(), holder->height())));
            }
            bring_into_sight(watched, wanted);
        },
        Qt::SingleShotConnection);
    shown_in->update();
}

}  // namespace galvony::ui
