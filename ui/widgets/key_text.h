#pragma once

#include <QString>
#include <Qt>

namespace galvony::ui {

// The text a key press reports to MainWindow.hotkey_captured, from its key code (X11 gives F-keys
// and arrows no text, and Ctrl turns letters into control characters). Keys without a printable
// character come as the private characters the hotkey reader knows: Backspace U+0008, Tab U+0009,
// Enter U+000A, Escape U+001B, Delete U+007F, modifier keys U+0010..U+0018, arrows U+F700..U+F703,
// F1..F24 U+F704..U+F71B, Insert U+F727, Home U+F729, End U+F72B, Page Up U+F72C,
// Page Down U+F72D, Scroll Lock U+F72F, Pause U+F730, Print Screen U+F731.
QString hotkey_key_text(int key, Qt::KeyboardModifiers modifiers, const QString& event_text);

}  // namespace galvony::ui
