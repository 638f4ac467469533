// Hotkey texts from the settings file and key texts from the picker. Whatever a text says, the hotkey
// read from it has a key of the table and its display text reads back to it.

#include "hotkey.h"

#include "fuzz_support.h"

int fuzz_hotkey(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const Hotkey hotkey = hotkey_parse(fuzz_text(data, size));
    FUZZ_CHECK(static_cast<std::size_t>(hotkey.key) < key_count);
    FUZZ_CHECK(hotkey_parse(key_name(hotkey)) == hotkey);

    // The picker: two bytes of modifiers and keypad flag, then UTF-16 code units.
    if (size >= 2) {
        const std::uint32_t modifiers = ((data[0] & 1) ? hotkey_mod_alt : 0) | ((data[0] & 2) ? hotkey_mod_ctrl : 0) |
                                        ((data[0] & 4) ? hotkey_mod_shift : 0) | ((data[0] & 8) ? hotkey_mod_win : 0);
        std::u16string text;
        for (std::size_t i = 2; i + 1 < size; i += 2) {
            text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        }
        const HotkeyCode code = hotkey_code_from_key_text(text, modifiers, data[1] & 1);
        if (code.key) {
            FUZZ_CHECK(static_cast<std::size_t>(*code.key) < key_count);
            const Hotkey picked{code.modifiers, *code.key};
            FUZZ_CHECK(hotkey_parse(key_name(picked)) == picked);
        }
    }
    return 0;
}
