#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "galvony/platform/error.h"
#include "hotkey.h"

struct xcb_connection_t;
struct _XCBKeySymbols;

namespace galvony {

// System-wide hotkeys on X11: passive key grabs on the root window over a connection of our own.
// Holding the keys down reports one press. Used on the UI thread only.
class HotkeyFacility {
    struct Token {};

public:
    // Through create only.
    explicit HotkeyFacility(Token) {}
    // Opens the display (null: $DISPLAY).
    static Result<std::unique_ptr<HotkeyFacility>> create(const char* display_name = nullptr);
    ~HotkeyFacility();
    HotkeyFacility(const HotkeyFacility&) = delete;
    HotkeyFacility& operator=(const HotkeyFacility&) = delete;

    // Grabs the key with every combination of the lock modifiers, so Caps, Num and Scroll Lock never
    // hide it. Answers the registration's id; "in use by another app" when another client holds it.
    Result<std::uint32_t> register_hotkey(const Hotkey& hotkey);
    // Failures are ignored.
    void unregister_hotkey(std::uint32_t id);

    using Handler = std::function<void(std::uint32_t id, bool pressed)>;
    // Replaces the handler; an empty one removes it.
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    // Readable when events arrived; then call dispatch.
    int fd() const;
    // Reports what arrived to the handler, on the calling thread.
    void dispatch();

    // The id of a hotkey: modifier bits above, the key's place in the key table below.
    static std::uint32_t id_of(const Hotkey& hotkey) {
        return (hotkey.modifiers << 16) | static_cast<std::uint32_t>(hotkey.key);
    }

private:
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;  // X modifier mask
        bool down = false;
    };

    void ungrab(const Grab& grab);
    // A key event: its type (press or release), key code and modifier state.
    void handle(std::uint8_t type, std::uint8_t keycode, std::uint16_t state);

    struct ConnectionDeleter {
        void operator()(xcb_connection_t* connection) const;
    };
    struct KeySymbolsDeleter {
        void operator()(_XCBKeySymbols* symbols) const;
    };

    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection_;
    std::unique_ptr<_XCBKeySymbols, KeySymbolsDeleter> symbols_;
    std::uint32_t root_ = 0;
    std::uint16_t lock_masks_[3] = {};  // Caps, Num and Scroll Lock; 0 when the key maps to no modifier
    bool detectable_repeat_ = false;
    std::map<std::uint32_t, Grab> grabs_;
    Handler handler_;
};

}  // namespace galvony
