/*
 * Checks both directions between a Hotkey and its display text. Two tables of hand-written pairs
 * cover hotkey_parse and key_name on their own, and a loop then sends each key with each modifier
 * set through both.
 */
#include "hotkey.h"

#include <gtest/gtest.h>

namespace galvony {
namespace {

constexpr std::uint32_t ctrl = hotkey_mod_ctrl, alt = hotkey_mod_alt, shift = hotkey_mod_shift, win = hotkey_mod_win;

TEST(Hotkey, ParseTexts) {
    // "Win+Num +" has a plus inside the key's name, so the text cannot simply be split at each
    // plus. A repeated modifier, as in "Ctrl+Ctrl+Z", sets the same bit again.
    const std::pair<std::string, Hotkey> cases[] = {
        {"F8", {0, Key::F8}},
        {"F24", {0, Key::F24}},
        {"Ctrl+Alt+F9", {ctrl | alt, Key::F9}},
        {"  Alt+Ctrl+F9 \t", {ctrl | alt, Key::F9}},
        {"Shift+Win+Ctrl+Alt+A", {ctrl | alt | shift | win, Key::KeyA}},
        {"Ctrl+Ctrl+Z", {ctrl, Key::KeyZ}},
        {"Win+Num +", {win, Key::NumpadAdd}},
        {"Num .", {0, Key::NumpadDecimal}},
        {"Page Down", {0, Key::PageDown}},
        {"Shift+1", {shift, Key::Digit1}},
        {"Ctrl+`", {ctrl, Key::Backquote}},
        {"Ctrl+\\", {ctrl, Key::Backslash}},
        {"Alt+Print Screen", {alt, Key::PrintScreen}},
        // Unknown texts give F8 alone, dropping any modifiers.
        {"ctrl+F9", {0, Key::F8}},
        {"Ctrl+", {0, Key::F8}},
        {"Ctrl", {0, Key::F8}},
        {"", {0, Key::F8}},
        {"Ctrl+f9", {0, Key::F8}},
        {"Ctrl + F9", {0, Key::F8}},
        {"Ctrl+Escape", {0, Key::F8}},
        {"Ctrl+Num  +", {0, Key::F8}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(hotkey_parse(text), expected) << "'" << text << "'";
    }
}

TEST(Hotkey, DisplayTextPutsModifiersInFixedOrder) {
    const std::pair<Hotkey, std::string> cases[] = {
        {{}, "F8"},
        {{alt | ctrl, Key::F9}, "Ctrl+Alt+F9"},
        {{win | shift | alt | ctrl, Key::ScrollLock}, "Ctrl+Alt+Shift+Win+Scroll Lock"},
        {{shift, Key::Digit1}, "Shift+1"},
        {{win, Key::NumpadAdd}, "Win+Num +"},
        {{ctrl, Key::Quote}, "Ctrl+'"},
        {{0, Key::ArrowLeft}, "Left"},
        {{ctrl, static_cast<Key>(200)}, "Ctrl+?"},
    };
    for (const auto& [hotkey, text] : cases) {
        EXPECT_EQ(key_name(hotkey), text);
    }
}

TEST(Hotkey, EveryKeyWithEveryModifierSetReadsBack) {
    for (std::size_t k = 0; k < key_count; ++k) {
        for (std::uint32_t set = 0; set < 16; ++set) {
            // The modifier constants are not neighbouring bits, so the counter's four bits each
            // select one: set 5 gives ctrl | shift, which is 0x208.
            const std::uint32_t bits =
                ((set & 1) ? ctrl : 0) | ((set & 2) ? alt : 0) | ((set & 4) ? shift : 0) | ((set & 8) ? win : 0);
            const Hotkey hotkey{bits, static_cast<Key>(k)};
            EXPECT_EQ(hotkey_parse(key_name(hotkey)), hotkey) << key_name(hotkey);
        }
    }
    // key_count is derived from Slash being the last key, so a key added after it would be missed
    // by the loop above. A key inserted before it makes this line fail until the number is raised.
    EXPECT_EQ(key_count, 103u);
}

}  // namespace
}  // namespace galvony
