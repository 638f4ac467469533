// The settings file as found on disk. A file that reads must write back to the same settings, and
// a settings value read from any file must keep the hotkey a known key.

#include "settings.h"

#include "fuzz_support.h"

int fuzz_settings(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    auto settings = settings_from_text(fuzz_text(data, size));
    if (!settings) {
        return 0;
    }
    FUZZ_CHECK(static_cast<std::size_t>(settings->hotkey.key) < key_count);
    auto back = settings_from_text(settings_to_text(*settings));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *settings);
    return 0;
}
