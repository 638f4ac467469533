#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace galvony {

// The keys a hotkey may use, in the order of their display names.
enum class Key : std::uint8_t {
    // clang-format off
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
    KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal,
    Insert, Delete, Home, End, PageUp, PageDown,
    ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
    Space, Enter, Tab, Backspace,
    Pause, ScrollLock, PrintScreen,
    Backquote, Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma, Period, Slash,
    // clang-format on
};

inline constexpr std::size_t key_count = static_cast<std::size_t>(Key::Slash) + 1;

// Modifier bits of Hotkey::modifiers. They only live in memory: the file keeps the display text,
// and the X11 registration maps them to Mod1, Control, Shift and Mod4.
inline constexpr std::uint32_t hotkey_mod_alt = 0x1;
inline constexpr std::uint32_t hotkey_mod_ctrl = 0x8;
inline constexpr std::uint32_t hotkey_mod_shift = 0x200;
inline constexpr std::uint32_t hotkey_mod_win = 0x2000;

// The save-clip hotkey: modifiers and one key. The default is F8 alone.
struct Hotkey {
    std::uint32_t modifiers = 0;
    Key key = Key::F8;

    bool operator==(const Hotkey&) const = default;
};

// The key's display name ("F8", "Num +", "Page Up"), or "?" for a value outside the table.
std::string_view key_display_name(Key key);

// The display text: "Ctrl+", "Alt+", "Shift+", "Win+" for the modifiers present, in that order,
// then the key's name, e.g. "Ctrl+Alt+F9".
std::string key_name(const Hotkey& hotkey);

// Reads a display text back (surrounding whitespace ignored, modifier prefixes in any order, names
// case-sensitive). A text naming no known key gives F8 alone.
Hotkey hotkey_parse(std::string_view text);

// A key pressed in the hotkey picker, or why it cannot be the hotkey.
struct HotkeyCode {
    enum class Refusal : std::uint8_t { ModifierOnly, NeedsModifier, Unsupported };
    std::uint32_t modifiers = 0;
    std::optional<Key> key;  // absent when refused
    Refusal refusal = Refusal::Unsupported;

    bool operator==(const HotkeyCode&) const = default;
};

// The picker's key as one character: printable keys as their character, the others as the private
// characters of the key-text convention (F1 U+F704, Home U+F729, modifier keys U+0010..U+0018, ...).
// `keypad` says the key came from the numeric keypad. Without modifiers only the function keys,
// Insert, Home, End, Page Up, Page Down, Scroll Lock and Pause may stand alone.
HotkeyCode hotkey_code_from_key_text(std::u16string_view text, std::uint32_t modifiers, bool keypad);

}  // namespace galvony
