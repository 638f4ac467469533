// Picking a new hotkey in the header: the chip, the keys it takes, and how picking ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QTest>

#include "ui_names.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::settle;
using testing::TestWindow;
namespace names = galvony::ui::names;

// Sends mouse and key events to the window and checks what the hotkey chip makes of them. The
// fixture installs three callbacks that count suspends and applies and store each captured key as
// a Captured row. A test starts picking with a click on the chip or by setting the property, feeds
// it input, then reads the counters, the rows and the chip's own properties. Items that come and
// go with picking are looked up by name after settle(), and a null result means the item does not
// exist.
struct Captured {
    QString text;
    bool ctrl, alt, shift, win;
    bool operator==(const Captured&) const = default;
};

struct HotkeyPicking : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(t.window);
        auto& c = t.props().callbacks;
        c.suspend_hotkey.install([this] { ++suspends; });
        c.apply_hotkey.install([this] { ++applies; });
        c.hotkey_captured.install([this](const QString& text, bool ctrl, bool alt, bool shift, bool win) {
            captured.push_back({text, ctrl, alt, shift, win});
        });
        // No item has active focus in an inactive window, so the focus checks and key clicks would
        // fail for reasons unrelated to picking.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&t.quick()));
        // Hover needs a pointer inside the window to start from.
        QTest::mouseMove(&t.quick(), QPoint(600, 400));
    }
    void click_chip() { QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, t.centre(names::hotkey_chip)); }
    QString chip_text() { return t.item(names::hotkey_text)->property("text").toString(); }
    // Builds the event by hand because QTest::keyClick cannot mark a press as an auto-repeat. It
    // sends the press alone, with no release, and sendEvent delivers it before returning, so
    // `captured` can be read straight after.
    void send_key(int key, Qt::KeyboardModifiers modifiers, const QString& text, bool repeat) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text, repeat);
        QCoreApplication::sendEvent(&t.quick(), &press);
    }

    TestWindow t;
    int suspends = 0;
    int applies = 0;
    std::vector<Captured> captured;
};

TEST_F(HotkeyPicking, AClickStartsPickingAndEscapeEndsItWithoutACapture) {
    EXPECT_EQ(chip_text(), "F8");
    EXPECT_NE(t.item(names::hotkey_edit_icon), nullptr);
    click_chip();
    settle();
    EXPECT_TRUE(t.props().hotkey_picking());
    EXPECT_EQ(suspends, 1);
    EXPECT_EQ(chip_text(), "Press a key");
    EXPECT_EQ(t.item(names::hotkey_edit_icon), nullptr);
    EXPECT_TRUE(t.item(names::hotkey_key_capture)->hasActiveFocus());

    QTest::keyClick(&t.quick(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(t.props().hotkey_picking());
    // Suspend and apply come in pairs: one suspend when picking starts, one apply when it ends,
    // even though no key was chosen.
    EXPECT_EQ(applies, 1);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(chip_text(), "F8");
    EXPECT_NE(t.item(names::hotkey_edit_icon), nullptr);
    EXPECT_EQ(t.props().refocus_counter(), 1);
}

// One press of F5 and two auto-repeats give one row, not three. The two presses after it, with
// other keys, still add theirs.
TEST_F(HotkeyPicking, AHeldKeyIsCapturedOnceAndPickingGoesOn) {
    click_chip();
    send_key(Qt::Key_F5, {}, {}, false);
    send_key(Qt::Key_F5, {}, {}, true);
    send_key(Qt::Key_F5, {}, {}, true);
    // With Ctrl held the event's text is the control character 1, yet the row expects "A": the
    // name has to come from the key code, not from the text.
    send_key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, "\x01", false);
    send_key(Qt::Key_F9, Qt::AltModifier | Qt::MetaModifier, {}, false);
    // Function keys arrive as single characters in key order: F5 gives 0xF708 and F9, four keys
    // on, 0xF70C. Meta is reported as `win`.
    EXPECT_EQ(captured, (std::vector<Captured>{{QString(QChar(0xF708)), false, false, false, false},
                                               {"A", true, false, true, false},
                                               {QString(QChar(0xF70C)), false, true, false, true}}));
    EXPECT_TRUE(t.props().hotkey_picking()) << "the hotkey's own handler ends picking";
    EXPECT_EQ(applies, 0);
}

TEST_F(HotkeyPicking, AClickAnywhereEndsPickingAndReachesNothingElse) {
    auto probe = testing::add_click_probe(t.window->engine(), t.item(names::page_area));
    ASSERT_TRUE(probe);
    const QPoint on_page(600, 400);
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, on_page);
    // Proves that the probe sees clicks at this point; without it, the unchanged count of 1
    // further down would show nothing.
    EXPECT_EQ(probe->property("clicks").toInt(), 1) << "the page gets clicks while not picking";

    click_chip();
    settle();
    ASSERT_TRUE(t.props().hotkey_picking());
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, on_page);
    settle();
    EXPECT_FALSE(t.props().hotkey_picking());
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(probe->property("clicks").toInt(), 1) << "the click while picking did not reach the page";

    // A second click on the chip lands on the capture scope too, with the same effect.
    click_chip();
    settle();
    click_chip();
    settle();
    EXPECT_FALSE(t.props().hotkey_picking());
    // Two, not three: the last click on the chip ended picking and did not start it anew.
    EXPECT_EQ(suspends, 2);
    EXPECT_EQ(applies, 2);
}

TEST_F(HotkeyPicking, LosingKeyboardFocusEndsPicking) {
    click_chip();
    settle();
    // Moves the focus away with no key or click, so the loss of focus alone has to end picking.
    t.item(names::page_area)->forceActiveFocus();
    settle();
    EXPECT_FALSE(t.props().hotkey_picking());
    EXPECT_EQ(applies, 1);
}

TEST_F(HotkeyPicking, KeysPassByWhileNotPicking) {
    QTest::keyClick(&t.quick(), Qt::Key_F5);
    QTest::keyClick(&t.quick(), Qt::Key_Escape);
    click_chip();
    QTest::keyClick(&t.quick(), Qt::Key_Escape);
    // The focus stays on the capture scope, which now lets keys through.
    QTest::keyClick(&t.quick(), Qt::Key_F6);
    QTest::keyClick(&t.quick(), Qt::Key_Escape);
    EXPECT_TRUE(captured.empty());
    // Three Escapes were sent, but only the one during picking counts. The F5 before it and the F6
    // after it leave no row.
    EXPECT_EQ(applies, 1);
}

TEST_F(HotkeyPicking, AnUnavailableHotkeyCanStillBePicked) {
    t.props().set_hotkey_available(false);
    settle();
    EXPECT_EQ(chip_text(), "Hotkey unavailable");
    click_chip();
    settle();
    EXPECT_TRUE(t.props().hotkey_picking());
    EXPECT_EQ(chip_text(), "Press a key");
}

TEST_F(HotkeyPicking, ChipLookInEachState) {
    QQuickItem* chip = t.item(names::hotkey_chip);
    QQuickItem* text = t.item(names::hotkey_text);
    // Reads fill, border colour, text colour and font weight afresh at each call. The border is a
    // grouped property, an object of its own, so its colour takes a second lookup.
    auto look = [&] {
        return std::tuple{chip->property("color").value<QColor>(),
                          chip->property("border").value<QObject*>()->property("color").value<QColor>(),
                          text->property("colour").value<QColor>(), text->property("font_weight").toInt()};
    };
    using C = QColor;
    EXPECT_ENDS_AT(look(), std::tuple(C(0x23, 0x27, 0x32), C(0x34, 0x39, 0x47), C(0xec, 0xee, 0xf3), 700)) << "idle";
    QTest::mouseMove(&t.quick(), t.centre(names::hotkey_chip));
    EXPECT_ENDS_AT(look(), std::tuple(C(0x34, 0x39, 0x47), C(0x4a, 0x51, 0x62), C(0xec, 0xee, 0xf3), 700)) << "hovered";
    EXPECT_EQ(t.item(names::hotkey_edit_icon)->property("colour").value<QColor>(), C(0xec, 0xee, 0xf3));
    // Takes the pointer off the chip again, so that the next look differs from idle in its text
    // colour alone and not in the hover colours.
    QTest::mouseMove(&t.quick(), QPoint(600, 400));
    t.props().set_hotkey_available(false);
    EXPECT_ENDS_AT(look(), std::tuple(C(0x23, 0x27, 0x32), C(0x34, 0x39, 0x47), C(0xe5, 0x48, 0x4d), 700))
        << "unavailable";
    EXPECT_EQ(t.item(names::hotkey_edit_icon)->property("colour").value<QColor>(), C(0x66, 0x6c, 0x7a));
    // The hotkey is still marked unavailable here, so this also checks that the picking look wins
    // over the unavailable one. The fill is the border's colour at alpha 31 of 255, about 12%.
    t.props().set_hotkey_picking(true);
    EXPECT_ENDS_AT(look(), std::tuple(C(0xd9, 0x3f, 0x64, 31), C(0xd9, 0x3f, 0x64), C(0xe6, 0x5a, 0x7d), 600))
        << "picking";
}

}  // namespace
}  // namespace galvony::ui
