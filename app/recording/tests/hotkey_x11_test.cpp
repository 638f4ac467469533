// The global hotkey against a private X server: key grabs, presses sent with xdotool, another client
// holding a key, and the picker's changes.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QCoreApplication>
#include <memory>

#include "galvony/testing/process.h"
#include "hotkey_state.h"
#include "private_display.h"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

namespace galvony {
namespace {

using namespace std::chrono_literals;

// Another application: its own connection, grabbing keys on the root window.
class OtherClient {
public:
    // A null display name makes xcb read DISPLAY. The connection has to be separate from the
    // hotkey's, because the server refuses a grab only when a different client holds the same
    // combination.
    OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {}
    // Closing the connection makes the server drop this client's grabs, so a key taken in one test
    // is free again for the next.
    ~OtherClient() { xcb_disconnect(connection_); }

    // True when the grab went through.
    bool grab(xcb_keysym_t sym, std::uint16_t modifiers) {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
        // The lookup returns an allocated list, or null when no key carries the symbol; the first
        // keycode is enough here.
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // The checked request waits for the server's answer, so the grab is in force or refused by
        // the time this returns. A combination held by another client comes back as an error.
        xcb_generic_error_t* error = xcb_request_check(
            connection_,
            xcb_grab_key_checked(connection_, 0, root, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }

private:
    xcb_connection_t* connection_;
};

// What the hotkey wrote into the window.
struct FakeWindow {
    // `available` starts false and `picking` true, the opposite of what a successful registration
    // or pick leaves behind, so a change can be seen.
    bool available = false;
    std::string text = "F8";
    bool picking = true;
    std::vector<std::string> errors;
    int hidden_notices = 0;
    int saves = 0;
    std::optional<std::string> save_error;

    // The callbacks point at this object, so it must outlive the view. Assigning a new FakeWindow
    // to the same variable keeps them valid.
    HotkeyView view() {
        HotkeyView view;
        view.set_available = [this](bool value) { available = value; };
        view.set_text = [this](const std::string& value) { text = value; };
        view.set_picking = [this](bool value) { picking = value; };
        view.show_error = [this](const std::string& value) { errors.push_back(value); };
        view.hide_notice = [this] { ++hidden_notices; };
        view.save_settings = [this]() -> Result<void> {
            // Counted before the failure is decided, so `saves` counts attempts, not successes.
            ++saves;
            if (save_error) return ErrorReport(*save_error);
            return {};
        };
        return view;
    }
};

// The display and the application are shared by the whole suite, while the window, the press count
// and the hotkey registration start anew for each test.
class HotkeyX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testing::have_env("DISPLAY")) return;
        display_ = std::make_unique<testing::PrivateDisplay>();
        // Static because QCoreApplication keeps referring to argc and argv for as long as it
        // lives.
        static int argc = 1;
        static char name[] = "hotkey-x11-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    static void TearDownTestSuite() {
        // The application goes first, while the display it was created after still exists.
        app_.reset();
        display_.reset();
    }

    void SetUp() override {
        // Without DISPLAY the suite set-up created nothing, so this skip must come before display_
        // is used.
        if (!testing::have_env("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run under scripts/test-env";
        ASSERT_TRUE(display_->ready()) << "Xvfb did not start";
    }
    // GoogleTest calls this after a skipped SetUp too, so the teardown also runs when no hotkey
    // was set up.
    void TearDown() override { hotkey_teardown(); }

    // Separates a failure from a warning: an error fails the test here, and the returned text is
    // the warning, or nullopt when the configured hotkey was registered.
    std::optional<std::string> init(const Hotkey& configured) {
        auto notice = hotkey_init(window_.view(), configured, [this] { ++presses_; });
        EXPECT_TRUE(notice) << (notice ? "" : notice.error().text());
        return notice ? *notice : std::nullopt;
    }

    // Sends keys and lets the event loop read what arrived.
    void keys(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(testing::run_process(argv).exit_code, 0);
        settle();
    }
    // Waits the full time instead of stopping at the first press, because many tests check that no
    // further press arrives.
    static void settle(std::chrono::milliseconds how_long = 300ms) {
        const auto until = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    static inline std::unique_ptr<testing::PrivateDisplay> display_;
    static inline std::unique_ptr<QCoreApplication> app_;
    FakeWindow window_;
    int presses_ = 0;
};

TEST_F(HotkeyX11, APressSavesOnceHoweverLongTheKeyIsHeld) {
    EXPECT_EQ(init(Hotkey{}), std::nullopt);
    EXPECT_TRUE(window_.available);
    EXPECT_EQ(window_.text, "F8");

    keys({"key", "F8"});
    EXPECT_EQ(presses_, 1);
    // Holding the key for 1.2 s gives auto-repeat time to start; the count must still go up by
    // just one, from 1 to 2.
    keys({"keydown", "F8", "sleep", "1.2", "keyup", "F8"});
    EXPECT_EQ(presses_, 2);
    // Other keys and modifier combinations are not the hotkey.
    keys({"key", "F9", "ctrl+F8"});
    EXPECT_EQ(presses_, 2);
}

TEST_F(HotkeyX11, LockKeysDoNotHideTheHotkey) {
    init(Hotkey{hotkey_mod_ctrl | hotkey_mod_shift, Key::F9});
    // X reports lock keys as modifier bits, so a grab for Ctrl+Shift alone would not match while
    // they are on. The second pair switches them off again before the next press.
    keys({"key", "Num_Lock", "Caps_Lock", "ctrl+shift+F9", "Num_Lock", "Caps_Lock"});
    EXPECT_EQ(presses_, 1);
    keys({"key", "ctrl+shift+F9"});
    EXPECT_EQ(presses_, 2);
    // Modifiers let go before the key do not leave the key stuck down.
    keys({"keydown", "ctrl+shift+F9", "keyup", "ctrl", "keyup", "shift", "keyup", "F9", "key", "ctrl+shift+F9"});
    // The held press makes 3 and the closing one 4. If the release of F9 without its modifiers
    // were missed, the last press would pass for a repeat and the count would stay at 3.
    EXPECT_EQ(presses_, 4);
}

TEST_F(HotkeyX11, AHotkeyHeldByAnotherAppFallsBackToF8) {
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_F9, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
    const Hotkey configured{hotkey_mod_ctrl | hotkey_mod_shift, Key::F9};
    EXPECT_EQ(init(configured), "Ctrl+Shift+F9 in use by another app");
    EXPECT_TRUE(window_.available);
    EXPECT_EQ(window_.text, "F8");
    // The file keeps the user's choice.
    EXPECT_EQ(hotkey_configured(), configured);
    keys({"key", "F8"});
    EXPECT_EQ(presses_, 1);
}

TEST_F(HotkeyX11, NothingFreeMeansHotkeyUnavailable) {
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_F8, 0));
    ASSERT_TRUE(other.grab(XK_F10, XCB_MOD_MASK_1));
    // First F8 is itself the configured key, so there is nothing to fall back to; then Alt+F10 is
    // taken and the fallback F8 is as well.
    for (const Hotkey& configured : {Hotkey{}, Hotkey{hotkey_mod_alt, Key::F10}}) {
        window_ = FakeWindow{};
        // Set by hand, as a new FakeWindow starts at false and the check below could not tell
        // whether hotkey_init cleared it.
        window_.available = true;
        EXPECT_EQ(init(configured), "Hotkey unavailable");
        EXPECT_FALSE(window_.available);
        EXPECT_EQ(window_.text, "F8");  // left as it was
    }
}

TEST_F(HotkeyX11, ThePickerRegistersSavesAndRestores) {
    init(Hotkey{});
    // Picking starts: the old hotkey saves nothing meanwhile.
    hotkey_suspend();
    keys({"key", "F8"});
    EXPECT_EQ(presses_, 0);

    // Refusals keep picking going.
    hotkey_captured(window_.view(), u"a", false, false, false, false, false);
    hotkey_captured(window_.view(), u"\u001B", true, false, false, false, false);
    hotkey_captured(window_.view(), u"\u0011", true, false, false, false, false);
    // Three captures but two messages: a modifier pressed alone is passed over silently, since the
    // user may still be building a combination.
    EXPECT_EQ(window_.errors,
              (std::vector<std::string>{"Use a function key or add Ctrl/Alt/Shift", "Key not supported"}));
    EXPECT_EQ(window_.saves, 0);

    // A key another app holds.
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_F10, XCB_MOD_MASK_CONTROL));
    hotkey_captured(window_.view(), u"\uF70D", true, false, false, false, false);
    EXPECT_EQ(window_.errors.back(), "In use by another app");
    EXPECT_EQ(window_.saves, 0);

    // Ctrl+Shift+F9 goes through, is kept and saved, and works.
    hotkey_captured(window_.view(), u"\uF70C", true, false, true, false, false);
    EXPECT_FALSE(window_.picking);
    EXPECT_EQ(window_.text, "Ctrl+Shift+F9");
    EXPECT_EQ(window_.saves, 1);
    EXPECT_EQ(window_.hidden_notices, 1);
    EXPECT_EQ(hotkey_configured(), (Hotkey{hotkey_mod_ctrl | hotkey_mod_shift, Key::F9}));
    // F8 is sent as well, so a total of 1 shows both that the new hotkey works and that the old
    // one is gone.
    keys({"key", "ctrl+shift+F9", "F8"});
    EXPECT_EQ(presses_, 1);

    // Leaving the picker without a key brings the configured hotkey back.
    hotkey_suspend();
    // Stands in for the window, which would show picking at this point; hotkey_restore has to
    // clear it.
    window_.picking = true;
    hotkey_restore(window_.view());
    EXPECT_FALSE(window_.picking);
    keys({"key", "ctrl+shift+F9"});
    EXPECT_EQ(presses_, 2);
    // Modifiers let go before the key do not leave the key stuck down.
    keys({"keydown", "ctrl+shift+F9", "keyup", "ctrl", "keyup", "shift", "keyup", "F9", "key", "ctrl+shift+F9"});
    EXPECT_EQ(presses_, 4);
}

TEST_F(HotkeyX11, ASettingsFileThatCannotBeWrittenKeepsTheNewHotkey) {
    init(Hotkey{});
    // The write fails, yet the picked F7 (U+F70A) must stay registered and shown, with the failure
    // reported as an error.
    window_.save_error = "cannot write settings.json: Permission denied (0x0000000D)";
    hotkey_captured(window_.view(), u"\uF70A", false, false, false, false, false);
    EXPECT_EQ(window_.errors,
              (std::vector<std::string>{"Could not save settings: cannot write settings.json: Permission denied "
                                        "(0x0000000D)"}));
    EXPECT_EQ(window_.text, "F7");
    keys({"key", "F7"});
    EXPECT_EQ(presses_, 1);
}

TEST_F(HotkeyX11, UnregisteringFreesTheKeyForOthers) {
    // Uses the facility directly, without the view or the F8 fallback, to look at the grab alone.
    auto facility = HotkeyFacility::create();
    ASSERT_TRUE(facility);
    auto id = (*facility)->register_hotkey(Hotkey{hotkey_mod_win, Key::KeyG});
    ASSERT_TRUE(id);
    OtherClient other;
    EXPECT_FALSE(other.grab(XK_g, XCB_MOD_MASK_4));
    (*facility)->unregister_hotkey(*id);
    // Tried straight after unregistering, without a pause, so the release must already have
    // reached the server.
    EXPECT_TRUE(other.grab(XK_g, XCB_MOD_MASK_4));
    // `other` is still connected and holds Win+G from the line above, so registering the same key
    // again has to fail.
    auto taken = (*facility)->register_hotkey(Hotkey{hotkey_mod_win, Key::KeyG});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "in use by another app");
}

}  // namespace
}  // namespace galvony
