// The settings page in the main window: its layout, its links to the window's settings, the
// callbacks its controls raise, and its start-up and keys.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQmlProperty>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ui_globals.h"
#include "ui_names.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::QmlScene;
using testing::scene_rect;
using testing::settle;
using testing::TestWindow;
namespace names = galvony::ui::names;

// Drives the settings page through a live window and checks what comes back as geometry, colours,
// window properties and callback calls. The fixture's callbacks append their names to one shared
// list; a test opens the page, then clicks, presses keys or writes properties, and reads the list
// and the items. A settle() normally stands between a change and its check so that bindings and
// layout catch up, and it is left out where a click has to arrive before the next frame. Fading
// colours and moving knobs are waited for instead of compared at once. The tests at the end load
// small QML scenes of their own, without the main window.
QColor colour_of(QQuickItem* item) { return item->property("color").value<QColor>(); }
// The name "border.color" is a path into a grouped property, which QObject::property() does not
// resolve, so this one goes through QQmlProperty while colour_of can read its property directly.
QColor border_of(QQuickItem* item) { return QQmlProperty(item, "border.color").read().value<QColor>(); }

struct SettingsPage : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(t.window);
        auto& c = t.props().callbacks;
        // Callbacks are installed before a test opens the page, because opening already raises two
        // of them. Each one appends only its name, so the list shows order as well as number, and
        // count() turns it into a tally per callback.
        c.apply_settings.install([this] {
            calls.push_back("apply_settings");
            // The window holds the new value by the time it is asked to apply it.
            seen_capture_game.push_back(t.props().capture_game());
        });
        auto& medal = t.window->medal().callbacks;
        medal.start_sign_in.install([this] { calls.push_back("start_sign_in"); });
        auto& discord = t.window->discord().callbacks;
        discord.refresh_status.install([this] { calls.push_back("refresh_status"); });
        auto& update = t.window->update().callbacks;
        update.save_settings.install([this] { calls.push_back("save_settings"); });
        update.check_for_updates.install([this] { calls.push_back("check_for_updates"); });
        update.install_update.install([this] { calls.push_back("install_update"); });
        // Stands in for the system's side of autostart. With refuse_autostart set, it writes false
        // back while the click is still being handled, as a system that turned the request down
        // would leave it.
        update.set_start_with_windows.install([this] {
            calls.push_back("set_start_with_windows");
            if (refuse_autostart) t.window->update().set_start_with_windows(false);
        });
        // Key events and active focus need an active window, so the focus and Escape tests depend
        // on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&t.quick()));
        // Parks the pointer in the 68 px window header, above the page, so that no control starts
        // out hovered and the idle colours can be compared.
        QTest::mouseMove(&t.quick(), QPoint(5, 5));
    }

    // View state 2 shows this page and 0 the library. The ASSERT returns from this helper alone,
    // so a test goes on after a failed open() and its later lookups fail too.
    void open() {
        t.props().set_view_state(2);
        settle();
        ASSERT_NE(page(), nullptr);
    }
    QQuickItem* page() { return t.item("SettingsPage"); }
    // A missing item is reported here by name and gives an empty rectangle, so the caller's
    // comparisons fail in plain numbers instead of reading through a null pointer.
    QRectF rect(const char* name) {
        QQuickItem* found = t.item(name);
        EXPECT_NE(found, nullptr) << name;
        return found ? scene_rect(found) : QRectF();
    }
    // Clicks the item's centre in window coordinates, so the item has to lie inside the visible
    // window. The pointer stays there afterwards, which is why later colour checks expect the
    // hovered shade.
    void click(const char* name) {
        QQuickItem* found = t.item(name);
        ASSERT_NE(found, nullptr) << name;
        QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, testing::centre_of(found));
        settle();
    }
    // The option of the named select that shows `text`.
    QQuickItem* option(const char* select, const QString& text) {
        // Searches only inside the named select, since the option items of all selects share one
        // object name. The first matching text wins, and null means that no option shows it.
        for (QQuickItem* o : testing::find_items(t.item(select), names::select_option)) {
            if (o->property("text").toString() == text) return o;
        }
        return nullptr;
    }
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

    TestWindow t;
    std::vector<std::string> calls;
    // One entry for each apply_settings call, holding capture_game as it stood at that moment.
    // This is what proves that the write comes before the callback; reading the property after the
    // click could not tell the two orders apart.
    std::vector<bool> seen_capture_game;
    bool refuse_autostart = false;
};

// The settings are written before the page exists, so the checks show that a new page takes its
// first values from the window and not from defaults of its own.
TEST_F(SettingsPage, OpeningShowsTheWindowsSettingsAndRefreshesTheAccounts) {
    t.props().set_capture_game(true);
    t.props().set_fps_index(2);
    open();
    // Comparing the whole list fixes the order of the two refreshes and also shows that filling
    // the controls on opening applies nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"start_sign_in", "refresh_status"}));
    EXPECT_EQ(page()->property("capture_game").toBool(), true);
    EXPECT_NE(t.item("SettingsStatusIconB"), nullptr);
    EXPECT_EQ(t.item("SettingsStatusIconA"), nullptr);
    EXPECT_NE(t.item("GameModeNote"), nullptr);
    EXPECT_EQ(t.item("FrameRateRowSelect")->property("current").toInt(), 2);
    // The key handler must have focus from the start, or Escape would do nothing until the user
    // clicked into the page.
    EXPECT_TRUE(t.item("SettingsKeyHandler")->hasActiveFocus());
    EXPECT_EQ(t.item("SettingsScrollView")->property("contentItem").value<QQuickItem*>()->property("contentY"), 0);

    // Every visit builds a new page and refreshes again.
    t.props().set_view_state(0);
    settle();
    EXPECT_EQ(page(), nullptr);
    open();
    EXPECT_EQ(count("start_sign_in"), 2);
    EXPECT_EQ(count("refresh_status"), 2);
    EXPECT_EQ(count("apply_settings"), 0);
}

TEST_F(SettingsPage, FrameHeaderAndScrollViewFollowThePageArea) {
    open();
    // The page area starts under the 68 px window header.
    EXPECT_EQ(rect("SettingsPage"), QRectF(0, 68, 1180, 760 - 68));
    // The link is 36 px high, centred in the 40 px header, hence 68 + 2 = 70. Across, it holds 12
    // px, the 16 px arrow button, 8 px, the text and 16 px, which makes 52 plus the text's width.
    // That width is read from the item because it depends on the font.
    const QRectF back = rect("SettingsBackLink");
    const qreal text = t.item("SettingsBackText")->width();
    EXPECT_EQ(back, QRectF(28, 70, 52 + text, 36));
    EXPECT_EQ(rect("SettingsBackButton"), QRectF(40, 80, 16, 16));
    EXPECT_EQ(rect("SettingsBackText"), QRectF(64, 70, text, 36));
    EXPECT_EQ(rect("SettingsTitle"), QRectF(28 + back.width() + 12, 68, 1180 - 56 - back.width() - 12, 40));
    // The view starts at 68 + 40 + 16 = 124, leaves 28 px on either side (1180 - 56 = 1124) and
    // runs to the bottom of the window, 692 - 56 = 636 px high.
    EXPECT_EQ(rect("SettingsScrollView"), QRectF(28, 124, 1124, 692 - 56));
    EXPECT_EQ(rect("CaptureSection").x(), 28);
    EXPECT_EQ(rect("CaptureSection").width(), 760) << "the column stops at 760 px";

    // The column's cells follow one another 16 px apart.
    const char* order[] = {"CaptureSection", "RecordingSection", "ReplayBufferNote",
                           "DiscordSection", "MedalSection",     "AppSection"};
    qreal y = 124;
    qreal total = 0;
    for (const char* name : order) {
        SCOPED_TRACE(name);
        const QRectF cell = rect(name);
        EXPECT_EQ(cell.y(), y);
        EXPECT_EQ(cell.width(), 760);
        EXPECT_EQ(cell.height(), t.item(name)->implicitHeight());
        y = cell.bottom() + 16;
        total += cell.height();
    }
    // Six cells have five gaps, 80 px in all. The scrollable height adds 24 px below the last
    // card, and the preferred height checked further down adds the 56 px above the view as well.
    const qreal column = total + 5 * 16;
    QQuickItem* scroll = t.item("SettingsScrollView");
    EXPECT_EQ(scroll->property("contentHeight").toReal(), column + 24);
    EXPECT_EQ(scroll->property("contentWidth").toReal(), 1124);

    // The page's size rule, as the window's layout reads it.
    QQmlContext* context = qmlContext(page());
    // Layout.* are attached properties, which resolve only through a QML context, so the page's
    // own context is passed along. The minimum of 106 is the 56 px above the view plus the view's
    // own minimum of 50 px, the same one NarrowPage meets.
    EXPECT_EQ(QQmlProperty(page(), "Layout.minimumHeight", context).read().toReal(), 106);
    EXPECT_EQ(QQmlProperty(page(), "Layout.preferredHeight", context).read().toReal(), 56 + column + 24);
    const qreal header_min = back.width() + 12 + t.item("SettingsTitle")->implicitWidth();
    EXPECT_EQ(QQmlProperty(page(), "Layout.minimumWidth", context).read().toReal(), header_min + 56);
    // 16777215 is Qt's value for a window without a height limit: the page's preferred height must
    // not turn into a cap on the window.
    EXPECT_EQ(t.quick().maximumHeight(), 16777215);

    t.quick().resize(1000, 760);
    settle();
    EXPECT_EQ(rect("SettingsScrollView").width(), 944);
    EXPECT_EQ(rect("AppSection").width(), 760);
}

TEST_F(SettingsPage, TheScrollBarShowsWhileTheContentIsTallerThanTheView) {
    open();
    QQuickItem* scroll = t.item("SettingsScrollView");
    // Pixels of the strip along the view's right edge that differ from the empty page beside it
    // (the column stops at 760 px, so only the bar can draw there).
    auto bar_pixels = [&] {
        settle();
        const QRectF view = rect("SettingsScrollView");
        const QImage shot = t.quick().grabWindow();
        int count = 0;
        for (int y = static_cast<int>(view.top()); y < static_cast<int>(view.bottom()); ++y) {
            const QRgb empty = shot.pixel(static_cast<int>(view.right()) - 60, y);
            for (int x = static_cast<int>(view.right()) - 14; x < static_cast<int>(view.right()); ++x) {
                if (shot.pixel(x, y) != empty) ++count;
            }
        }
        return count;
    };
    // A precondition, not the subject of the test: if the column ever fits into the default
    // window, the bar is rightly hidden and the next check would mean nothing.
    ASSERT_GT(scroll->property("contentHeight").toReal(), scroll->height());
    EXPECT_GT(bar_pixels(), 0) << "shown at rest, without the pointer on it";

    // Adds up the window header (68), the part of the page above the view (56) and the content,
    // with 40 px to spare, so that the content is clearly shorter than the view.
    t.quick().resize(1180, static_cast<int>(68 + 56 + scroll->property("contentHeight").toReal() + 40));
    settle();
    ASSERT_LE(scroll->property("contentHeight").toReal(), scroll->height());
    EXPECT_EQ(bar_pixels(), 0) << "nothing to scroll to";
}

TEST_F(SettingsPage, CaptureCardRowsAndModeCards) {
    open();
    const QRectF card = rect("CaptureSection");
    const QRectF header = rect("CaptureSectionHeader");
    EXPECT_EQ(header.topLeft(), card.topLeft() + QPointF(20, 20));
    EXPECT_EQ(header.width(), 720);
    const QRectF desktop = rect("DesktopCard");
    const QRectF game = rect("GameCard");
    // Cards keep 20 px of padding, so their inner width is 760 - 40 = 720. The two mode cards
    // share it with a 12 px gap, (720 - 12) / 2 = 354 px each, and sit 14 px under the header.
    EXPECT_EQ(desktop.topLeft(), card.topLeft() + QPointF(20, 20 + header.height() + 14));
    EXPECT_EQ(desktop.width(), game.width()) << "both mode cards take the same share";
    EXPECT_EQ(game.x(), desktop.right() + 12);
    EXPECT_EQ(game.right(), card.right() - 20);
    EXPECT_EQ(desktop.height(), game.height());
    EXPECT_EQ(card.height(), header.height() + 14 + desktop.height() + 40);

    const qreal h = desktop.height();
    // A mode card has 14 px of padding above and below the taller of its 36 px badge and its
    // texts. The term (h - 28 - 36) / 2 centres the badge in what is left: with h = 84 it is 10,
    // and it is 0 when the badge sets the height.
    EXPECT_EQ(h, std::max<qreal>(36, t.item("DesktopCardTexts")->height()) + 28);
    EXPECT_EQ(rect("DesktopCardBadge"), QRectF(desktop.x() + 14, desktop.y() + 14 + (h - 28 - 36) / 2, 36, 36));
    EXPECT_EQ(rect("DesktopCardIcon"), QRectF(desktop.x() + 22, desktop.y() + 22 + (h - 28 - 36) / 2, 20, 20));
    EXPECT_EQ(rect("DesktopCardRadio"), QRectF(desktop.right() - 32, desktop.y() + 14 + (h - 28 - 18) / 2, 18, 18));
    EXPECT_EQ(rect("DesktopCardTexts").x(), desktop.x() + 62);
    // The 106 px are the 62 px before the texts (14 + 36 + 12) plus 12 px of gap, the 18 px radio
    // and 14 px of padding after them.
    EXPECT_EQ(rect("DesktopCardTexts").width(), desktop.width() - 106);
    EXPECT_EQ(rect("SettingsStatusIconA").topLeft(), rect("DesktopCardRadio").topLeft() + QPointF(3, 3));
}

TEST_F(SettingsPage, AClickOnTheOtherModeSwitchesAndAppliesOnce) {
    open();
    EXPECT_ENDS_AT(colour_of(t.item("DesktopCard")), QColor(0xd9, 0x3f, 0x64, 0x12));
    EXPECT_ENDS_AT(border_of(t.item("DesktopCard")), QColor(0xd9, 0x3f, 0x64, 0xcc));
    EXPECT_ENDS_AT(colour_of(t.item("GameCard")), QColor(0x0d, 0x0e, 0x12));
    EXPECT_ENDS_AT(colour_of(t.item("DesktopCardBadge")), QColor(0xd9, 0x3f, 0x64, 0x29));

    click("DesktopCard");
    EXPECT_TRUE(calls.empty() || count("apply_settings") == 0) << "the selected card does nothing";

    click("GameCard");
    EXPECT_TRUE(t.props().capture_game());
    EXPECT_EQ(count("apply_settings"), 1);
    // Exactly one entry, and it is true: the window already held the new mode when it was asked to
    // apply it.
    EXPECT_EQ(seen_capture_game, std::vector<bool>{true});
    EXPECT_NE(t.item("SettingsStatusIconB"), nullptr);
    EXPECT_EQ(t.item("SettingsStatusIconA"), nullptr);
    click("GameCard");
    EXPECT_EQ(count("apply_settings"), 1);

    // Hovering the card that is not selected lights it; the selected one does not change.
    QTest::mouseMove(&t.quick(), testing::centre_of(t.item("DesktopCard")));
    EXPECT_ENDS_AT(colour_of(t.item("DesktopCard")), QColor(0x1b, 0x1e, 0x26));
    EXPECT_ENDS_AT(border_of(t.item("DesktopCard")), QColor(0x34, 0x39, 0x47));
    QTest::mouseMove(&t.quick(), testing::centre_of(t.item("GameCard")));
    // The card left fades back over the same time as a change on the selected one would take.
    EXPECT_ENDS_AT(colour_of(t.item("DesktopCard")), QColor(0x0d, 0x0e, 0x12));
    // Compared at once on purpose. The selected card already has this colour, so waiting for it
    // would pass even if a hover change were just starting; the wait above has given such a change
    // time to show.
    EXPECT_EQ(colour_of(t.item("GameCard")), QColor(0xd9, 0x3f, 0x64, 0x12));

    // A value written by the program shows at once and applies nothing.
    t.props().set_capture_game(false);
    settle();
    EXPECT_FALSE(page()->property("capture_game").toBool());
    EXPECT_NE(t.item("SettingsStatusIconA"), nullptr);
    EXPECT_EQ(count("apply_settings"), 1);
}

TEST_F(SettingsPage, RecordingRowsPlaceLabelsSelectsAndSwitches) {
    open();
    const QRectF card = rect("RecordingSection");
    qreal y = card.y() + 20;
    qreal rows = 0;
    for (const char* name :
         {"RecordingSectionHeader", "PauseRow", "ClipLengthRow", "ResolutionRow", "FrameRateRow", "SoundRow"}) {
        SCOPED_TRACE(name);
        const QRectF row = rect(name);
        EXPECT_EQ(row.x(), card.x() + 20);
        EXPECT_EQ(row.width(), 720);
        EXPECT_EQ(row.y(), y);
        y = row.bottom() + 14;
        rows += row.height();
    }
    // The header and five rows have five 14 px gaps between them, and 40 px is the padding above
    // and below. Adding up measured heights keeps the check free of font sizes.
    EXPECT_EQ(card.height(), rows + 5 * 14 + 40);

    for (const char* name : {"ClipLengthRow", "ResolutionRow", "FrameRateRow"}) {
        SCOPED_TRACE(name);
        const QRectF row = rect(name);
        const std::string prefix(name);
        EXPECT_EQ(rect((prefix + "Select").c_str()), QRectF(row.right() - 300, row.y(), 300, 36));
        // The label takes what the select leaves of the 720 px row after a 20 px gap: 720 - 300 -
        // 20 = 400.
        EXPECT_EQ(rect((prefix + "Label").c_str()), QRectF(row.x(), row.y(), 400, row.height()));
        EXPECT_EQ(row.height(), 36);
    }
    for (const char* name : {"PauseRow", "SoundRow"}) {
        SCOPED_TRACE(name);
        const QRectF row = rect(name);
        const std::string prefix(name);
        // The track has the same object name in each switch, so it is looked up below the switch
        // of this row. A search through the whole window could return another row's track.
        const QRectF track =
            scene_rect(t.item((prefix + "Switch").c_str())->findChild<QQuickItem*>("SettingsSwitchTrack"));
        EXPECT_EQ(track, QRectF(row.right() - 42, row.y() + (row.height() - 24) / 2, 42, 24));
        EXPECT_EQ(row.height(), std::max<qreal>(24, t.item((prefix + "Label").c_str())->implicitHeight()));
    }

    // Game mode adds the note under the pause label; everything below moves down by as much.
    const qreal app_y = rect("AppSection").y();
    const qreal pause_height = rect("PauseRow").height();
    t.props().set_capture_game(true);
    settle();
    const qreal label = t.item("PauseRowLabel")->implicitHeight();
    const qreal note = t.item("GameModeNote")->implicitHeight();
    // The note sits 4 px under the label, and the row is never lower than the 24 px switch. Since
    // the recording card lies above the app section, that section must move by grown -
    // pause_height and come back once the note is gone.
    const qreal grown = std::max<qreal>(label + 4 + note, 24);
    EXPECT_EQ(rect("PauseRow").height(), grown);
    EXPECT_EQ(rect("GameModeNote").y(), rect("PauseRowLabel").bottom() + 4);
    EXPECT_EQ(rect("AppSection").y(), app_y + grown - pause_height);
    t.props().set_capture_game(false);
    settle();
    EXPECT_EQ(rect("AppSection").y(), app_y);
    EXPECT_EQ(t.item("GameModeNote"), nullptr);
}

TEST_F(SettingsPage, SwitchesFlipTheirSettingAndGameModeLocksPausing) {
    open();
    QQuickItem* pause = t.item("PauseRowSwitch");
    QQuickItem* knob = pause->findChild<QQuickItem*>("SettingsSwitchKnob");
    QQuickItem* track = pause->findChild<QQuickItem*>("SettingsSwitchTrack");
    EXPECT_EQ(knob->x(), 3);

    click("PauseRowSwitch");
    EXPECT_TRUE(t.props().pause_when_not_gaming());
    EXPECT_EQ(count("apply_settings"), 1);
    click("PauseRowSwitch");
    EXPECT_FALSE(t.props().pause_when_not_gaming());
    EXPECT_EQ(count("apply_settings"), 2);

    // Game mode: locked on, translucent, deaf to clicks; the setting itself keeps its value.
    t.props().set_capture_game(true);
    settle();
    // In game mode the knob stands at the "on" end, x = 21, although pause_when_not_gaming is
    // false. What the switch shows and what is stored differ here, so the test checks both.
    EXPECT_ENDS_AT(knob->x(), 21);
    EXPECT_ENDS_AT(colour_of(track), QColor(0xd9, 0x3f, 0x64, 0x66));
    EXPECT_EQ(colour_of(knob), QColor(0xff, 0xff, 0xff, 0xa0));
    EXPECT_EQ(t.item("PauseRowLabel")->property("colour").value<QColor>(), QColor(0xa1, 0xa7, 0xb4));
    // The click must change neither the setting nor the count. The stored false is also what
    // brings the knob back to x = 3 once game mode ends.
    click("PauseRowSwitch");
    EXPECT_FALSE(t.props().pause_when_not_gaming());
    EXPECT_EQ(count("apply_settings"), 2);
    t.props().set_capture_game(false);
    settle();
    EXPECT_ENDS_AT(knob->x(), 3);
    EXPECT_ENDS_AT(colour_of(track), QColor(0x34, 0x39, 0x47)) << "hovered after the click, off and enabled";

    // Two quick clicks on the sound switch: back where it was, applied twice.
    const bool sound = t.props().clip_sound();
    click("SoundRowSwitch");
    click("SoundRowSwitch");
    EXPECT_EQ(t.props().clip_sound(), sound);
    EXPECT_EQ(count("apply_settings"), 4);
    t.props().set_clip_sound(!sound);
    settle();
    EXPECT_EQ(page()->property("clip_sound").toBool(), !sound);
    EXPECT_EQ(count("apply_settings"), 4);
}

TEST_F(SettingsPage, SelectsWriteTheWindowsIndexBeforeApplying) {
    open();
    EXPECT_EQ(t.item("ClipLengthRowSelect")->property("current").toInt(), 1);
    // The options are clicked directly, with no list to open first. "1 min" is third in the model,
    // so the window must hold index 2 afterwards, up from the initial 1.
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, testing::centre_of(option("ClipLengthRowSelect", "1 min")));
    settle();
    EXPECT_EQ(t.props().clip_length_index(), 2);
    EXPECT_EQ(count("apply_settings"), 1);
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, testing::centre_of(option("ClipLengthRowSelect", "1 min")));
    settle();
    EXPECT_EQ(count("apply_settings"), 1) << "the chosen option again changes nothing";

    const std::vector<std::pair<const char*, std::vector<QString>>> models = {
        {"ClipLengthRowSelect", {"15 s", "30 s", "1 min", "2 min", "5 min"}},
        {"ResolutionRowSelect", {"Native", "1440p", "1080p", "720p"}},
        {"FrameRateRowSelect", {"30 fps", "60 fps", "120 fps"}},
    };
    for (const auto& [select, texts] : models) {
        for (const QString& text : texts) EXPECT_NE(option(select, text), nullptr) << select << text.toStdString();
    }
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, testing::centre_of(option("ResolutionRowSelect", "720p")));
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, testing::centre_of(option("FrameRateRowSelect", "30 fps")));
    settle();
    // Indexes follow the models above: "720p" is the fourth resolution, index 3, and "30 fps" the
    // first rate, index 0. Each click applies once, which takes the count from 1 to 3.
    EXPECT_EQ(t.props().resolution_index(), 3);
    EXPECT_EQ(t.props().fps_index(), 0);
    EXPECT_EQ(count("apply_settings"), 3);

    // The link holds after the clicks: the window's writes still show.
    t.props().set_fps_index(2);
    t.props().set_clip_length_index(4);
    settle();
    EXPECT_EQ(t.item("FrameRateRowSelect")->property("current").toInt(), 2);
    EXPECT_EQ(t.item("ClipLengthRowSelect")->property("current").toInt(), 4);
    EXPECT_EQ(count("apply_settings"), 3);
}

TEST_F(SettingsPage, EscapeAndTheBackLinkReturnToTheLibrary) {
    // Each pass opens the page again because Escape has closed it. The letter key goes first to
    // show that leaving is tied to Escape and not to just any key, with or without modifiers held.
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers{}, Qt::KeyboardModifiers{Qt::ControlModifier},
                                            Qt::KeyboardModifiers{Qt::AltModifier | Qt::ShiftModifier}}) {
        open();
        QTest::keyClick(&t.quick(), Qt::Key_A, modifiers);
        settle();
        EXPECT_EQ(t.props().view_state(), 2);
        QTest::keyClick(&t.quick(), Qt::Key_Escape, modifiers);
        settle();
        EXPECT_EQ(t.props().view_state(), 0);
    }

    open();
    const QPoint link = testing::centre_of(t.item("SettingsBackLink"));
    // Hovering first and waiting for the lit colour gives the press something to change. Without
    // that step the link would already have its idle colour and the pressed check would prove
    // nothing.
    QTest::mouseMove(&t.quick(), link);
    EXPECT_ENDS_AT(colour_of(t.item("SettingsBackLinkFrame")), QColor(0x23, 0x27, 0x32));
    QTest::mousePress(&t.quick(), Qt::LeftButton, {}, link);
    EXPECT_ENDS_AT(colour_of(t.item("SettingsBackLinkFrame")), QColor(0x1b, 0x1e, 0x26))
        << "pressed shows the idle colour";
    QTest::mouseRelease(&t.quick(), Qt::LeftButton, {}, QPoint(600, 400));
    settle();
    EXPECT_EQ(t.props().view_state(), 2) << "released outside: no way back";
    click("SettingsBackLink");
    EXPECT_EQ(t.props().view_state(), 0);
}

TEST_F(SettingsPage, TheKeysComeBackAfterAHotkeyPick) {
    open();
    QQuickItem* keys = t.item("SettingsKeyHandler");
    QQuickItem* capture = t.item(names::hotkey_key_capture);
    // Moves the focus away as a hotkey pick does. The flag then goes up and down with no settle()
    // between, so the page has to take the focus back even when a pick starts and ends in the same
    // turn.
    capture->forceActiveFocus();
    EXPECT_FALSE(keys->hasActiveFocus());
    t.props().set_hotkey_picking(true);
    t.props().set_hotkey_picking(false);
    settle();
    EXPECT_TRUE(keys->hasActiveFocus());
    QTest::keyClick(&t.quick(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(t.props().view_state(), 0);
}

TEST_F(SettingsPage, AppSectionFollowsTheUpdater) {
    t.quick().resize(1180, 1200);
    UpdateState& update = t.window->update();
    update.set_version("0.1.3");
    open();
    EXPECT_EQ(t.item("VersionText")->property("text").toString(), "Galvony 0.1.3");

    struct Case {
        bool installed;
        QString new_version;
        QString status;
        bool start_row;
        const char* button;
        QString message;  // empty: no message line
    };
    // The start-up row follows "installed" alone. "Update" needs both an installed program and a
    // new version; otherwise "Check now" stays, though the new version is still announced. A
    // status replaces the announcement: with 0.1.4 and "Downloading…" set, the line reads
    // "Downloading…".
    const Case cases[] = {
        {false, "", "", false, "CheckNowButton", ""},
        {false, "0.1.4", "", false, "CheckNowButton", "Galvony 0.1.4 is available"},
        {true, "", "", true, "CheckNowButton", ""},
        {true, "", "Checking\u2026", true, "CheckNowButton", "Checking\u2026"},
        {true, "0.1.4", "", true, "SettingsUpdateButton", "Galvony 0.1.4 is available"},
        {true, "0.1.4", "Downloading\u2026", true, "SettingsUpdateButton", "Downloading\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.new_version.toStdString() + "/" + c.status.toStdString() + "/" + std::to_string(c.installed));
        update.set_installed(c.installed);
        update.set_new_version(c.new_version);
        update.set_status(c.status);
        settle();
        EXPECT_EQ(t.item("StartWithWindowsRow") != nullptr, c.start_row);
        EXPECT_NE(t.item(c.button), nullptr);
        const bool update_button = std::string(c.button) == "SettingsUpdateButton";
        EXPECT_EQ(t.item(update_button ? "CheckNowButton" : "SettingsUpdateButton"), nullptr);
        QQuickItem* message = t.item("UpdateAvailableRow");
        EXPECT_EQ(message != nullptr, !c.message.isEmpty());
        if (message) {
            EXPECT_EQ(message->property("text").toString(), c.message);
        }

        // The button keeps its place at the top of the version row; one version line is centred by it.
        const QRectF row = rect("VersionRow");
        const QRectF button = rect(c.button);
        EXPECT_EQ(button.y(), row.y());
        EXPECT_EQ(button.right(), row.right());
        EXPECT_EQ(button.height(), 36);
        if (!message) {
            // The half pixel allows for rounding when a text of odd height is centred in the row.
            EXPECT_NEAR(rect("VersionText").center().y(), row.center().y(), 0.5);
        }
    }
    // Relies on the last case above, which leaves the program installed with 0.1.4 on offer, so
    // this row and the "Update" button exist. The 62 px are the 42 px switch and a 20 px gap.
    EXPECT_EQ(rect("StartWithWindowsRowLabel").width(), 720 - 62);
    EXPECT_EQ(t.item("StartWithWindowsRowLabel")->property("text").toString(), "Start at login");

    // A long status wraps in the version column and the row grows; the button stays at the top.
    update.set_status(QString("Could not download the update: the connection was reset by the server. ").repeated(4));
    settle();
    const QRectF row = rect("VersionRow");
    const QRectF version = rect("VersionText");
    const QRectF message = rect("UpdateAvailableRow");
    EXPECT_GT(message.height(), 2 * version.height()) << "several lines";
    EXPECT_EQ(message.y(), version.bottom() + 2);
    EXPECT_EQ(row.height(), version.height() + 2 + message.height()) << "no slack in the grown row";
    EXPECT_EQ(version.y(), row.y());
    EXPECT_EQ(rect("UpdateAvailableRow").width(), rect("VersionColumn").width());
    EXPECT_EQ(rect("SettingsUpdateButton").y(), row.y());
    EXPECT_EQ(rect("SettingsUpdateButton").height(), 36);
    // With the status gone the line does not vanish: 0.1.4 is still on offer, so the short
    // announcement returns and the row shrinks to its two lines, or to the button's 36 px if that
    // is more.
    update.set_status("");
    settle();
    EXPECT_EQ(rect("VersionRow").height(),
              std::max<qreal>(36, version.height() + 2 + t.item("UpdateAvailableRow")->height()));
}

// Qt's messages while it lives, passed on to the handler before it.
class QtMessages {
public:
    // Qt takes a plain function as its handler, so record() is static and finds the object through
    // current_. That allows one instance at a time; a second would take over current_ from the
    // first.
    QtMessages() : previous_(qInstallMessageHandler(&QtMessages::record)) { current_ = this; }
    ~QtMessages() {
        // The old handler goes back before current_ is cleared, because record() reads through
        // current_ and a message arriving between the two steps in the other order would meet a
        // null pointer.
        qInstallMessageHandler(previous_);
        current_ = nullptr;
    }
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;

    std::vector<std::string> containing(const char* part) const {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& m : messages_) {
            if (m.find(part) != std::string::npos) found.push_back(m);
        }
        return found;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        {
            // The lock covers the shared list only and is released before the message is passed
            // on, so a slow earlier handler does not hold up containing() or messages from other
            // threads. An absent earlier handler is skipped.
            const std::lock_guard lock(current_->mutex_);
            current_->messages_.push_back(text.toStdString());
        }
        if (current_->previous_) current_->previous_(type, context, text);
    }
    static inline QtMessages* current_ = nullptr;
    QtMessageHandler previous_;
    // Any thread may log.
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST_F(SettingsPage, TheStatusLineIsLaidOutWithoutABindingLoop) {
    t.quick().resize(1180, 1200);
    UpdateState& update = t.window->update();
    update.set_version("0.1.3");
    update.set_installed(true);
    const QString long_status =
        QString("Could not download the update: the connection was reset by the server. ").repeated(4);
    for (const QString& status : {QString("Checking\u2026"), long_status}) {
        SCOPED_TRACE(status.toStdString());
        update.set_status(status);
        // Qt reports a binding loop as a logged warning and carries on, so the test has to listen
        // for it. The listener is created before the page is built, when the first layout runs,
        // and anew for each status, so a failure belongs to one text.
        QtMessages messages;
        // Each visit builds the page anew.
        for (int visit = 0; visit < 2; ++visit) {
            open();
            const QRectF row = rect("VersionRow");
            const QRectF version = rect("VersionText");
            const QRectF message = rect("UpdateAvailableRow");
            if (status == long_status) {
                EXPECT_GT(message.height(), 2 * version.height()) << "it wraps";
            } else {
                EXPECT_LT(message.height(), version.height()) << "one line";
            }
            EXPECT_EQ(message.y(), version.bottom() + 2);
            EXPECT_EQ(message.width(), rect("VersionColumn").width());
            EXPECT_EQ(row.height(), std::max<qreal>(36, version.height() + 2 + message.height()));
            t.props().set_view_state(0);
            settle();
        }
        // Comparing with an empty list makes a failure print the warnings themselves, which name
        // the place of the loop.
        EXPECT_EQ(messages.containing("Binding loop"), std::vector<std::string>{});
    }
}

TEST_F(SettingsPage, AppSectionControlsRaiseTheUpdaterCallbacks) {
    // The app section is last in the column, which is taller than the view in the default window.
    // The extra height gives it room on the screen, where the simulated clicks can reach it.
    t.quick().resize(1180, 1200);
    UpdateState& update = t.window->update();
    update.set_installed(true);
    open();

    const bool check = update.check_on_launch();
    click("CheckOnLaunchRowSwitch");
    EXPECT_EQ(update.check_on_launch(), !check);
    click("CheckOnLaunchRowSwitch");
    EXPECT_EQ(update.check_on_launch(), check);
    EXPECT_EQ(count("save_settings"), 2);

    click("StartWithWindowsRowSwitch");
    EXPECT_TRUE(update.start_with_windows());
    EXPECT_EQ(count("set_start_with_windows"), 1);
    // The handler puts back what the system really has; the switch follows.
    refuse_autostart = true;
    // Puts the switch back to off without a click, so the next click asks for "on" and meets the
    // refusal. This write must not raise the callback, or the final count of 3 would not come out.
    update.set_start_with_windows(false);
    click("StartWithWindowsRowSwitch");
    EXPECT_FALSE(update.start_with_windows());
    QQuickItem* autostart = t.item("StartWithWindowsRowSwitch");
    // Off at once, so the knob is bound for the left end: waiting for it there cannot pass early.
    EXPECT_FALSE(autostart->property("on").toBool());
    EXPECT_ENDS_AT(autostart->findChild<QQuickItem*>("SettingsSwitchKnob")->x(), 3);

    click("CheckNowButton");
    EXPECT_EQ(count("check_for_updates"), 1);
    update.set_busy(true);
    settle();
    EXPECT_EQ(t.item("CheckNowButton")->opacity(), 0.5);
    click("CheckNowButton");
    EXPECT_EQ(count("check_for_updates"), 1);
    click("StartWithWindowsRowSwitch");
    // Three calls: the accepted click, the refused one and this one. Busy dims and blocks the
    // check button but leaves the autostart switch working.
    EXPECT_EQ(count("set_start_with_windows"), 3) << "the switch stays usable while busy";

    update.set_new_version("0.1.4");
    settle();
    QTest::mouseMove(&t.quick(), testing::centre_of(t.item("SettingsUpdateButton")));
    // The switch the pointer left fades over longer than a lit button would take.
    EXPECT_ENDS_AT(colour_of(autostart->findChild<QQuickItem*>("SettingsSwitchTrack")), QColor(0x23, 0x27, 0x32));
    // Compared at once, after the wait above has given hover lighting time to appear: a dimmed
    // button must keep its colour under the pointer.
    EXPECT_EQ(colour_of(t.item("SettingsUpdateButton")), QColor(0xd9, 0x3f, 0x64, 0x59));
    EXPECT_EQ(t.item("SettingsUpdateButtonLabel")->property("colour").value<QColor>(), QColor(255, 255, 255, 0xa0));
    click("SettingsUpdateButton");
    EXPECT_EQ(count("install_update"), 0);
    update.set_busy(false);
    // The pointer has not moved since the button was dimmed, so it must light up just because the
    // updater is no longer busy.
    EXPECT_ENDS_AT(colour_of(t.item("SettingsUpdateButton")), QColor(0xe6, 0x5a, 0x7d)) << "hovered";
    click("SettingsUpdateButton");
    EXPECT_EQ(count("install_update"), 1);
    // Nothing in this section goes through apply_settings; its switches use save_settings and
    // set_start_with_windows.
    EXPECT_EQ(count("apply_settings"), 0);
}

// A click on "Check now" or "Update", dimmed while the updater works, already on its way as the work
// ends and handled before a frame shows the button usable again, does nothing: the user clicked on
// a dimmed button. A click once the screen shows it usable acts.
TEST_F(SettingsPage, AClickInTheTurnTheUpdaterTurnsIdleLandsOnWhatWasShown) {
    t.quick().resize(1180, 1200);
    UpdateState& update = t.window->update();
    update.set_installed(true);
    open();
    struct Case {
        const char* new_version;
        const char* button;
        const char* acts;
    };
    for (const Case& c :
         {Case{"", "CheckNowButton", "check_for_updates"}, Case{"0.1.4", "SettingsUpdateButton", "install_update"}}) {
        SCOPED_TRACE(c.button);
        update.set_new_version(c.new_version);
        update.set_busy(true);
        settle();
        const QPoint aimed = testing::centre_of(t.item(c.button));
        // No settle() may come between this line and the click. It would let the usable button
        // reach the screen, and the click would then rightly act.
        update.set_busy(false);
        QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, aimed);
        settle();
        EXPECT_EQ(count(c.acts), 0);
        // Waits until the button accepts clicks again, so the second half shows that the block
        // ends and that the zero above was not a dead button.
        ASSERT_TRUE(testing::wait_until_takes_clicks(t.item(c.button)));
        click(c.button);
        EXPECT_EQ(count(c.acts), 1) << "once on show, it takes clicks";
    }
}

// "Update" takes the place of "Check now" when a check finds a new version. A click on "Check now"
// already on its way as the answer arrives, handled before a frame shows "Update", installs nothing.
TEST_F(SettingsPage, AClickInTheTurnOfTheUpdatersAnswerLandsOnWhatWasShown) {
    t.quick().resize(1180, 1200);
    UpdateState& update = t.window->update();
    update.set_installed(true);
    open();
    // The point is taken while "Check now" is on show. "Update" appears at the same top and right
    // edge of the row, so a click aimed at the old button can fall on the new one.
    const QPoint aimed = testing::centre_of(t.item("CheckNowButton"));
    update.set_new_version("0.1.4");
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, aimed);
    settle();
    EXPECT_EQ(count("install_update"), 0);
    ASSERT_NE(t.item("SettingsUpdateButton"), nullptr);
    click("SettingsUpdateButton");
    EXPECT_EQ(count("install_update"), 1) << "once on show, it takes clicks";
}

// The page alone at sizes the main window never gets to.
struct NarrowPage : ::testing::TestWithParam<std::tuple<int, int, int, int>> {};

TEST_P(NarrowPage, ScrollViewAndColumnKeepTheirMinimums) {
    // The page stands alone at the scene's origin, so the view starts at y = 56. Its size is the
    // page's less 56 each way, but at least 50: a width of 100 would leave 44 and gives 50, and a
    // height of 80 would leave 24 and gives 50. The header has no such minimum and really gets 44.
    const auto [width, height, visible_width, visible_height] = GetParam();
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\nWindow { width: 900; height: 700\n"
        "SettingsPage { width: " +
        QByteArray::number(width) + "; height: " + QByteArray::number(height) + " } }");
    ASSERT_NE(s.window, nullptr);
    EXPECT_EQ(scene_rect(s.item("SettingsScrollView")), QRectF(28, 56, visible_width, visible_height));
    EXPECT_EQ(scene_rect(s.item("SettingsHeader")).width(), width - 56);
    EXPECT_EQ(scene_rect(s.item("CaptureSection")).width(), std::min(visible_width, 760));
    EXPECT_EQ(scene_rect(s.item("AppSection")).width(), std::min(visible_width, 760));
    QQuickItem* scroll = s.item("SettingsScrollView");
    EXPECT_EQ(scroll->property("contentWidth").toReal(), visible_width);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NarrowPage,
                         ::testing::Values(std::tuple{1000, 600, 944, 544}, std::tuple{500, 600, 444, 544},
                                           std::tuple{100, 600, 50, 544}, std::tuple{500, 80, 444, 50}));

TEST(SettingsMessage, ShowsTheMedalMessageInRedAndWraps) {
    QmlScene s(
        "import QtQuick\nimport QtQuick.Layouts\nimport Galvony.Ui\nWindow { width: 400; height: 300\n"
        "ColumnLayout { width: 300\n"
        "Loader { active: MedalState.message !== ''; Layout.fillWidth: true; Layout.preferredHeight: item ? "
        "item.implicitHeight : 0\n"
        "sourceComponent: SettingsMessage {} } } }");
    ASSERT_NE(s.window, nullptr);
    EXPECT_EQ(s.item("SettingsMessage"), nullptr);
    // The scene's Loader reads the MedalState that belongs to this engine, so the test has to
    // fetch that object from the engine; writing to another one would not reach the scene.
    MedalState* medal = UiGlobals::of(&s.engine).medal;
    ASSERT_NE(medal, nullptr);
    medal->set_message("Wrong email or password");
    settle();
    QQuickItem* line = s.item("SettingsMessage");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->property("colour").value<QColor>(), QColor(0xe5, 0x48, 0x4d));
    const qreal one_line = line->height();
    medal->set_message(QString("The code has expired, ask for a new one. ").repeated(4));
    settle();
    // The same item is still in use, because the Loader stays active while the message is not
    // empty. The pointer must not be used after the message is cleared at the end, which unloads
    // the item.
    EXPECT_EQ(line->width(), 300);
    EXPECT_GE(line->height(), 3 * one_line);
    EXPECT_EQ(line->parentItem()->height(), line->height()) << "the cell follows the wrapped height";
    medal->set_message("Wrong code");
    settle();
    // Shrinking is checked as well as growing, for the line and for its cell: a height that only
    // ever grew would leave a gap after a long message.
    EXPECT_EQ(line->height(), one_line);
    EXPECT_EQ(line->parentItem()->height(), one_line);
    medal->set_message("");
    settle();
    EXPECT_EQ(s.item("SettingsMessage"), nullptr);
}

}  // namespace
}  // namespace galvony::ui
