#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "galvony/platform/error.h"
#include "hotkey.h"
#include "hotkey_x11.h"

namespace galvony {

// What the hotkey writes into the main window. The UI wiring connects these to the window's
// properties; an empty one does nothing.
struct HotkeyView {
    std::function<void(bool)> set_available;             // MainWindow.hotkey_available
    std::function<void(const std::string&)> set_text;    // MainWindow.hotkey_text
    std::function<void(bool)> set_picking;               // MainWindow.hotkey_picking
    std::function<void(const std::string&)> show_error;  // an error notice (kind 2) shown at once
    std::function<void()> hide_notice;                   // MainWindow.notice_visible = false
    // Reads every setting back from the window and writes the settings file.
    std::function<Result<void>()> save_settings;
};

class HotkeyReader;

// The UI thread's hotkey: the facility, what is registered and what the user chose. One per process,
// created by hotkey_init and dropped by hotkey_teardown; everything here runs on the UI thread.
struct HotkeyState {
    std::unique_ptr<HotkeyFacility> facility;
    // The facility's id of the registered hotkey; shared with the press handler.
    std::shared_ptr<std::uint32_t> registered_id;
    std::optional<Hotkey> registered;
    // The user's choice: the settings file keeps it even while F8 stands in for it.
    Hotkey configured;
    // Reads the facility's events on the UI thread's event loop.
    std::shared_ptr<HotkeyReader> reader;
};

inline constexpr std::uint32_t k_no_hotkey_id = 0xFFFFFFFF;

// Sets up the facility (its failure is an error: start-up fails), registers the configured hotkey,
// else F8 alone, and answers the notice for the user: "<configured> in use by another app" while F8
// stands in, "Hotkey unavailable" when nothing could be registered. `on_press` runs on the UI thread
// for every press of the registered hotkey; holding it down is one press. `display_name` names the
// X display (null: $DISPLAY).
Result<std::optional<std::string>> hotkey_init(const HotkeyView& view, const Hotkey& configured,
                                               std::function<void()> on_press, const char* display_name = nullptr);

// Registers `hotkey` in place of the registered one; false leaves nothing registered.
bool hotkey_register(HotkeyState& state, const Hotkey& hotkey);

// MainWindow.hotkey_available, and the registered hotkey's text when there is one.
void hotkey_display_text(const HotkeyView& view);

// A key picked by the user: registered, kept as the configured hotkey and saved; "In use by another
// app" when it cannot be registered (picking goes on).
void hotkey_change(const HotkeyView& view, const Hotkey& hotkey);

// Picking ended: the configured hotkey (else F8) is registered again when nothing is.
void hotkey_restore(const HotkeyView& view);

// Picking started: nothing is registered, so the old hotkey saves nothing meanwhile.
void hotkey_suspend();

// The MainWindow.hotkey_captured handler, after the window check: refuses modifier-only keys
// silently, keys that need a modifier and unsupported keys with a notice, and changes to the rest.
void hotkey_captured(const HotkeyView& view, std::u16string_view key_text, bool ctrl, bool alt, bool shift, bool win,
                     bool keypad);

// The configured hotkey, for the settings file; none before hotkey_init.
std::optional<Hotkey> hotkey_configured();

// The UI thread's state, or null.
HotkeyState* hotkey_state();

// At exit: removes the press handler and closes the facility, releasing its grabs.
void hotkey_teardown();

}  // namespace galvony
