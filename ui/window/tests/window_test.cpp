// The main window: header layout, page switching, the window's change handlers, the stacking of
// its conditional children.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QTest>
#include <functional>
#include <limits>

#include "ui_names.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::scene_rect;
using testing::settle;
using testing::TestWindow;
namespace names = galvony::ui::names;

// Checks the main window from outside: each test builds its own TestWindow, sets properties or
// sends clicks, and compares what follows. Items are found by name, and a null result means the
// item does not exist at that moment. Layout and page tests call settle() before reading items, so
// that pending changes have taken effect. Tests of the change handlers install callbacks that
// record calls, and several read the record right after the setter, so those handlers have to run
// within it.
TEST(MainWindowLayout, HeaderCellsKeepTheirSizesAndPlaces) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    EXPECT_EQ(t.quick().width(), 1180);
    EXPECT_EQ(t.quick().height(), 760);
    EXPECT_EQ(t.quick().minimumSize(), QSize(820, 560));

    // Each cell is measured from the one before it, 12 apart, and the last must end 22 short of
    // the window's edge. At 1180 that puts settings at 1124 to 1158, folder at 1078 to 1112 and
    // the pill's right edge at 1066. The widths that depend on text are returned for comparison,
    // not fixed here.
    auto check = [&](int width) {
        SCOPED_TRACE(width);
        EXPECT_EQ(scene_rect(t.item(names::header)), QRectF(0, 0, width, 68));
        EXPECT_EQ(scene_rect(t.item(names::header_logo)), QRectF(28, 21, 26, 26));
        const QRectF title = scene_rect(t.item(names::header_title));
        EXPECT_EQ(title.x(), 66);
        EXPECT_EQ(title.y(), 0);
        EXPECT_EQ(title.height(), 68);
        const QRectF pill = scene_rect(t.item(names::status_pill));
        EXPECT_EQ(pill.y(), 17);
        EXPECT_EQ(pill.height(), 34);
        EXPECT_EQ(pill.x(), title.right() + 12);
        const QRectF folder = scene_rect(t.item(names::folder_button));
        const QRectF settings = scene_rect(t.item(names::settings_button));
        EXPECT_EQ(folder, QRectF(pill.right() + 12, 17, 34, 34));
        EXPECT_EQ(settings, QRectF(folder.right() + 12, 17, 34, 34));
        EXPECT_EQ(settings.right(), width - 22);
        return std::pair{title.width(), pill.width()};
    };
    const auto [title_narrow, pill_narrow] = check(1180);
    t.quick().resize(1400, 760);
    settle();
    const auto [title_wide, pill_wide] = check(1400);
    EXPECT_EQ(title_wide, title_narrow + 220) << "only the title cell takes the extra width";
    EXPECT_EQ(pill_wide, pill_narrow);
}

TEST(MainWindowLayout, TheShownPageSetsTheWindowsLimits) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    QQuickItem* page = t.item(names::library_page);
    ASSERT_NE(page, nullptr);
    // "Layout." names an attached property, which QQmlProperty can resolve only with a context
    // that knows the import.
    QQmlContext* context = qmlContext(page);
    QQmlProperty(page, "Layout.minimumWidth", context).write(1000);
    QQmlProperty(page, "Layout.maximumHeight", context).write(500);
    settle();
    EXPECT_EQ(t.quick().minimumWidth(), 1000);
    // The page's limit covers the page alone, so the header's 68 is added: 568, still above the
    // window's minimum height of 560.
    EXPECT_EQ(t.quick().maximumHeight(), 68 + 500);
    QQmlProperty(page, "Layout.minimumWidth", context).write(300);
    settle();
    EXPECT_EQ(t.quick().minimumWidth(), 820) << "never below the floor";
    t.props().set_view_state(2);
    settle();
    // 16777215 is Qt's value for a window without a maximum. The library page's 500 must not
    // outlast that page.
    EXPECT_EQ(t.quick().maximumHeight(), 16777215) << "the settings stand-in sets no limit";
}

TEST(MainWindowLayout, TheAppIconIsTheLogoAndTheWindowIcon) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    QImage icon(64, 64, QImage::Format_ARGB32);
    // One plain colour fills the icon, so a single pixel is enough to recognise it in the
    // screenshot.
    icon.fill(QColor(0x20, 0xc0, 0x40));
    t.props().set_app_icon(icon);
    settle();
    EXPECT_FALSE(t.quick().icon().isNull());
    const QImage shot = t.quick().grabWindow();
    // The logo is 26 by 26 at (28, 21), so this is its centre, (41, 34), away from edges that
    // scaling could blend.
    EXPECT_EQ(QColor(shot.pixel(28 + 13, 21 + 13)), QColor(0x20, 0xc0, 0x40));
}

TEST(MainWindowLayout, StatusPillCells) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    t.props().set_recording_label("Desktop");
    settle();
    QQuickItem* pill = t.item(names::status_pill);
    // Gives an item's rectangle in the pill's own coordinates, so the checks don't depend on where
    // the header puts the pill. A missing item is reported and yields an empty rectangle, which
    // lets the other checks go on.
    auto in_pill = [&](const char* name) {
        QQuickItem* item = t.item(name);
        EXPECT_NE(item, nullptr) << name;
        return item ? item->mapRectToItem(pill, QRectF(0, 0, item->width(), item->height())) : QRectF();
    };
    const QRectF dot = in_pill(names::status_dot);
    EXPECT_EQ(dot, QRectF(14, 13, 8, 8));
    const QRectF text = in_pill(names::status_text);
    EXPECT_EQ(text.x(), dot.right() + 9);
    EXPECT_EQ(text.height(), 34);
    const QRectF dot_a = in_pill(names::status_line_a);
    const QRectF name_b = in_pill(names::status_line_b);
    EXPECT_EQ(dot_a.x(), text.right() + 9);
    EXPECT_EQ(name_b.x(), dot_a.right() + 9);
    const QRectF separator = in_pill(names::status_separator);
    // Dot, separator and chip are each centred in the pill's height of 34: 13 + 8 + 13, 9 + 16 + 9
    // and 6 + 22 + 6.
    EXPECT_EQ(separator, QRectF(name_b.right() + 9, 9, 1, 16));
    const QRectF chip = in_pill(names::hotkey_chip);
    EXPECT_EQ(chip.x(), separator.right() + 9);
    EXPECT_EQ(chip.y(), 6);
    EXPECT_EQ(chip.height(), 22);
    EXPECT_EQ(chip.right(), pill->width() - 8);

    t.props().set_recording_label("");
    // An empty label removes both items along with their gaps, so the separator moves up to 9
    // after the status text.
    settle();
    EXPECT_EQ(t.item(names::status_line_a), nullptr);
    EXPECT_EQ(t.item(names::status_line_b), nullptr);
    EXPECT_EQ(in_pill(names::status_separator).x(), in_pill(names::status_text).right() + 9) << "the row closes up";
}

TEST(MainWindowLayout, ALongRecordingLabelElidesInsteadOfPushingTheHeaderOut) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    // The smallest size the window allows leaves the label the least room.
    t.quick().resize(820, 560);
    t.props().set_recording_label(QString("A game with a very long title indeed ").repeated(4));
    settle();
    EXPECT_EQ(scene_rect(t.item(names::settings_button)).right(), 820 - 22);
    QQuickItem* label = t.item(names::status_line_b);
    ASSERT_NE(label, nullptr);
    // implicitWidth is what the whole text would need; a smaller width means the layout squeezed
    // the label, and `truncated` below confirms that the text was cut with an ellipsis.
    EXPECT_LT(label->width(), label->implicitWidth());
    auto* text = label->findChild<QQuickItem*>("TextLabelText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->property("truncated").toBool());
}

TEST(MainWindowPages, SettingsButtonSequence) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    const QPoint button = t.centre(names::settings_button);
    std::vector<int> pages;
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, button);
        pages.push_back(t.props().view_state());
    }
    // The button toggles: settings from the library, the library from settings, then settings
    // again.
    EXPECT_EQ(pages, (std::vector<int>{2, 0, 2}));

    // From the editor: the editor is closed first (its handler returns to the library).
    int closes = 0;
    t.props().callbacks.editor_close.install([&] {
        ++closes;
        // The handler changes the page during the click. The button has to look at view_state
        // after calling it, going from 1 through 0 to 2.
        t.props().set_view_state(0);
    });
    t.props().set_view_state(1);
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, button);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(t.props().view_state(), 2);

    // An editor that does not close stays.
    t.props().callbacks.editor_close.install([&] { ++closes; });
    t.props().set_view_state(1);
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, button);
    // Up by one only, so the new handler replaced the first one. It leaves view_state at 1, and
    // the button must then not open settings over the editor.
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(t.props().view_state(), 1);
}

TEST(MainWindowPages, FolderButtonAsksForTheClipsFolder) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    int opened = 0;
    t.props().callbacks.open_clips_folder.install([&] { ++opened; });
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, t.centre(names::folder_button));
    EXPECT_EQ(opened, 1);
}

TEST(MainWindowPages, ExactlyThePageOfViewStateExists) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    struct Case {
        int view_state;
        const char* page;
    };
    // The library comes twice, so it is also checked after it has been removed and created again.
    const Case cases[] = {
        {0, names::library_page}, {1, names::editor_page}, {2, names::settings_page}, {0, names::library_page}};
    for (const Case& c : cases) {
        t.props().set_view_state(c.view_state);
        settle();
        for (const char* page : {names::library_page, names::editor_page, names::settings_page}) {
            // `page == c.page` compares pointers, not text; both sides are taken from the same
            // constants in `names`.
            EXPECT_EQ(t.item(page) != nullptr, page == c.page) << "view_state " << c.view_state << ", " << page;
        }
        QQuickItem* page = t.item(c.page);
        ASSERT_NE(page, nullptr);
        // The page fills all that the header leaves: at 1180 by 760 that is 1180 by 692, starting
        // at y 68.
        EXPECT_EQ(scene_rect(page), QRectF(0, 68, t.quick().width(), t.quick().height() - 68));
    }
}

TEST(MainWindowPages, ConditionalChildrenFollowTheirConditions) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    auto& p = t.props();
    auto& medal = t.window->medal();
    auto& update = t.window->update();
    struct Case {
        const char* child;
        std::function<void()> on;
        std::function<void()> off;
    };
    // Each row names a child, a change that must create it and one that must remove it. Index 0 is
    // a valid clip to delete, so "none" is -1 and not 0.
    const Case cases[] = {
        {names::hotkey_capture_scope, [&] { p.set_hotkey_picking(true); }, [&] { p.set_hotkey_picking(false); }},
        {names::update_notice,
         [&] {
             // The version and the flag are both set here, but `off` clears only the version: that
             // alone has to remove the banner, while the flag stays true.
             update.set_new_version("0.1.4");
             update.set_update_available(true);
         },
         [&] { update.set_new_version(""); }},
        {names::notice_panel, [&] { p.set_notice_visible(true); }, [&] { p.set_notice_visible(false); }},
        {names::delete_clip_dialog, [&] { p.set_delete_index(0); }, [&] { p.set_delete_index(-1); }},
        {names::delete_from_medal_dialog, [&] { p.set_delete_upload_id("abc"); }, [&] { p.set_delete_upload_id(""); }},
        {names::upload_dialog, [&] { medal.set_upload_state(1); }, [&] { medal.set_upload_state(0); }},
        {names::export_dialog, [&] { p.set_export_dialog_open(true); }, [&] { p.set_export_dialog_open(false); }},
    };
    // The child must be absent at first, present after `on` and absent again after `off`, so no
    // row leaves anything open that could disturb the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        EXPECT_EQ(t.item(c.child), nullptr);
        c.on();
        settle();
        EXPECT_NE(t.item(c.child), nullptr);
        c.off();
        settle();
        EXPECT_EQ(t.item(c.child), nullptr);
    }
    // The banner needs a version as well as the flag.
    update.set_update_available(true);
    settle();
    EXPECT_EQ(t.item(names::update_notice), nullptr);
}

TEST(MainWindowPages, ChildrenAreStackedInOrder) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    QStringList order;
    // Siblings with equal z are painted in child order, later ones on top. A dialog moved earlier
    // in this list could end up beneath another.
    for (QQuickItem* child : t.quick().contentItem()->childItems()) order << child->objectName();
    // The unnamed first child and seven slots. The slots are there although none of their contents
    // is open, so opening a dialog does not change the order.
    ASSERT_EQ(order.size(), 8);
    EXPECT_TRUE(order[0].isEmpty()) << "the header and page stack come first";
    EXPECT_EQ(order.mid(1),
              (QStringList{"HotkeyCaptureScopeSlot", "UpdateNoticeSlot", "NoticePanelSlot", "DeleteClipDialogSlot",
                           "DeleteFromMedalDialogSlot", "UploadDialogSlot", "ExportDialogSlot"}));
    QStringList pages;
    for (QQuickItem* child : t.item(names::page_area)->childItems()) pages << child->objectName();
    // The page slots do not follow the numbers of view_state: settings is 2 and editor is 1.
    EXPECT_EQ(pages, (QStringList{"LibraryPageSlot", "SettingsPageSlot", "EditorPageSlot"}));
}

TEST(MainWindowChanges, NothingFiresAtCreation) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    // Callbacks can be installed only once the window exists, so this counter is what shows a
    // handler run during creation. The callbacks below catch whatever would still come during
    // settle().
    EXPECT_EQ(t.props().refocus_counter(), 0);
    int raised = 0;
    t.window->overlay().callbacks.update_preview.install([&](float) { ++raised; });
    t.window->medal().callbacks.refresh_uploads.install([&] { ++raised; });
    t.window->medal().callbacks.reset_uploads.install([&] { ++raised; });
    settle();
    EXPECT_EQ(raised, 0);
}

TEST(MainWindowChanges, AMedalDeletionWaitsWhileAnotherPageIsShown) {
    // Each page gets a fresh window, since confirming the deletion at the end uses up the id.
    for (const int page : {1, 2}) {
        SCOPED_TRACE(page);
        TestWindow t;
        ASSERT_TRUE(t.window);
        QStringList deleted;
        t.window->medal().callbacks.delete_upload.install([&](const QString& id) { deleted << id; });
        t.props().set_delete_upload_id("content-1");
        settle();
        EXPECT_NE(t.item(names::delete_from_medal_dialog), nullptr);
        t.props().set_view_state(page);
        settle();
        EXPECT_EQ(t.item(names::delete_from_medal_dialog), nullptr);
        // The dialog is gone but the id is kept: it takes both an id and the library page to show
        // the question, and losing the page must not cancel the deletion.
        EXPECT_EQ(t.props().delete_upload_id(), "content-1");

        t.props().set_view_state(0);
        settle();
        QQuickItem* dialog = t.item(names::delete_from_medal_dialog);
        ASSERT_NE(dialog, nullptr) << "back on the library, the question is asked again";
        QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, t.centre("ConfirmDialogDelete"));
        settle();
        EXPECT_EQ(deleted, QStringList{"content-1"});
        // Confirming clears the id; otherwise the question would come up again on the library
        // page.
        EXPECT_EQ(t.props().delete_upload_id(), "");
    }
}

TEST(MainWindowChanges, UploadsListFollowsLibraryAndSignIn) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    std::vector<std::string> calls;
    auto& medal = t.window->medal();
    medal.callbacks.refresh_uploads.install([&] { calls.push_back("refresh"); });
    medal.callbacks.reset_uploads.install([&] { calls.push_back("reset"); });

    // The list is wanted while state is 3 and the library is shown. Only a change of that combined
    // condition makes a call.
    medal.set_state(3);           // signed in while the library is shown
    t.props().set_view_state(2);  // settings
    t.props().set_view_state(0);  // library again
    t.props().set_view_state(0);  // no change
    medal.set_state(0);           // signed out
    medal.set_state(3);
    t.props().set_view_state(1);  // editor
    t.props().set_view_state(2);  // still not the library
    // Traced through the eight steps: refresh, reset, refresh, nothing, reset, refresh, reset,
    // nothing. Setting the same page again, or going from the editor to settings, leaves the
    // condition as it was.
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "reset", "refresh", "reset", "refresh", "reset"}));
}

TEST(MainWindowChanges, PlayheadMovesRaiseTheOverlayPreview) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    std::vector<float> positions;
    t.window->overlay().callbacks.update_preview.install([&](float at) { positions.push_back(at); });
    t.props().set_editor_position(1.5f);
    // Setting the same position again must not raise the preview. Both values are exact in binary,
    // so comparing the floats with == is sound here.
    t.props().set_editor_position(1.5f);
    t.props().set_editor_position(2.25f);
    EXPECT_EQ(positions, (std::vector<float>{1.5f, 2.25f}));
}

TEST(MainWindowChanges, EndOfPickingRaisesTheRefocusCounterUpToItsLimit) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    auto& p = t.props();
    p.set_hotkey_picking(true);
    // Starting to pick leaves the counter alone; only the end of picking raises it.
    EXPECT_EQ(p.refocus_counter(), 0);
    p.set_hotkey_picking(false);
    EXPECT_EQ(p.refocus_counter(), 1);
    // One more step from the largest int would overflow, which is undefined for signed numbers, so
    // the counter has to stay where it is.
    p.set_refocus_counter(std::numeric_limits<int>::max());
    p.set_hotkey_picking(true);
    p.set_hotkey_picking(false);
    EXPECT_EQ(p.refocus_counter(), std::numeric_limits<int>::max());
}

TEST(MainWindowClose, AnInstalledHandlerKeepsTheWindow) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    int requests = 0;
    // With a handler installed, the close request goes to it, and the handler decides what
    // happens: here it hides the window.
    t.window->close_requested.install([&] {
        ++requests;
        t.window->hide();
    });
    t.quick().close();
    settle();
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(t.window->is_shown());
    // Showing the same window again proves that the close only hid it and did not destroy it.
    t.window->show();
    EXPECT_TRUE(t.window->is_shown());
}

}  // namespace
}  // namespace galvony::ui
