/*
 * Runs one round of picking: toggle raises the state's picking flag, takes the focus and suspends
 * the old hotkey, after which key presses go to the state as text and modifiers. Escape, a second
 * toggle or loss of focus ends the round through end_pick, which clears the flag and applies the
 * hotkey again. The flag lives in the state object, so without one the item does nothing.
 */
#include "hotkey_key_capture.h"

#include <QKeyEvent>

#include "key_text.h"

namespace galvony::ui {

HotkeyKeyCapture::HotkeyKeyCapture(QQuickItem* parent) : QQuickItem(parent) {}

void HotkeyKeyCapture::set_window_state(MainWindowState* state) {
    if (state == state_) return;
    state_ = state;
    emit window_state_changed();
}

void HotkeyKeyCapture::toggle() {
    if (!state_) return;
    if (state_->hotkey_picking()) {
        end_pick();
        return;
    }
    state_->set_hotkey_picking(true);
    // Key events go to the item with active focus, so without this no press would reach
    // keyPressEvent.
    forceActiveFocus(Qt::MouseFocusReason);
    // Unregistering the old hotkey first keeps a press of it while picking from saving a clip.
    state_->suspend_hotkey();
}

void HotkeyKeyCapture::end_pick() {
    if (!state_) return;
    state_->set_hotkey_picking(false);
    state_->apply_hotkey();
}

void HotkeyKeyCapture::keyPressEvent(QKeyEvent* event) {
    if (!state_ || !state_->hotkey_picking()) {
        // Ignored, the event goes on to the parent item.
        event->ignore();
        return;
    }
    event->accept();
    if (event->key() == Qt::Key_Escape) {
        end_pick();
        return;
    }
    // A held key is one press: the repeats are swallowed.
    if (event->isAutoRepeat()) return;
    const auto modifiers = event->modifiers();
    state_->hotkey_captured(hotkey_key_text(event->key(), modifiers, event->text()),
                            modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::AltModifier),
                            modifiers.testFlag(Qt::ShiftModifier), modifiers.testFlag(Qt::MetaModifier));
}

void HotkeyKeyCapture::focusOutEvent(QFocusEvent* event) {
    QQuickItem::focusOutEvent(event);
    // The check keeps a focus loss outside picking from applying the hotkey again.
    if (state_ && state_->hotkey_picking()) end_pick();
}

}  // namespace galvony::ui
