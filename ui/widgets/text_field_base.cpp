#include "text_field_base.h"

#include <QFocusEvent>
#include <QQuickWindow>
#include <QRectF>
#include <QVariant>
#include <algorithm>

namespace galvony::ui {
namespace {

// What is left in sight around a field that a view scrolls to, so it does not sit on the very edge.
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

}  // namespace

TextFieldBase::TextFieldBase(QQuickItem* parent) : QQuickItem(parent) {}

void TextFieldBase::set_text(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit text_changed();
}

void TextFieldBase::set_input(QQuickItem* input) {
    if (input == input_) return;
    if (input_) input_->removeEventFilter(this);
    input_ = input;
    if (input_) input_->installEventFilter(this);
    emit input_item_changed();
}

void TextFieldBase::input_changed(const QString& shown) {
    if (shown == text_) return;
    set_text(shown);
    emit edited();
}

bool TextFieldBase::take_fallen_keys() {
    QQuickItem* view = keys_view();
    if (!input_ || !view || !view->property("keys_parked").toBool()) return false;
    input_->forceActiveFocus();
    return true;
}

bool TextFieldBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched != input_) return false;
    if (event->type() == QEvent::FocusIn) {
        // Not for a click, which lands on what the user sees, nor for the window coming back to the
        // front, which must not undo the user's own scrolling.
        switch (static_cast<QFocusEvent*>(event)->reason()) {
            case Qt::TabFocusReason:
            case Qt::BacktabFocusReason:
            case Qt::ShortcutFocusReason:
            case Qt::OtherFocusReason:
                show_in_view();
                show_in_view_after_layout();
                break;
            default:
                break;
        }
    } else if (event->type() == QEvent::FocusOut) {
        // Qt Quick has already given the keys to the nearest focus scope around the input when the
        // input is disabled, hidden or taken out; this runs before that scope hears of it.
        QQuickWindow* shown_in = window();
        QQuickItem* view = keys_view();
        if (shown_in && view && static_cast<QFocusEvent*>(event)->reason() == Qt::OtherFocusReason &&
            fell_to(shown_in->activeFocusItem(), view)) {
            // A function of QML answers a variant.
            QVariant parked;
            QMetaObject::invokeMethod(view, "park_keys", Q_RETURN_ARG(QVariant, parked));
            parked_in_ = parked.toBool() && !isEnabled() ? view : nullptr;
        }
    }
    return false;
}

void TextFieldBase::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemEnabledHasChanged && value.boolValue && parked_in_) take_keys_back();
}

QQuickItem* TextFieldBase::keys_view() const {
    for (QQuickItem* up = parentItem(); up; up = up->parentItem()) {
        if (up->metaObject()->indexOfMethod("park_keys()") >= 0) return up;
    }
    return nullptr;
}

bool TextFieldBase::fell_to(QQuickItem* holder, QQuickItem* view) const {
    if (!holder || !input_ || !holder->isAncestorOf(input_)) return false;
    return holder == view || view->isAncestorOf(holder);
}

void TextFieldBase::show_in_view() {
    if (!input_ || !window()) return;
    const QRectF own(0, 0, width(), height());
    for (QQuickItem* up = parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable")) continue;
        // Mapped again for each view: an inner one that moved has moved the field within the outer.
        const QRectF in_view = mapRectToItem(up, own);
        scroll_flickable(up, k_vertical, up->height(), scroll_by(in_view.top(), in_view.bottom(), up->height()));
        scroll_flickable(up, k_horizontal, up->width(), scroll_by(in_view.left(), in_view.right(), up->width()));
    }
}

void TextFieldBase::show_in_view_after_layout() {
    QQuickWindow* shown_in = window();
    if (!shown_in) return;
    QObject::disconnect(after_layout_);
    // Layouts place their items as the window polishes, before the frame's animations have run.
    after_layout_ = connect(shown_in, &QQuickWindow::afterAnimating, this, [this] {
        QObject::disconnect(after_layout_);
        if (input_ && input_->hasActiveFocus()) show_in_view();
    });
    shown_in->update();
}

void TextFieldBase::take_keys_back() {
    // After the events of this turn: a step that is done with this field removes it in the same turn
    // as it enables it again, and then the keys stay at their home.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QQuickItem* view = parked_in_;
            parked_in_ = nullptr;
            if (!view || !input_ || !window() || !isVisible() || !isEnabled()) return;
            if (view->property("keys_parked").toBool()) input_->forceActiveFocus();
        },
        Qt::QueuedConnection);
}

}  // namespace galvony::ui
