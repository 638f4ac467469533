/*
 * Checks how the picker turns a key event's text, the held modifiers and the keypad flag into a
 * HotkeyCode, which carries either a key or the reason for refusing it. One table drives the first
 * test, and a single loop runs its rows through hotkey_code_from_key_text. The second test follows
 * one shifted digit on to the name shown to the user.
 */
#include <gtest/gtest.h>

#include "hotkey.h"

namespace galvony {
namespace {

// Short names for the modifier bits keep the table rows on one line; they combine with |.
constexpr std::uint32_t ctrl = hotkey_mod_ctrl, alt = hotkey_mod_alt, shift = hotkey_mod_shift, win = hotkey_mod_win;
using Refusal = HotkeyCode::Refusal;

// A row with a key leaves `refusal` at its default, which the loop then ignores; a row with
// std::nullopt names the refusal it expects.
struct Case {
    std::u16string text;
    std::uint32_t modifiers;
    bool keypad;
    std::optional<Key> key;
    Refusal refusal = Refusal::Unsupported;
};

TEST(HotkeyPicker, KeysFromTheirText) {
    // Shifted characters stand for the key that types them on a US keyboard, even when Shift is
    // not among the modifiers: "{" with Ctrl gives BracketLeft. The keypad flag separates keys
    // that share a text: "*" with Ctrl is NumpadMultiply with it and Digit8 without. Function keys
    // run on from U+F704, so F8 is 7 further at U+F70B.
    const Case cases[] = {
        // Keys that may stand alone.
        {u"\uF704", 0, false, Key::F1},
        {u"\uF70B", 0, false, Key::F8},
        {u"\uF71B", 0, false, Key::F24},
        {u"\uF729", 0, false, Key::Home},
        {u"\uF72B", 0, false, Key::End},
        {u"\uF727", 0, false, Key::Insert},
        {u"\uF72C", 0, false, Key::PageUp},
        {u"\uF72D", 0, false, Key::PageDown},
        {u"\uF72F", 0, false, Key::ScrollLock},
        {u"\uF730", 0, false, Key::Pause},
        // Keys that need a modifier.
        {u"a", 0, false, std::nullopt, Refusal::NeedsModifier},
        {u"\u007F", 0, false, std::nullopt, Refusal::NeedsModifier},
        {u"\uF700", 0, false, std::nullopt, Refusal::NeedsModifier},
        {u"\uF731", 0, false, std::nullopt, Refusal::NeedsModifier},
        {u"5", 0, true, std::nullopt, Refusal::NeedsModifier},
        {u" ", 0, false, std::nullopt, Refusal::NeedsModifier},
        // With a modifier every key goes.
        {u"a", ctrl, false, Key::KeyA},
        {u"Z", ctrl | shift, false, Key::KeyZ},
        {u"!", shift, false, Key::Digit1},
        {u"@", shift, false, Key::Digit2},
        {u")", shift, false, Key::Digit0},
        {u"7", alt, false, Key::Digit7},
        {u"7", alt, true, Key::Numpad7},
        {u"+", win, true, Key::NumpadAdd},
        {u"+", win, false, Key::Equal},
        {u"*", ctrl, true, Key::NumpadMultiply},
        {u"*", ctrl, false, Key::Digit8},
        {u"-", ctrl, true, Key::NumpadSubtract},
        {u"_", ctrl, false, Key::Minus},
        {u".", ctrl, true, Key::NumpadDecimal},
        {u">", ctrl, false, Key::Period},
        {u"/", ctrl, true, Key::NumpadDivide},
        {u"?", ctrl, false, Key::Slash},
        {u"\"", ctrl, false, Key::Quote},
        {u"'", ctrl, false, Key::Quote},
        {u"<", ctrl, false, Key::Comma},
        {u":", ctrl, false, Key::Semicolon},
        {u"{", ctrl, false, Key::BracketLeft},
        {u"|", ctrl, false, Key::Backslash},
        {u"}", ctrl, false, Key::BracketRight},
        {u"~", ctrl, false, Key::Backquote},
        {u"`", ctrl, false, Key::Backquote},
        {u"\u0008", ctrl, false, Key::Backspace},
        {u"\u0009", ctrl, false, Key::Tab},
        {u"\u000A", ctrl, false, Key::Enter},
        {u"\uF703", alt, false, Key::ArrowRight},
        {u"\uF731", alt, false, Key::PrintScreen},
        // Modifier keys alone, and keys the table does not know.
        {u"\u0010", ctrl, false, std::nullopt, Refusal::ModifierOnly},
        {u"\u0018", 0, false, std::nullopt, Refusal::ModifierOnly},
        {u"\u001B", 0, false, std::nullopt, Refusal::Unsupported},
        {u"\u001B", ctrl, false, std::nullopt, Refusal::Unsupported},
        {u"\u00E9", ctrl, false, std::nullopt, Refusal::Unsupported},
        {u"", ctrl, false, std::nullopt, Refusal::Unsupported},
        {u"ab", ctrl, false, std::nullopt, Refusal::Unsupported},
    };
    for (const auto& c : cases) {
        const HotkeyCode code = hotkey_code_from_key_text(c.text, c.modifiers, c.keypad);
        // Shows the first code unit in decimal, so "a" appears as U+97; the empty text has no
        // first unit and gets 0.
        const std::string label = "U+" + std::to_string(c.text.empty() ? 0 : static_cast<int>(c.text[0]));
        // Holds for refused keys as well: the modifiers come back unchanged either way.
        EXPECT_EQ(code.modifiers, c.modifiers) << label;
        EXPECT_EQ(code.key, c.key) << label;
        if (!c.key) {
            EXPECT_EQ(code.refusal, c.refusal) << label;
        }
    }
}

TEST(HotkeyPicker, ShiftedDigitReadsAsShiftPlusDigit) {
    const HotkeyCode code = hotkey_code_from_key_text(u"!", shift, false);
    // Must be an ASSERT, since the next line dereferences the key.
    ASSERT_TRUE(code.key);
    EXPECT_EQ(key_name(Hotkey{code.modifiers, *code.key}), "Shift+1");
}

}  // namespace
}  // namespace galvony
