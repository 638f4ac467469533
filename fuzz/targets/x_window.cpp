// What any X client may put in its window's properties: WM_CLASS, _NET_WM_NAME and WM_NAME. The
// input holds the three values separated by a line "--"; the first byte says which of them the
// window has and of which type. The class and the title must be read without fault, a Latin-1 title
// must become valid UTF-8, and game detection must take the window like any other.

#include <string>

#include "fuzz_support.h"
#include "game.h"
#include "game_x11.h"

namespace {

// Well-formed UTF-8: every sequence of its right length, no overlong forms, no surrogates.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

int fuzz_x_window(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    FuzzParts parts(fuzz_text(data + 1, size - 1), "\n--\n");
    const std::string_view wm_class = parts.next();
    const std::string_view net_name = parts.next();
    const std::string_view name = parts.next();

    TopLevelWindow window;
    window.id = 0x400001;
    window.visible = true;
    window.pid = 4242;
    window.width = 1280;
    window.height = 720;
    window.class_name = wm_class_name(wm_class);
    const bool latin1 = flags & 2;
    window.title = window_title((flags & 1) ? std::optional(net_name) : std::nullopt, name, latin1);

    FUZZ_CHECK(window.class_name.find('\0') == std::string::npos);
    FUZZ_CHECK(window.class_name.size() < wm_class.size() || window.class_name.empty());
    if (!(flags & 1) || net_name.empty()) {
        if (latin1) {
            FUZZ_CHECK(valid_utf8(window.title));
            FUZZ_CHECK(window.title.size() >= name.size() && window.title.size() <= 2 * name.size());
        } else {
            FUZZ_CHECK(window.title == name);
        }
    }

    ProcessCache cache;
    auto picked =
        pick_game_window({window}, 1, cache, [](std::uint32_t) { return std::optional<std::string>("Game"); });
    if (picked) {
        FUZZ_CHECK(picked->window == window.id);
    }
    return 0;
}
