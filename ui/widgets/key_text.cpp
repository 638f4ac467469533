/*
 * Maps a Qt key code to a one-character text by trying groups in turn: F-keys by offset, named
 * keys by table, letters, the rest of printable ASCII, and last the text of the event itself. The
 * event's text is used only when the code settles nothing.
 */
#include "key_text.h"

namespace galvony::ui {
namespace {

QString one(char16_t c) { return QString(QChar(c)); }

}  // namespace

QString hotkey_key_text(int key, Qt::KeyboardModifiers modifiers, const QString& event_text) {
    // The F-key codes run without gaps, so the offset carries over: F5 gives 0xF704 + 4 = 0xF708.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return one(static_cast<char16_t>(0xF704 + (key - Qt::Key_F1)));
    switch (key) {
        case Qt::Key_Backspace:
            return one(0x0008);
        case Qt::Key_Tab:
        // Qt reports Tab pressed with Shift as Key_Backtab; both are the same key here.
        case Qt::Key_Backtab:
            return one(0x0009);
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return one(0x000A);
        case Qt::Key_Escape:
            return one(0x001B);
        case Qt::Key_Delete:
            return one(0x007F);
        case Qt::Key_Shift:
            return one(0x0010);
        case Qt::Key_Control:
            return one(0x0011);
        case Qt::Key_Alt:
            return one(0x0012);
        case Qt::Key_AltGr:
            return one(0x0013);
        case Qt::Key_CapsLock:
            return one(0x0014);
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
            return one(0x0017);
        case Qt::Key_Super_R:
            return one(0x0018);
        case Qt::Key_Up:
            return one(0xF700);
        case Qt::Key_Down:
            return one(0xF701);
        case Qt::Key_Left:
            return one(0xF702);
        case Qt::Key_Right:
            return one(0xF703);
        case Qt::Key_Insert:
            return one(0xF727);
        case Qt::Key_Home:
            return one(0xF729);
        case Qt::Key_End:
            return one(0xF72B);
        case Qt::Key_PageUp:
            return one(0xF72C);
        case Qt::Key_PageDown:
            return one(0xF72D);
        case Qt::Key_ScrollLock:
            return one(0xF72F);
        case Qt::Key_Pause:
            return one(0xF730);
        case Qt::Key_Print:
        case Qt::Key_SysReq:
            return one(0xF731);
        default:
            break;
    }
    // Must come before the ASCII range, which holds the letters too but only as capitals. Without
    // Shift, Key_A gives 0x41 - 0x41 + 0x61 = 0x61, a small a; Caps Lock plays no part.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        const auto upper = static_cast<char16_t>(key);
        return one(modifiers.testFlag(Qt::ShiftModifier) ? upper : static_cast<char16_t>(upper - 'A' + 'a'));
    }
    // Below 0x7f Qt's key codes are the (shifted) ASCII character itself.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return one(static_cast<char16_t>(key));
    // Other keys with a character of their own (letters of other alphabets) keep it.
    if (event_text.size() == 1 && event_text.at(0).isPrint()) return event_text;
    // Reached with empty or unprintable text, and with a character that takes two UTF-16 units, as
    // its size is 2.
    return {};
}

}  // namespace galvony::ui
