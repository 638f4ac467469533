// The settings file as found on disk. A file that reads must write back to the same settings, and
// the hotkey read from any file must be a key of the table. A number past a float's range reads as
// infinity, which is written as null, and such a file is refused as a whole at the next load.

#include "settings.h"

#include <cmath>

#include "fuzz_support.h"

int fuzz_settings(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    auto settings = settings_from_text(fuzz_text(data, size));
    if (!settings) {
        return 0;
    }
    FUZZ_CHECK(static_cast<std::size_t>(settings->hotkey.key) < key_count);
    const Placement& overlay = settings->overlay;
    const bool finite = std::isfinite(overlay.x) && std::isfinite(overlay.y) && std::isfinite(overlay.scale);
    auto back = settings_from_text(settings_to_text(*settings));
    if (finite) {
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *settings);
    } else {
        FUZZ_CHECK(!back.has_value());
    }
    const Placement limited = placement_limited(overlay);
    FUZZ_CHECK(limited.x >= 0 && limited.x <= 1 && limited.y >= 0 && limited.y <= 1);
    FUZZ_CHECK(limited.scale >= 0.5f && limited.scale <= 2);
    return 0;
}
