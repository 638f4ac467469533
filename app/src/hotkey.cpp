/*
 * Turns a hotkey into display text and reads such text back. Both directions share two tables: key
 * names indexed by the numeric value of Key, and modifier prefixes in display order. Formatting
 * puts the prefixes before the key name; parsing strips them and looks up what is left, so text
 * made from a key in the table reads back as that key.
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view key_display_name(Key key) {
    const auto index = static_cast<std::size_t>(key);
    // A value past the table gives "?", which is no key's name, so hotkey_parse does not accept
    // it.
    return index < key_names.size() ? key_names[index] : "?";
}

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
    // Passes repeat until one strips nothing, so prefixes may come in any order: "Shift+Ctrl+F5"
    // loses "Shift+" in the first pass and "Ctrl+" in the second, leaving "F5".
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
    // The match is exact, including case, so "f5" fails. The index found becomes the Key, so the
    // table must keep the enum's order.
    for (std::size_t i = 0; i < key_names.size(); ++i) {
        if (key_names[i] == text) {
            return Hotkey{bits, static_cast<Key>(i)};
        }
    }
    // Empty or unknown text gives a default Hotkey, without the modifiers already read.
    return Hotkey{};
}

}  // namespace galvony
