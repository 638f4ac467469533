/*
 * Keeps one hotkey registered for the UI thread and lets the user replace it. hotkey_init builds
 * the state, and the other functions find it in a thread-local slot and do little or nothing while
 * the slot is empty. Picking a key runs from hotkey_suspend through hotkey_captured to
 * hotkey_change, with hotkey_restore filling the gap if nothing is registered at the end. The
 * press handler shares only the registered id with the state, so a change of hotkey needs no new
 * handler.
 */
#include "hotkey_state.h"

#include <QMetaObject>
#include <QSocketNotifier>

namespace galvony {

namespace {

// Thread-local: on a thread other than the one that ran hotkey_init the slot is null.
thread_local std::unique_ptr<HotkeyState> state_slot;

constexpr Hotkey k_fallback{};  // F8 alone

}  // namespace

// Reads the facility's connection whenever it becomes readable. Events can also be read into the
// connection's queue while we wait for a reply of our own, so a pass runs after every registration.
class HotkeyReader {
public:
    explicit HotkeyReader(HotkeyFacility& facility)
        : facility_(facility), notifier_(facility.fd(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] { facility_.dispatch(); });
    }

    // Queued on the notifier, so the pass runs from the event loop rather than inside the caller,
    // and Qt drops it if the reader is destroyed first.
    void dispatch_later() {
        QMetaObject::invokeMethod(
            &notifier_, [this] { facility_.dispatch(); }, Qt::QueuedConnection);
    }

private:
    HotkeyFacility& facility_;
    QSocketNotifier notifier_;
};

namespace {

void dispatch_later(HotkeyState& state) {
    if (state.reader) state.reader->dispatch_later();
}

// Resetting the shared id makes the press handler ignore presses that were already queued for the
// old hotkey.
void unregister(HotkeyState& state) {
    if (state.registered) state.facility->unregister_hotkey(HotkeyFacility::id_of(*state.registered));
    state.registered.reset();
    *state.registered_id = k_no_hotkey_id;
}

void show_error(const HotkeyView& view, const std::string& text) {
    if (view.show_error) view.show_error(text);
}

}  // namespace

// The old hotkey is released first, so a failure leaves neither. The dispatch is queued before the
// result is looked at, since a refused registration waits for replies too.
bool hotkey_register(HotkeyState& state, const Hotkey& hotkey) {
    unregister(state);
    auto id = state.facility->register_hotkey(hotkey);
    dispatch_later(state);
    if (!id) return false;
    state.registered = hotkey;
    *state.registered_id = *id;
    return true;
}

Result<std::optional<std::string>> hotkey_init(const HotkeyView& view, const Hotkey& configured,
                                               std::function<void()> on_press, const char* display_name) {
    // A grab of the old connection would make the new one's fail.
    hotkey_teardown();
    auto registered_id = std::make_shared<std::uint32_t>(k_no_hotkey_id);
    auto facility = HotkeyFacility::create(display_name);
    if (!facility) return facility.error();

    auto state = std::make_unique<HotkeyState>();
    state->facility = std::move(*facility);
    state->registered_id = registered_id;
    state->configured = configured;
    state->reader = std::make_shared<HotkeyReader>(*state->facility);

    std::optional<std::string> notice;
    if (!hotkey_register(*state, configured)) {
        // F8 is not tried a second time when it was itself the refused choice. A failure of both
        // is still a successful start: the state is kept, so the user can pick another key.
        if (!(configured == k_fallback) && hotkey_register(*state, k_fallback)) {
            notice = key_name(configured) + " in use by another app";
        } else {
            notice = "Hotkey unavailable";
        }
    }

    // The slot must be filled first, because hotkey_display_text reads the state from there.
    state_slot = std::move(state);
    hotkey_display_text(view);
    state_slot->facility->set_handler([registered_id, on_press = std::move(on_press)](std::uint32_t id, bool pressed) {
        if (pressed && id == *registered_id && on_press) on_press();
    });
    return notice;
}

void hotkey_display_text(const HotkeyView& view) {
    HotkeyState* state = state_slot.get();
    const bool available = state && state->registered;
    if (view.set_available) view.set_available(available);
    if (available && view.set_text) view.set_text(key_name(*state->registered));
}

void hotkey_change(const HotkeyView& view, const Hotkey& hotkey) {
    HotkeyState* state = state_slot.get();
    if (!state) return;
    // On refusal the configured hotkey is untouched and picking stays on, so hotkey_restore can
    // bring the old choice back.
    if (!hotkey_register(*state, hotkey)) {
        show_error(view, "In use by another app");
        return;
    }
    state->configured = hotkey;
    if (view.set_picking) view.set_picking(false);
    hotkey_display_text(view);
    // The choice is stored by now, so a save that asks hotkey_configured gets the new hotkey. If
    // saving fails, the hotkey still works for this run.
    if (!view.save_settings) return;
    auto saved = view.save_settings();
    if (!saved) {
        show_error(view, "Could not save settings: " + saved.error().text());
    } else if (view.hide_notice) {
        view.hide_notice();
    }
}

void hotkey_restore(const HotkeyView& view) {
    if (HotkeyState* state = state_slot.get(); state && !state->registered) {
        if (!hotkey_register(*state, state->configured)) hotkey_register(*state, k_fallback);
    }
    if (view.set_picking) view.set_picking(false);
    hotkey_display_text(view);
}

void hotkey_suspend() {
    if (HotkeyState* state = state_slot.get(); state && state->registered) unregister(*state);
}

void hotkey_captured(const HotkeyView& view, std::u16string_view key_text, bool ctrl, bool alt, bool shift, bool win,
                     bool keypad) {
    std::uint32_t modifiers = 0;
    if (alt) modifiers |= hotkey_mod_alt;
    if (ctrl) modifiers |= hotkey_mod_ctrl;
    if (shift) modifiers |= hotkey_mod_shift;
    if (win) modifiers |= hotkey_mod_win;
    const HotkeyCode code = hotkey_code_from_key_text(key_text, modifiers, keypad);
    // The modifiers are taken from the conversion's answer, not from the mask built above.
    if (code.key) {
        hotkey_change(view, Hotkey{code.modifiers, *code.key});
        return;
    }
    switch (code.refusal) {
        case HotkeyCode::Refusal::ModifierOnly:
            return;
        case HotkeyCode::Refusal::NeedsModifier:
            show_error(view, "Use a function key or add Ctrl/Alt/Shift");
            return;
        case HotkeyCode::Refusal::Unsupported:
            show_error(view, "Key not supported");
            return;
    }
}

std::optional<Hotkey> hotkey_configured() {
    if (const HotkeyState* state = state_slot.get()) return state->configured;
    return std::nullopt;
}

HotkeyState* hotkey_state() { return state_slot.get(); }

void hotkey_teardown() {
    if (!state_slot) return;
    state_slot->facility->set_handler(nullptr);
    // The reader refers to the facility: it goes first.
    state_slot->reader.reset();
    state_slot.reset();
}

}  // namespace galvony
