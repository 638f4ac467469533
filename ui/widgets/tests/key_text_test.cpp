// The text a key press hands to the hotkey reader, from its key code.
#include "key_text.h"

#include <gtest/gtest.h>

namespace galvony::ui {
namespace {

// One key press and the text it must become; each row sets all five fields, in this order.
struct KeyCase {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    // The text the key event itself carries, which may be absent or a control character, so it can
    // differ from `expected`.
    QString event_text;
    QString expected;
};

// Function keys count up from F1: F8 is 0xF704 + 7 = 0xF70B, and F24 is 0xF704 + 23 = 0xF71B. Held
// modifiers add nothing of their own to the result, so Shift+Tab gives the same 0x09 as Tab. With
// Ctrl held the event's text is no guide: Ctrl+Shift+z arrives as 0x1A and must still read "Z",
// while Ctrl+a must read "a", in lower case because Shift is up.
TEST(HotkeyKeyText, KeyCodesBecomeTheReadersCharacters) {
    // A null string, for events that bring no text.
    const QString none;
    const KeyCase cases[] = {
        {"F1", Qt::Key_F1, {}, none, QString(QChar(0xF704))},
        {"F8 (X11 gives no text)", Qt::Key_F8, {}, none, QString(QChar(0xF70B))},
        {"F24", Qt::Key_F24, {}, none, QString(QChar(0xF71B))},
        {"Escape", Qt::Key_Escape, {}, "\x1b", QString(QChar(0x1B))},
        {"Backspace", Qt::Key_Backspace, {}, "\b", QString(QChar(0x08))},
        {"Tab", Qt::Key_Tab, {}, "\t", QString(QChar(0x09))},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, none, QString(QChar(0x09))},
        {"Enter", Qt::Key_Return, {}, "\r", QString(QChar(0x0A))},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, "\r", QString(QChar(0x0A))},
        {"Delete", Qt::Key_Delete, {}, none, QString(QChar(0x7F))},
        {"Shift alone", Qt::Key_Shift, Qt::ShiftModifier, none, QString(QChar(0x10))},
        {"Ctrl alone", Qt::Key_Control, Qt::ControlModifier, none, QString(QChar(0x11))},
        {"Alt alone", Qt::Key_Alt, Qt::AltModifier, none, QString(QChar(0x12))},
        {"Super alone", Qt::Key_Super_L, Qt::MetaModifier, none, QString(QChar(0x17))},
        {"Up", Qt::Key_Up, {}, none, QString(QChar(0xF700))},
        {"Right", Qt::Key_Right, {}, none, QString(QChar(0xF703))},
        {"Insert", Qt::Key_Insert, {}, none, QString(QChar(0xF727))},
        {"Home", Qt::Key_Home, {}, none, QString(QChar(0xF729))},
        {"End", Qt::Key_End, {}, none, QString(QChar(0xF72B))},
        {"Page Up", Qt::Key_PageUp, {}, none, QString(QChar(0xF72C))},
        {"Page Down", Qt::Key_PageDown, {}, none, QString(QChar(0xF72D))},
        {"Scroll Lock", Qt::Key_ScrollLock, {}, none, QString(QChar(0xF72F))},
        {"Pause", Qt::Key_Pause, {}, none, QString(QChar(0xF730))},
        {"Print Screen", Qt::Key_Print, {}, none, QString(QChar(0xF731))},
        {"a", Qt::Key_A, {}, "a", "a"},
        {"Ctrl+a (X11 text is a control character)", Qt::Key_A, Qt::ControlModifier, "\x01", "a"},
        {"Shift+a", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
        {"Ctrl+Shift+z", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "\x1a", "Z"},
        {"7", Qt::Key_7, {}, "7", "7"},
        {"keypad 7", Qt::Key_7, Qt::KeypadModifier, "7", "7"},
        {"Shift+1", Qt::Key_Exclam, Qt::ShiftModifier, "!", "!"},
        {"Ctrl+minus", Qt::Key_Minus, Qt::ControlModifier, "\x1f", "-"},
        {"space", Qt::Key_Space, {}, " ", " "},
        {"backquote", Qt::Key_QuoteLeft, {}, "`", "`"},
        {"a letter of another alphabet", Qt::Key_Adiaeresis, {}, QString(QChar(0xE4)), QString(QChar(0xE4))},
        {"a key with nothing to show", Qt::Key_VolumeUp, {}, none, ""},
    };
    for (const KeyCase& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and `what` names
        // the row that failed. QString's == treats null and empty as equal, so the volume key's
        // row accepts either.
        EXPECT_EQ(hotkey_key_text(c.key, c.modifiers, c.event_text), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace galvony::ui
