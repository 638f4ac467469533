#include "text_field_base.h"

#include <QFocusEvent>
#include <QQuickWindow>
#include <QRectF>
#include <QVariant>

#include "sight.h"

namespace galvony::ui {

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

QQuickItem* TextFieldBase::keys_view() const { return keys_view_of(this); }

bool TextFieldBase::fell_to(QQuickItem* holder, QQuickItem* view) const {
    if (!holder || !input_ || !holder->isAncestorOf(input_)) return false;
    return holder == view || view->isAncestorOf(holder);
}

void TextFieldBase::show_in_view() {
    if (!input_) return;
    bring_into_sight(this, QRectF(0, 0, width(), height()));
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
