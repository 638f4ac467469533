/*
 * Registers global hotkeys as passive key grabs on the root window of an X screen and reports
 * their presses and releases. create opens a connection of its own and reads the keyboard mapping,
 * which register_hotkey uses to turn a hotkey into a keycode and modifier mask. grabs_ remembers
 * what is held, for release and for matching events. The owner watches fd and calls dispatch,
 * which drains the connection, filters out auto-repeat and passes key events to handle, and that
 * calls the handler.
 */
#include "hotkey_x11.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

namespace galvony {

namespace {

// The keysym whose key stands for each Key, in the order of Key.
constexpr std::array<xcb_keysym_t, key_count> key_syms{
    // clang-format off
    XK_F1, XK_F2, XK_F3, XK_F4, XK_F5, XK_F6, XK_F7, XK_F8, XK_F9, XK_F10, XK_F11, XK_F12,
    XK_F13, XK_F14, XK_F15, XK_F16, XK_F17, XK_F18, XK_F19, XK_F20, XK_F21, XK_F22, XK_F23, XK_F24,
    XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m,
    XK_n, XK_o, XK_p, XK_q, XK_r, XK_s, XK_t, XK_u, XK_v, XK_w, XK_x, XK_y, XK_z,
    XK_0, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9,
    XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7, XK_KP_8, XK_KP_9,
    XK_KP_Add, XK_KP_Subtract, XK_KP_Multiply, XK_KP_Divide, XK_KP_Decimal,
    XK_Insert, XK_Delete, XK_Home, XK_End, XK_Prior, XK_Next,
    XK_Up, XK_Down, XK_Left, XK_Right,
    XK_space, XK_Return, XK_Tab, XK_BackSpace,
    XK_Pause, XK_Scroll_Lock, XK_Print,
    XK_grave, XK_minus, XK_equal, XK_bracketleft, XK_bracketright, XK_backslash, XK_semicolon, XK_apostrophe,
    XK_comma, XK_period, XK_slash,
    // clang-format on
};

constexpr std::uint8_t k_bad_access = 10;

// Alt is taken to be Mod1 and the Windows key Mod4, the usual X layout.
std::uint16_t x_modifiers(std::uint32_t bits) {
    std::uint16_t mask = 0;
    if (bits & hotkey_mod_alt) mask |= XCB_MOD_MASK_1;
    if (bits & hotkey_mod_ctrl) mask |= XCB_MOD_MASK_CONTROL;
    if (bits & hotkey_mod_shift) mask |= XCB_MOD_MASK_SHIFT;
    if (bits & hotkey_mod_win) mask |= XCB_MOD_MASK_4;
    return mask;
}

// A symbol found on several keys counts for the first one. The library allocates the list, ends it
// with XCB_NO_SYMBOL and leaves freeing it to the caller.
std::optional<std::uint8_t> first_keycode(xcb_key_symbols_t* symbols, xcb_keysym_t sym) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
    if (!codes) return std::nullopt;
    std::optional<std::uint8_t> code;
    if (codes[0] != XCB_NO_SYMBOL) code = codes[0];
    std::free(codes);
    return code;
}

// The modifier a key (Num Lock, Scroll Lock) is mapped to, as a mask; 0 when none.
std::uint16_t modifier_of(xcb_connection_t* c, xcb_key_symbols_t* symbols, xcb_keysym_t sym) {
    auto code = first_keycode(symbols, sym);
    if (!code) return 0;
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!reply) return 0;
    std::uint16_t mask = 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    // The reply is a flat table of eight rows, one per modifier bit from Shift to Mod5, each
    // per_modifier keycodes long. With 4 codes per row, a match at index 16 lies in row 4, so the
    // mask is 1 << 4 = 0x10, which is Mod2.
    const int per_modifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
        for (int i = 0; i < per_modifier; ++i) {
            if (codes[modifier * per_modifier + i] == *code) {
                mask = static_cast<std::uint16_t>(1u << modifier);
                break;
            }
        }
    }
    std::free(reply);
    return mask;
}

// Asks the server to send only presses while a key is held, with one release at the end. The
// extension must be enabled before the flag can be set, and the reply is checked because a server
// may not support it. On false, dispatch has to recognise repeats itself.
bool set_detectable_repeat(xcb_connection_t* c) {
    auto* use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    const bool usable = use && use->supported;
    std::free(use);
    if (!usable) return false;
    constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto* reply = xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
    const bool set = reply && (reply->value & flag);
    std::free(reply);
    return set;
}

}  // namespace

void HotkeyFacility::ConnectionDeleter::operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }

void HotkeyFacility::KeySymbolsDeleter::operator()(_XCBKeySymbols* symbols) const { xcb_key_symbols_free(symbols); }

Result<std::unique_ptr<HotkeyFacility>> HotkeyFacility::create(const char* display_name) {
    auto facility = std::make_unique<HotkeyFacility>(Token{});
    int screen_number = 0;
    facility->connection_.reset(xcb_connect(display_name, &screen_number));
    xcb_connection_t* c = facility->connection_.get();
    // xcb_connect returns a connection object even when it fails, so the error must be asked for.
    // The early return still disconnects it through the deleter.
    if (const int error = xcb_connection_has_error(c)) {
        return ErrorReport::from_code("cannot open the X display", static_cast<std::uint32_t>(error))
            .context("cannot set up the hotkey");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display name may select a screen other than the first; the grabs go on the root window
    // of that one.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return ErrorReport("the X display has no such screen").context("cannot set up the hotkey");
    facility->root_ = screens.data->root;
    facility->symbols_.reset(xcb_key_symbols_alloc(c));
    if (!facility->symbols_) return ErrorReport("cannot read the keyboard mapping").context("cannot set up the hotkey");
    // Caps Lock has a fixed modifier bit, while Num Lock and Scroll Lock sit wherever the keyboard
    // mapping puts them. A mask of 0 means the key has no modifier and is skipped later.
    facility->lock_masks_[0] = XCB_MOD_MASK_LOCK;
    facility->lock_masks_[1] = modifier_of(c, facility->symbols_.get(), XK_Num_Lock);
    facility->lock_masks_[2] = modifier_of(c, facility->symbols_.get(), XK_Scroll_Lock);
    facility->detectable_repeat_ = set_detectable_repeat(c);
    return facility;
}

// Releases the grabs while the connection is still open, since ungrab waits for the server's
// answers.
HotkeyFacility::~HotkeyFacility() {
    if (!connection_) return;
    for (const auto& [id, grab] : grabs_) ungrab(grab);
}

// A passive grab matches one exact modifier state, so the hotkey is grabbed once for each
// combination of locks that may be on. With Caps Lock at 0x02, Num Lock at 0x10 and no Scroll Lock
// modifier, masks becomes 0, 0x02, 0x10, 0x12, and a Ctrl hotkey (0x04) is grabbed with 0x04,
// 0x06, 0x14 and 0x16.
Result<std::uint32_t> HotkeyFacility::register_hotkey(const Hotkey& hotkey) {
    xcb_connection_t* c = connection_.get();
    const auto index = static_cast<std::size_t>(hotkey.key);
    if (index >= key_syms.size()) return ErrorReport("no such key");
    auto keycode = first_keycode(symbols_.get(), key_syms[index]);
    if (!keycode) return ErrorReport("the keyboard has no key " + std::string(key_display_name(hotkey.key)));

    Grab grab{*keycode, x_modifiers(hotkey.modifiers), false};
    // Every combination of the lock modifiers; a lock key without a modifier adds nothing.
    std::vector<std::uint16_t> masks{0};
    for (const std::uint16_t lock : lock_masks_) {
        if (!lock) continue;
        // The count is taken before the loop, which appends to the same vector; otherwise it would
        // run over its own additions.
        const std::size_t count = masks.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!(masks[i] & lock)) masks.push_back(static_cast<std::uint16_t>(masks[i] | lock));
        }
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint16_t locks : masks) {
        // All requests go out before the first answer is awaited, which spares a round trip for
        // each combination. The asynchronous modes keep keyboard and pointer events flowing during
        // a grab.
        cookies.push_back(xcb_grab_key_checked(c, 0, root_, static_cast<std::uint16_t>(grab.modifiers | locks),
                                               grab.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::optional<ErrorReport> failure;
    // Each cookie is checked even after a failure, so that every error is collected and freed; the
    // first one is reported.
    for (const auto cookie : cookies) {
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        if (!error) continue;
        if (!failure) {
            failure = error->error_code == k_bad_access
                          ? ErrorReport("in use by another app")
                          : ErrorReport::from_code("the X server refused the key grab", error->error_code);
        }
        std::free(error);
    }
    // On a broken connection the checks above may return no error at all, so an empty failure does
    // not yet prove that the grabs exist.
    if (const int error = xcb_connection_has_error(c)) {
        return ErrorReport::from_code("the X connection broke", static_cast<std::uint32_t>(error));
    }
    const std::uint32_t id = id_of(hotkey);
    if (failure) {
        // The combinations that went through must not stay grabbed, unless this very hotkey was ours.
        if (!grabs_.count(id)) ungrab(grab);
        return *failure;
    }
    // Registering the same hotkey again replaces its entry, with the key counted as up.
    grabs_[id] = grab;
    return id;
}

// An id that is not registered is ignored, so a second call does no harm.
void HotkeyFacility::unregister_hotkey(std::uint32_t id) {
    auto found = grabs_.find(id);
    if (found == grabs_.end()) return;
    ungrab(found->second);
    grabs_.erase(found);
}

void HotkeyFacility::ungrab(const Grab& grab) {
    // AnyModifier would release grabs of other hotkeys on the same key; only our combinations go.
    std::vector<std::uint16_t> masks{0};
    for (const std::uint16_t lock : lock_masks_) {
        if (!lock) continue;
        const std::size_t count = masks.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!(masks[i] & lock)) masks.push_back(static_cast<std::uint16_t>(masks[i] | lock));
        }
    }
    // Checked, so the key is free for other apps once this returns: a flush alone leaves the release in
    // the server's queue behind whatever another client sends meanwhile.
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint16_t locks : masks) {
        cookies.push_back(xcb_ungrab_key_checked(connection_.get(), grab.keycode, root_,
                                                 static_cast<std::uint16_t>(grab.modifiers | locks)));
    }
    // The answers are only waited for: an error is freed and otherwise ignored, and freeing null
    // is allowed.
    for (const auto cookie : cookies) {
        std::free(xcb_request_check(connection_.get(), cookie));
    }
}

int HotkeyFacility::fd() const { return xcb_get_file_descriptor(connection_.get()); }

// Runs until no event is left, because one readable signal can stand for several events and
// earlier waits for replies may have queued more.
void HotkeyFacility::dispatch() {
    xcb_connection_t* c = connection_.get();
    auto handle_event = [this](const xcb_generic_event_t* event) {
        // The top bit marks events sent by another client through SendEvent; it is masked off to
        // get the plain type.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
        // Press and release events share one layout.
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        handle(type, key->detail, key->state);
    };
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_RELEASE && !detectable_repeat_) {
            // Without detectable repeat the server sends release and press with one time stamp for
            // every repeat; such a pair is no real release.
            const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
            // Looks only at events already read from the socket. A release at time 500 followed by
            // a press of the same keycode at 500 is a repeat, and both are dropped; with the press
            // at 730 both are handled, in that order.
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> next(xcb_poll_for_queued_event(c), &std::free);
            if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(next.get());
                if (press->detail == release->detail && press->time == release->time) continue;
            }
            handle_event(event);
            // This event has already left the queue, so it must be handled here or it would be
            // lost.
            if (next) handle_event(next.get());
            continue;
        }
        handle_event(event);
    }
}

void HotkeyFacility::handle(std::uint8_t type, std::uint8_t keycode, std::uint16_t state) {
    // Lock bits are stripped so that the state compares equal to the stored modifiers: Ctrl with
    // Num Lock on arrives as 0x14, and without 0x10 it is 0x04.
    for (const std::uint16_t lock : lock_masks_) state = static_cast<std::uint16_t>(state & ~lock);
    // Pointer buttons held during the press do not make it another hotkey.
    state &= XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 |
             XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
    const bool pressed = type == XCB_KEY_PRESS;
    for (auto& [id, grab] : grabs_) {
        // A press needs the exact modifiers, so F8 and Ctrl+F8 can be separate grabs on one
        // keycode. A release goes to a grab on that keycode that is marked as down.
        if (grab.keycode != keycode) continue;
        // A release counts whatever modifiers are still held: they may go up first.
        if (pressed ? grab.modifiers != state : !grab.down) continue;
        if (pressed && grab.down) return;  // a repeat while held
        // Set even without a handler, so that the next repeat or release is judged correctly.
        grab.down = pressed;
        if (handler_) {
            // The handler may register or unregister hotkeys; keep nothing of grabs_ across it.
            const std::uint32_t reported = id;
            // The copy keeps the callable alive if the call itself replaces handler_. The return
            // below then leaves the loop without touching grabs_ again.
            auto handler = handler_;
            handler(reported, pressed);
        }
        return;
    }
}

}  // namespace galvony
