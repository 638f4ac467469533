/*
 * Converts hotkeys to display text and back, and turns a key press reported as text into a hotkey
 * or a reason to refuse it. Writing and parsing share one table of names indexed by the numeric
 * value of Key, so the table and the enum must change together. Key presses take a separate path
 * that works from character codes and ranges of Key and does not use the names. No function keeps
 * state between calls, so they can be called in any order.
 */
#include "hotkey.h"

#include <array>

namespace galvony {

namespace {

// Display names in the order of Key.
constexpr std::array<std::string_view, key_count> key_names{
    // clang-format off
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "Num 0", "Num 1", "Num 2", "Num 3", "Num 4", "Num 5", "Num 6", "Num 7", "Num 8", "Num 9",
    "Num +", "Num -", "Num *", "Num /", "Num .",
    "Insert", "Delete", "Home", "End", "Page Up", "Page Down",
    "Up", "Down", "Left", "Right",
    "Space", "Enter", "Tab", "Backspace",
    "Pause", "Scroll Lock", "Print Screen",
    "`", "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/",
    // clang-format on
};

// The prefix includes its plus sign, so stripping it leaves just the rest: "Ctrl+Num +" becomes
// the Ctrl bit and "Num +".
struct Modifier {
    std::uint32_t bit;
    std::string_view prefix;
};

// Display order.
constexpr std::array<Modifier, 4> modifiers{{
    {hotkey_mod_ctrl, "Ctrl+"},
    {hotkey_mod_alt, "Alt+"},
    {hotkey_mod_shift, "Shift+"},
    {hotkey_mod_win, "Win+"},
}};

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// A negative value would wrap to a huge index, so the single comparison covers both ends. The "?"
// fallback is no entry of the table, so hotkey_parse does not turn it back into the key.
std::string_view key_display_name(Key key) {
    const auto index = static_cast<std::size_t>(key);
    return index < key_names.size() ? key_names[index] : "?";
}

// The order comes from the modifiers table, not from the bits: Shift and Ctrl with F5 give
// "Ctrl+Shift+F5". Bits missing from that table leave no trace in the text.
std::string key_name(const Hotkey& hotkey) {
    std::string text;
    for (const auto& modifier : modifiers) {
        if (hotkey.modifiers & modifier.bit) {
            text += modifier.prefix;
        }
    }
    text += key_display_name(hotkey.key);
    return text;
}

Hotkey hotkey_parse(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    std::uint32_t bits = 0;
    // Passes repeat until one strips nothing, so modifiers may come in any order. With
    // "Shift+Ctrl+A" the first pass takes Shift, the second Ctrl, and the third ends the loop. A
    // repeated modifier just sets the same bit again.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const auto& modifier : modifiers) {
            if (text.starts_with(modifier.prefix)) {
                bits |= modifier.bit;
                text.remove_prefix(modifier.prefix.size());
                stripped = true;
            }
        }
    }
    // The remainder must match a name exactly, case and inner spaces included: "Ctrl+a" and "Ctrl+
    // A" both fail.
    for (std::size_t i = 0; i < key_names.size(); ++i) {
        if (key_names[i] == text) {
            return Hotkey{bits, static_cast<Key>(i)};
        }
    }
    // Modifiers already collected are dropped as well, so a failed parse yields the plain default.
    return Hotkey{};
}

namespace {

// Keys reached by a character of their own, the shifted characters of a US keyboard included.
std::optional<Key> key_of_character(char16_t c) {
    // Letters, digits and F1 to F24 are missing here because the caller handles those ranges
    // first. A shifted character maps to the key that types it, so '!' gives Digit1.
    switch (c) {
        case 0x0008:
            return Key::Backspace;
        case 0x0009:
            return Key::Tab;
        case 0x000A:
            return Key::Enter;
        case u' ':
            return Key::Space;
        case 0x007F:
            return Key::Delete;
        case 0xF700:
            return Key::ArrowUp;
        case 0xF701:
            return Key::ArrowDown;
        case 0xF702:
            return Key::ArrowLeft;
        case 0xF703:
            return Key::ArrowRight;
        case 0xF727:
            return Key::Insert;
        case 0xF729:
            return Key::Home;
        case 0xF72B:
            return Key::End;
        case 0xF72C:
            return Key::PageUp;
        case 0xF72D:
            return Key::PageDown;
        case 0xF72F:
            return Key::ScrollLock;
        case 0xF730:
            return Key::Pause;
        case 0xF731:
            return Key::PrintScreen;
        case u'!':
            return Key::Digit1;
        case u'@':
            return Key::Digit2;
        case u'#':
            return Key::Digit3;
        case u'$':
            return Key::Digit4;
        case u'%':
            return Key::Digit5;
        case u'^':
            return Key::Digit6;
        case u'&':
            return Key::Digit7;
        case u'*':
            return Key::Digit8;
        case u'(':
            return Key::Digit9;
        case u')':
            return Key::Digit0;
        case u'"':
        case u'\'':
            return Key::Quote;
        case u'+':
        case u'=':
            return Key::Equal;
        case u',':
        case u'<':
            return Key::Comma;
        case u'-':
        case u'_':
            return Key::Minus;
        case u'.':
        case u'>':
            return Key::Period;
        case u'/':
        case u'?':
            return Key::Slash;
        case u':':
        case u';':
            return Key::Semicolon;
        case u'[':
        case u'{':
            return Key::BracketLeft;
        case u'\\':
        case u'|':
            return Key::Backslash;
        case u']':
        case u'}':
            return Key::BracketRight;
        case u'`':
        case u'~':
            return Key::Backquote;
        default:
            return std::nullopt;
    }
}

// Must be consulted before key_of_character, which would take '*' for Digit8 and '+' for Equal.
// Other keypad characters, such as Enter's, fall through to that function.
std::optional<Key> keypad_key_of_character(char16_t c) {
    switch (c) {
        case u'*':
            return Key::NumpadMultiply;
        case u'+':
            return Key::NumpadAdd;
        case u'-':
            return Key::NumpadSubtract;
        case u'.':
            return Key::NumpadDecimal;
        case u'/':
            return Key::NumpadDivide;
        default:
            return std::nullopt;
    }
}

// Relies on consecutive enum values within each run of keys and checks no bounds; callers test the
// character's range first.
Key offset(Key first, int by) { return static_cast<Key>(static_cast<int>(first) + by); }

bool may_stand_alone(Key key) {
    if (key >= Key::F1 && key <= Key::F24) return true;
    switch (key) {
        case Key::End:
        case Key::Home:
        case Key::Insert:
        case Key::PageDown:
        case Key::PageUp:
        case Key::ScrollLock:
        case Key::Pause:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The result holds a key, or a refusal, or no key and no refusal set here when the text is not
// recognised. The modifiers are filled in whichever way it ends.
HotkeyCode hotkey_code_from_key_text(std::u16string_view text, std::uint32_t modifiers, bool keypad) {
    HotkeyCode code;
    code.modifiers = modifiers;
    // Counts UTF-16 units, so a character stored as a surrogate pair is turned away like empty
    // text.
    if (text.size() != 1) return code;
    const char16_t c = text.front();
    std::optional<Key> key;
    if (c >= 0x0010 && c <= 0x0018) {
        code.refusal = HotkeyCode::Refusal::ModifierOnly;
        return code;
    }
    // The last value, 0xF71B, is 23 past the first and so gives F24.
    if (c >= 0xF704 && c <= 0xF71B) {
        key = offset(Key::F1, c - 0xF704);
    } else if (c >= u'A' && c <= u'Z') {
        // Both letter cases give the same key; whether Shift was held is taken from modifiers
        // alone.
        key = offset(Key::KeyA, c - u'A');
    } else if (c >= u'a' && c <= u'z') {
        key = offset(Key::KeyA, c - u'a');
    } else if (c >= u'0' && c <= u'9') {
        key = offset(keypad ? Key::Numpad0 : Key::Digit0, c - u'0');
    } else if (keypad && keypad_key_of_character(c)) {
        key = keypad_key_of_character(c);
    } else {
        key = key_of_character(c);
    }
    if (!key) return code;
    // Any one modifier bit is enough, Shift included: a bare A is refused, while Shift+A and a
    // bare F5 pass.
    if (modifiers == 0 && !may_stand_alone(*key)) {
        code.refusal = HotkeyCode::Refusal::NeedsModifier;
        return code;
    }
    code.key = key;
    return code;
}

}  // namespace galvony
