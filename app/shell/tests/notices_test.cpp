// Notices, the recording status, the tray and the window's show and close handlers, with a real
// export ended behind a closed window.
#include "notices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <thread>

#include "clip_maker.h"
#include "editor.h"
#include "files.h"
#include "galvony/testing/process.h"
#include "galvony/testing/red_ink.h"
#include "galvony/testing/temp_dir.h"
#include "game.h"
#include "medal_ui.h"
#include "tray.h"
#include "ui_test_support.h"
#include "ui_window.h"
#include "upload_dialog_ui.h"
#include "window_handlers.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;

// Runs the event loop in slices of up to 20 ms until `done` holds or the limit passes. The
// condition is tried before the clock, so one that already holds returns true without an event
// being handled. A condition that stays false makes it a plain wait with events still served,
// which the tray tests use.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The first item of that name in the window's item tree (Loader items are not QObject children).
QQuickItem* find_item(QQuickWindow& window, const char* name) {
    // Breadth first: children join the back of the queue, so of two items with one name the one
    // nearer the window's root is found. Null when no item has the name, which lets callers poll
    // for items that are loaded later.
    std::vector<QQuickItem*> pending{window.contentItem()};
    while (!pending.empty()) {
        QQuickItem* item = pending.front();
        pending.erase(pending.begin());
        if (item->objectName() == QLatin1String(name)) return item;
        for (QQuickItem* child : item->childItems()) pending.push_back(child);
    }
    return nullptr;
}

// A main window that starts hidden, with a count of how often its notice was raised. The tests
// drive the window's handlers directly and read the outcome from its properties.
struct WindowTest : ::testing::Test {
    void SetUp() override {
        // The held-back notice lives outside the window and outlasts it, so it is emptied on both
        // sides of a test; one left over would appear in the next window shown.
        pending_notice().reset();
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        // Counts every raise of the notice: false then true.
        QObject::connect(&props(), &ui::MainWindowState::notice_visible_changed, &props(), [this] {
            // The signal comes for both directions and a change to true counts. A notice restarted
            // while on screen goes false, then true, and so adds one; a mere change of text adds
            // none.
            if (props().notice_visible()) ++notice_raises;
        });
    }
    void TearDown() override { pending_notice().reset(); }

    ui::MainWindowState& props() { return window->props(); }
    // Reads the text and kind as they stand in the window, visible or not. Whether the notice is
    // up is checked apart, through `notice_raises` or `notice_visible`.
    Notice shown() { return {props().notice_text(), props().notice_kind()}; }

    std::unique_ptr<ui::MainWindow> window;
    int notice_raises = 0;
};

using Notices = WindowTest;

// A hidden window's notice goes to a single slot, and showing the window moves it from there to
// the window. Two notices before the show therefore give one raise, with the second one's text.
TEST_F(Notices, HeldBackWhileHiddenAndShownOnceWithTheWindow) {
    show_notice(*window, "first", 0);
    show_notice(*window, "Hotkey unavailable", 2);
    EXPECT_EQ(notice_raises, 0);
    EXPECT_EQ(pending_notice(), (Notice{"Hotkey unavailable", 2})) << "the newer one replaces the older";

    show_window_continuation(WeakWindow(*window));
    EXPECT_TRUE(window->is_shown());
    EXPECT_EQ(notice_raises, 1);
    EXPECT_EQ(shown(), (Notice{"Hotkey unavailable", 2}));
    EXPECT_FALSE(pending_notice());

    // The panel's timer hides it; showing the visible window again brings nothing back.
    props().set_notice_visible(false);
    // The slot was emptied by the first show, so this call has nothing to raise and the count
    // stays at 1.
    show_window_continuation(WeakWindow(*window));
    EXPECT_EQ(notice_raises, 1);
    EXPECT_FALSE(props().notice_visible());
}

// With the window visible a notice skips the slot. The second call must hide the first notice
// before raising its own, or the count would stop at 1.
TEST_F(Notices, VisibleWindowRestartsTheNoticeAtOnce) {
    window->show();
    show_notice(*window, "Clip saved", 0);
    show_notice(*window, "No game detected", 1);
    EXPECT_EQ(notice_raises, 2) << "a notice on screen starts over";
    EXPECT_EQ(shown(), (Notice{"No game detected", 1}));
    EXPECT_FALSE(pending_notice());
}

// These two variants write to the window without asking whether it is shown. The flag of
// `show_notice_text` picks the kind: true gives 2, false gives 0; `show_notice_kind` passes its
// number through.
TEST_F(Notices, TextAndKindVariantsWriteIntoAHiddenWindow) {
    // Filled beforehand so that the last check can tell whether a variant emptied or replaced the
    // slot.
    pending_notice() = Notice{"held", 1};
    show_notice_text(*window, "Could not save settings: disk full", true);
    EXPECT_EQ(shown(), (Notice{"Could not save settings: disk full", 2}));
    show_notice_text(*window, "Link copied", false);
    EXPECT_EQ(shown(), (Notice{"Link copied", 0}));
    show_notice_kind(*window, "Exported", 1);
    EXPECT_EQ(shown(), (Notice{"Exported", 1}));
    EXPECT_EQ(notice_raises, 3);
    EXPECT_FALSE(window->is_shown());
    EXPECT_EQ(pending_notice(), (Notice{"held", 1})) << "the held-back notice is not theirs";
}

TEST_F(Notices, WindowGoneOrOtherThreadDoesNothing) {
    const WeakWindow weak(*window);
    // The weak reference is copied into the thread, and the join comes before the check, so a
    // window wrongly shown from there would be seen.
    std::thread other([weak] { show_window_continuation(weak); });
    other.join();
    EXPECT_FALSE(window->is_shown());
    // From here the reference leads to no window, and the call below has to return without
    // touching one.
    window.reset();
    show_window_continuation(weak);
}

// The icon is looked at after the first show, which is when the window is styled. The widths must
// come in this order, smallest first.
TEST_F(Notices, FirstShowStylesTheWindow) {
    show_window_continuation(WeakWindow(*window));
    QList<int> sides;
    for (const QSize& size : window->quick_window().icon().availableSizes()) sides.push_back(size.width());
    EXPECT_EQ(sides, (QList<int>{16, 20, 24, 32, 48, 64, 256}));
}

// One recorder status with what it must leave in the window, in the tray's tooltip and in the
// notice slot. An empty `notice` means the status raises none.
struct StatusCase {
    RecordingStatus status;
    bool recording;
    QString status_text;
    QString label;
    QString tooltip;
    std::optional<Notice> notice;
};

TEST_F(Notices, RecorderStatusRowsAndTooltip) {
    auto tray = Tray::create({});
    // `show_recorder_status` is given the window but no tray; it reaches the icon through this
    // slot. The tooltip is the bare program name until a first status arrives.
    tray_slot_store(&tray->icon());
    EXPECT_EQ(tray->icon().toolTip(), "Galvony");
    const StatusCase cases[] = {
        {RecordingStatus::recording("Roblox: Doors"),
         true,
         "Recording",
         "Roblox: Doors",
         QString::fromUtf8("Galvony \u00B7 Recording"),
         {}},
        {RecordingStatus::waiting(),
         false,
         "Waiting for game",
         "",
         QString::fromUtf8("Galvony \u00B7 Waiting for game"),
         {}},
        {RecordingStatus::not_recording("no hardware H.264 encoder found"), false, "Not recording", "",
         QString::fromUtf8("Galvony \u00B7 Not recording"),
         Notice{"Could not start recording: no hardware H.264 encoder found", 2}},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so that what the slot holds afterwards comes from this row's
        // status and not from an earlier one.
        pending_notice().reset();
        show_recorder_status(*window, c.status);
        EXPECT_EQ(props().recording(), c.recording) << c.status_text.toStdString();
        EXPECT_EQ(props().status_text(), c.status_text);
        EXPECT_EQ(props().recording_label(), c.label);
        EXPECT_EQ(tray->icon().toolTip(), c.tooltip);
        // The window is hidden: an error waits for it.
        EXPECT_EQ(pending_notice(), c.notice);
    }
    // The window was hidden for all three rows, so even the error row raised nothing in it.
    EXPECT_EQ(notice_raises, 0);

    window->show();
    // The same kind of failure with the window visible goes straight on screen, with the reason
    // put after the fixed words.
    show_recorder_status(*window, RecordingStatus::not_recording("capture lost"));
    EXPECT_EQ(shown(), (Notice{"Could not start recording: capture lost", 2}));

    // Destroying the tray must clear the slot, since the icon it pointed to is gone. A later
    // status then updates the window alone.
    tray.reset();
    EXPECT_EQ(tray_slot(), nullptr);
    show_recorder_status(*window, RecordingStatus::waiting());
    EXPECT_EQ(props().status_text(), "Waiting for game");
}

// A game's name from the games list with a line feed and a tab in it: the header's status pill draws it on one
// line, each of them a space, and a tool reads it so.
TEST_F(Notices, AGameNameFromTheGamesListShowsOnOneLine) {
    // The list's "some.exe" has to match "/games/Some.exe": the folder and the letter case do not
    // count. The name comes back with its tab and line feed still in it, so making it one line is
    // left to the display.
    const auto name =
        game_name_for_image(game_db_build({Entry{"Some\tGame\nTwo", {"some.exe"}, {}, "1"}}), "/games/Some.exe");
    ASSERT_TRUE(name);
    window->show();
    show_recorder_status(*window, RecordingStatus::recording(*name));
    ui::testing::settle();
    ui::testing::expect_one_line_as_drawn(find_item(window->quick_window(), "StatusLineB"), "Some Game Two");
}

// A state before the close and the one expected after it. In the rows below, view 2 is the
// settings and 1 the editor; upload states 1 to 5 are loading, ready, blocked, uploading and
// uploaded.
struct CloseCase {
    const char* name;
    int view_before;
    bool exporting;
    int upload_state_before;
    int view_after;
    int upload_state_after;
};

// A close goes back to view 0, except from the editor while an export or upload runs. Upload
// states 1 to 3 are dropped to 0, while 4 and 5 stay. So "settings, uploading" ends at view 0 with
// state 4, and "editor, uploading" keeps view 1 with state 4.
TEST_F(Notices, CloseRequestLeavesEverythingAndHides) {
    const CloseCase cases[] = {
        {"settings", 2, false, 0, 0, 0},
        {"settings, dialog loading", 2, false, 1, 0, 0},
        {"settings, dialog ready", 2, false, 2, 0, 0},
        {"settings, dialog blocked", 2, false, 3, 0, 0},
        {"settings, uploading", 2, false, 4, 0, 4},
        {"settings, uploaded", 2, false, 5, 0, 5},
        {"editor", 1, false, 0, 0, 0},
        {"editor, dialog ready", 1, false, 2, 0, 0},
        {"editor, exporting", 1, true, 0, 1, 0},
        {"editor, uploading", 1, false, 4, 1, 4},
        {"editor, uploaded", 1, false, 5, 0, 5},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one window that the previous row left hidden, so it is shown again and
        // the properties a close may change are set anew.
        window->show();
        props().set_hotkey_picking(true);
        props().set_view_state(c.view_before);
        props().set_exporting(c.exporting);
        props().set_export_dialog_open(c.exporting);
        props().set_notice_visible(true);
        window->medal().set_upload_state(c.upload_state_before);
        // The handler is called directly here; its way from the window's own close event is tested
        // in `TitleBarCloseGoesThroughTheHandler`.
        window_close_requested(*window);
        EXPECT_FALSE(props().hotkey_picking());
        EXPECT_EQ(props().view_state(), c.view_after);
        EXPECT_EQ(props().export_dialog_open(), c.exporting) << "a running export keeps its dialog";
        EXPECT_FALSE(props().notice_visible());
        EXPECT_EQ(window->medal().upload_state(), c.upload_state_after);
        EXPECT_FALSE(window->is_shown());
    }
}

// No export runs here: the properties are set by hand as an export would leave them. The close
// must keep view 1 and the dialog, so that the reopened window has both.
TEST_F(Notices, ReopenedDuringAnExportTheEditorShowsWithItsDialog) {
    window->show();
    props().set_view_state(1);
    props().set_exporting(true);
    props().set_export_dialog_open(true);
    window_close_requested(*window);
    show_window_continuation(WeakWindow(*window));
    ASSERT_TRUE(window->is_shown());
    auto find = [&](const char* name) { return find_item(window->quick_window(), name); };
    // The dialog's buttons come and go with the export's state, so items are looked up by name
    // again on each turn of the loop.
    ASSERT_TRUE(spin_until([&] { return find("ExportCancelButton") != nullptr; }));
    EXPECT_EQ(props().view_state(), 1);
    EXPECT_NE(find("EditorPage"), nullptr);

    // The export ends with the window shown; "Done" closes the dialog and the editor stays.
    props().set_exporting(false);
    props().set_export_progress(1.0f);
    props().set_exported(true);
    ASSERT_TRUE(spin_until([&] { return find("ExportDoneButton") != nullptr; }));
    QQuickItem* done = find("ExportDoneButton");
    // An item has no width until it is laid out. Its centre taken before that would be its corner,
    // and the click would miss.
    ASSERT_TRUE(spin_until([&] { return done->width() > 0; }));
    // Clicked where the user sees it: on the window as it is on screen, its dialog laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->quick_window()));
    ASSERT_TRUE(spin_until([&] { return find("ExportDoneButtonTouch")->property("enabled").toBool(); }));
    // The button's centre in the window's coordinates, which is what `mouseClick` expects,
    // wherever the button sits in the item tree.
    const QPointF centre = done->mapToScene(QPointF(done->width() / 2, done->height() / 2));
    QTest::mouseClick(&window->quick_window(), Qt::LeftButton, {}, centre.toPoint());
    EXPECT_TRUE(spin_until([&] { return !props().export_dialog_open(); }));
    EXPECT_EQ(props().view_state(), 1);
    EXPECT_NE(find("EditorPage"), nullptr);
}

// Closes the window itself, so the close event has to find the installed handler. The view going
// from 1 to 0 shows that the handler ran, since hiding alone would leave it at 1.
TEST_F(Notices, TitleBarCloseGoesThroughTheHandler) {
    window->close_requested.install(weak_ui_closure(WeakWindow(*window), window_close_requested));
    window->show();
    props().set_view_state(1);
    window->quick_window().close();
    EXPECT_FALSE(window->is_shown());
    EXPECT_EQ(props().view_state(), 0);
    // Hidden, not destroyed: it comes back.
    show_window_continuation(WeakWindow(*window));
    EXPECT_TRUE(window->is_shown());
}

// Without a tray a closed window could not be reached again, so the program quits: at the close if
// nothing runs, otherwise when the work ends. With a tray it stays in both cases.
TEST_F(Notices, WithoutATrayClosingQuitsOnceNoExportOrUploadRuns) {
    bool tray = false;
    int quits = 0;
    // Both answers come through references to the locals above: `tray` can change from row to row
    // after the handler is installed, and `quit` counts instead of ending the test program.
    install_close_request(*window, {.tray_available = [&] { return tray; }, .quit = [&] { ++quits; }});
    // Shows the window first, as the close before it left it hidden and a hidden window has
    // nothing to close.
    const auto close = [&] {
        window->show();
        window->quick_window().close();
        EXPECT_FALSE(window->is_shown());
    };
    // Both counts are totals since the row began. "nothing runs" expects 1 and 1: it quits at the
    // close, and what follows must not quit a second time.
    struct Case {
        const char* name;
        bool tray;
        bool exporting;
        int upload_state;
        int auto_uploads;
        int quits_at_close;
        int quits_at_end;
    };
    const Case cases[] = {
        {"nothing runs", false, false, 0, 0, 1, 1},
        {"an export runs", false, true, 0, 0, 0, 1},
        {"an upload runs", false, false, 4, 0, 0, 1},
        {"the upload dialog is only open", false, false, 2, 0, 1, 1},
        {"two automatic uploads run", false, false, 0, 2, 0, 1},
        {"a tray, an export runs", true, true, 0, 0, 0, 0},
        {"a tray, nothing runs", true, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quits = 0;
        tray = c.tray;
        props().set_exporting(c.exporting);
        window->medal().set_upload_state(c.upload_state);
        window->medal().set_auto_uploads_running(c.auto_uploads);
        close();
        EXPECT_EQ(quits, c.quits_at_close);
        // The work ends while the window is hidden, an automatic upload at a time; the quit waits for
        // the end's own handler to have run.
        props().set_exporting(false);
        // A running upload ends as uploaded, 4 to 5. The other rows have no upload, and their
        // state is put at 0.
        window->medal().set_upload_state(c.upload_state == 4 ? 5 : 0);
        // Two automatic uploads trace as follows: with 2 running no quit, then the count is set to
        // 1; with 1 running still no quit, then it is set to 0. The quit comes in the event pass
        // after the loop.
        for (int left = c.auto_uploads - 1; left >= 0; --left) {
            QCoreApplication::processEvents();
            EXPECT_EQ(quits, 0) << left + 1 << " automatic uploads still run";
            window->medal().set_auto_uploads_running(left);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(quits, c.quits_at_end);
        // The upload row leaves state 5 behind; the next row starts from none.
        window->medal().set_upload_state(0);
    }

    // Started again meanwhile, the program shows its window: the work may end, the program stays.
    tray = false;
    quits = 0;
    props().set_exporting(true);
    close();
    // Showing the window calls off the quit that the close left waiting for the export, so the
    // export's end below changes nothing.
    show_window_continuation(WeakWindow(*window));
    ASSERT_TRUE(window->is_shown());
    props().set_exporting(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 0);
    // Counted without an event pass in between: with no work running the quit happens within the
    // close itself.
    close();
    EXPECT_EQ(quits, 1) << "a close with nothing running quits";
}

// Work that ends after a close without a tray: a failure brings the window back with its notice,
// as nothing else could show it; anything else quits. The export is a real one, of a clip that is
// gone by the time the export reads it; the uploads end through their own continuations.
enum class Work { export_clip, upload, auto_upload };

// The work that runs at the close and how it ends. `name` becomes part of the test's name, so it
// must be unique and hold nothing but letters, digits and underscores, as GoogleTest demands.
struct ClosedWorkCase {
    const char* name;
    Work work;
    bool fails;
    const char* notice;  // the start of the failure's notice
};

// A window with a working editor, no tray and a counted quit. The clip is made once for the suite
// and copied into each test's own folder, so a test may delete its copy.
struct ClosedWithoutTray : WindowTest, ::testing::WithParamInterface<ClosedWorkCase> {
    // The result and the error text are kept, and each test's `SetUp` reports them, so a clip that
    // could not be made fails the tests with its reason.
    static void SetUpTestSuite() {
        fixtures = new testing::TempDir;
        made = editor::testing::make_clip(
            *fixtures / "clip.mp4", {.video = "testsrc=size=160x120:rate=30", .seconds = 1, .tones = {440}}, &error);
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(made) << error;
        // The base comes first, as the editor and the close handler below are tied to the window
        // it creates.
        WindowTest::SetUp();
        std::filesystem::copy_file(*fixtures / "clip.mp4", clip());
        // The editor asks these hooks for clips: whatever index it passes, it gets this test's
        // copy.
        editor_ui_init(*window, {.show_notice = show_notice,
                                 .library_refresh = [](ui::MainWindow&) {},
                                 .clip_path_at = [this](int) -> std::optional<std::filesystem::path> { return clip(); },
                                 .clip_title_at = [](int) { return QStringLiteral("Clip"); }});
        // This state is not part of the window, so `TearDown` puts it back to empty. Through it a
        // failed upload reports its notice.
        medal_ui_state().context.show_notice = show_notice;
        install_close_request(*window, {.tray_available = [] { return false; }, .quit = [this] { ++quits; }});
        window->show();
    }
    void TearDown() override {
        // The editor is stopped while its window still exists. The window is null if its creation
        // failed, and then there is no editor to stop.
        if (window) editor_stop(*window);
        medal_ui_state().context = {};
        WindowTest::TearDown();
    }

    std::filesystem::path clip() const { return dir / "clip.mp4"; }

    static inline testing::TempDir* fixtures = nullptr;
    static inline bool made = false;
    static inline std::string error;
    testing::TempDir dir;
    int quits = 0;
};

// Starts the work, closes the window, ends the work, then waits for whichever comes first: the
// window back or a quit. The branches after that check that the other one did not happen.
TEST_P(ClosedWithoutTray, AFailureShowsTheWindowAndAnythingElseQuits) {
    const ClosedWorkCase& c = GetParam();
    const UploadOutcome failed{UploadOutcome::Failed{"the service is down"}};
    const UploadOutcome uploaded{UploadOutcome::Uploaded{}};
    switch (c.work) {
        case Work::export_clip:
            props().open_in_editor(0);
            // The clip must be open in the editor before it may be removed; gone any earlier, it
            // would fail the opening and not the export.
            ASSERT_TRUE(spin_until([&] { return !props().editor_loading() && editor_session_token_open(); }, 30s));
            if (c.fails) std::filesystem::remove(clip());
            props().export_open();
            props().export_start(false);
            // The export has to count as running as soon as it is started, or the close below
            // would find nothing running and quit at once.
            ASSERT_TRUE(props().exporting());
            break;
        case Work::upload:
            // The state alone marks an upload as running; nothing is sent. The same holds for the
            // count of automatic uploads below.
            window->medal().set_upload_state(4);
            break;
        case Work::auto_upload:
            window->medal().set_auto_uploads_running(1);
            break;
    }
    window->quick_window().close();
    EXPECT_FALSE(window->is_shown());
    EXPECT_EQ(quits, 0) << "the work still runs";

    switch (c.work) {
        case Work::export_clip:
            ASSERT_TRUE(spin_until([&] { return !props().exporting(); }, 60s));
            break;
        case Work::upload:
            ui_upload_done(*window, c.fails ? failed : uploaded);
            break;
        case Work::auto_upload:
            // In the order of the automatic upload's own continuation.
            window->medal().set_auto_uploads_running(0);
            ui_auto_upload_done(*window, c.fails ? failed : uploaded);
            break;
    }
    // Either outcome may need a turn of the event loop, so neither is checked straight after the
    // work's end.
    ASSERT_TRUE(spin_until([&] { return window->is_shown() || quits > 0; }, 10s));
    if (!c.fails) {
        EXPECT_EQ(quits, 1);
        EXPECT_FALSE(window->is_shown());
        return;
    }
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(window->is_shown());
    EXPECT_TRUE(props().notice_visible());
    EXPECT_EQ(props().notice_kind(), 2);
    // Compared by its start, as the export's notice goes on with a reason that is not fixed here.
    EXPECT_TRUE(props().notice_text().startsWith(QString::fromUtf8(c.notice))) << props().notice_text().toStdString();
    EXPECT_FALSE(pending_notice());

    // On screen: the notice's red badge.
    QQuickItem* badge = find_item(window->quick_window(), "NoticeBadge");
    ASSERT_NE(badge, nullptr);
    const QRectF area = badge->mapRectToScene(QRectF(0, 0, badge->width(), badge->height()));
    // The properties can be right before a frame with the badge is drawn, so new pictures are
    // taken until red is found within the badge's area.
    ASSERT_TRUE(spin_until([&] {
        const QImage shot = window->quick_window().grabWindow();
        return !testing::red_ink_box(shot, area.toAlignedRect()).isEmpty();
    }));
}

// Three kinds of work, each failing and succeeding. The last argument names the instances, so the
// first runs as `Works/ClosedWithoutTray.AFailureShowsTheWindowAndAnythingElseQuits/ExportFails`.
INSTANTIATE_TEST_SUITE_P(Works, ClosedWithoutTray,
                         ::testing::Values(ClosedWorkCase{"ExportFails", Work::export_clip, true, "Export failed: "},
                                           ClosedWorkCase{"ExportSucceeds", Work::export_clip, false, ""},
                                           ClosedWorkCase{"UploadFails", Work::upload, true,
                                                          "Medal upload failed: the service is down"},
                                           ClosedWorkCase{"UploadSucceeds", Work::upload, false, ""},
                                           ClosedWorkCase{"AutomaticUploadFails", Work::auto_upload, true,
                                                          "Medal upload failed: the service is down"},
                                           ClosedWorkCase{"AutomaticUploadSucceeds", Work::auto_upload, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window with a tray whose items do real work: show the window, open the clips folder under a
// temporary home, quit the event loop.
struct TrayTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        const WeakWindow weak(*window);
        tray = Tray::create({
            .show = [weak] { invoke_on_ui_thread([weak] { show_window_continuation(weak); }); },
            .open_clips_folder = [this] { open_clips_folder(env, shell); },
            .quit = [] { QCoreApplication::quit(); },
        });
    }
    void TearDown() override {
        // The tray goes before the rest, as its callbacks reach into this fixture.
        tray.reset();
        WindowTest::TearDown();
    }

    testing::TempDir home;
    // Built from `home`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    XdgEnvironment env = [this] {
        XdgEnvironment e;
        e.home = home.path().string();
        return e;
    }();
    // The folder callback reads this when the item is triggered, so a test can still set the
    // opener after the tray is made.
    ShellOptions shell;
    std::unique_ptr<Tray> tray;
};

TEST_F(TrayTest, MenuAndIcon) {
    QStringList items;
    for (QAction* action : tray->menu().actions()) {
        items.push_back(action->text());
        EXPECT_TRUE(action->isEnabled());
        EXPECT_TRUE(action->shortcut().isEmpty());
    }
    EXPECT_EQ(items, (QStringList{"Show", "Clips folder", "Quit"}));
    EXPECT_EQ(tray->icon().contextMenu(), &tray->menu());
    EXPECT_EQ(tray->icon().toolTip(), "Galvony");
    EXPECT_EQ(tray->icon().icon().availableSizes(), (QList<QSize>{QSize(32, 32)}));
}

TEST_F(TrayTest, ShowItemShowsTheWindowWithItsHeldBackNotice) {
    show_notice(*window, "Could not start recording: no sound", 2);
    tray->show_item().trigger();
    EXPECT_FALSE(window->is_shown()) << "shown by a post to the event loop";
    EXPECT_TRUE(spin_until([&] { return window->is_shown(); }));
    EXPECT_EQ(shown(), (Notice{"Could not start recording: no sound", 2}));
}

TEST_F(TrayTest, ClipsFolderItemCreatesAndOpensTheFolder) {
    const auto log = home / "opened.txt";
    const auto opener = home / "opener.sh";
    // Appends each argument on a line of its own, so the log shows how often the opener ran and
    // with what. The log's path is quoted for the shell, as it is pasted into the script.
    testing::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + testing::shell_quoted(log.string()) + "\n");
    ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
    shell.opener = opener.string();

    const auto folder = home / "Videos" / "Galvony";
    // Makes sure that the folder found later was created by the item.
    ASSERT_FALSE(std::filesystem::exists(folder));
    tray->clips_folder_item().trigger();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The folder is there at once, but the opener is a process of its own and is waited for. The
    // shell creates the log before `printf` writes to it, so its existence alone is not enough.
    ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(log) && !testing::read_file(log).empty(); }, 5s));
    EXPECT_EQ(testing::read_file(log), folder.string() + "\n");
}

TEST_F(TrayTest, QuitItemEndsTheEventLoop) {
    bool timed_out = false;
    // The limit goes with the test: left pending it would fire into a later test's loop and write
    // to this test's stack, long gone.
    QObject limit_scope;
    // Fires once the loop below runs; a quit asked for before `exec` would have no effect on it.
    QTimer::singleShot(0, [&] { tray->quit_item().trigger(); });
    QTimer::singleShot(3000, &limit_scope, [&] {
        timed_out = true;
        QCoreApplication::exit(1);
    });
    // A quit returns 0 and the time limit returns 1, so the code tells which of them ended the
    // loop.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(timed_out);
}

// A single click cannot be told from the start of a double one, so the menu waits for the
// double-click time. A double click within it calls the menu off and shows the window.
TEST_F(TrayTest, LeftClickOpensTheMenuAndDoubleClickShowsTheWindow) {
    emit tray->icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(tray->menu().isVisible()) << "a double click may still follow";
    EXPECT_TRUE(spin_until([&] { return tray->menu().isVisible(); }));
    EXPECT_FALSE(window->is_shown());
    tray->menu().hide();

    emit tray->icon().activated(QSystemTrayIcon::Trigger);
    emit tray->icon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(spin_until([&] { return window->is_shown(); }));
    // Waits out the double-click time and 100 ms more; a menu that was still due would have opened
    // by then.
    spin_until([] { return false; }, std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
    EXPECT_FALSE(tray->menu().isVisible());

    // Other events do nothing of their own.
    window->hide();
    emit tray->icon().activated(QSystemTrayIcon::MiddleClick);
    emit tray->icon().activated(QSystemTrayIcon::Context);
    spin_until([] { return false; }, std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
    EXPECT_FALSE(window->is_shown());
}

// A double-click on an item of the tray's menu over the main window: the first click takes the item
// and the menu goes; the second lands on the window under it within the double-click time and stays
// with the menu, whether the window was there all along or the item brought it. The user's next
// click, after the double-click time, acts where it lands.
TEST_F(WindowTest, TheSecondClickOfADoubleClickOnTheTrayMenuStaysWithTheMenu) {
    // The item clicked first, whether the second click falls within the double-click time, and how
    // many clicks the window's button must then get.
    struct Case {
        const char* item;
        bool doubled;
        int window_clicks;
    };
    int folder_opens = 0;
    int window_clicks = 0;
    const WeakWindow weak(*window);
    auto tray = Tray::create({
        .show = [weak] { invoke_on_ui_thread([weak] { show_window_continuation(weak); }); },
        .open_clips_folder = [&] { ++folder_opens; },
        .quit = [] {},
    });
    // The window's folder button gets its own counter, so its clicks are not mixed up with the
    // menu item's, which go to `folder_opens`.
    props().callbacks.open_clips_folder.install([&] { ++window_clicks; });
    QQuickWindow& quick = window->quick_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&quick));
    // The window's folder button at the middle of the screen, where the menu is opened.
    QQuickItem* folder = find_item(quick, "FolderButton");
    ASSERT_NE(folder, nullptr);
    const QPointF centre(folder->width() / 2, folder->height() / 2);
    const QPoint middle = quick.screen()->geometry().center();
    quick.setPosition(middle - folder->mapToScene(centre).toPoint());
    // The window may land a pixel or two off after rounding, so a small distance is accepted and
    // the real spot is read back below for both clicks.
    ASSERT_TRUE(spin_until([&] { return (folder->mapToGlobal(centre).toPoint() - middle).manhattanLength() <= 2; }));
    const QPoint spot = folder->mapToGlobal(centre).toPoint();

    for (const Case& c : {Case{"Show", true, 0}, Case{"Clips folder", true, 0}, Case{"Clips folder", false, 1}}) {
        SCOPED_TRACE(std::string(c.item) + (c.doubled ? ", double-clicked" : ", clicked again later"));
        const bool show = c.item == std::string("Show");
        // For "Show" the item itself has to bring the window under the pointer; in the other rows
        // it is there throughout.
        if (show) window->hide();
        folder_opens = window_clicks = 0;
        QAction& item = show ? tray->show_item() : tray->clips_folder_item();
        QMenu& menu = tray->menu();
        menu.popup(spot);
        ASSERT_TRUE(spin_until([&] { return menu.isVisible() && menu.windowHandle(); }));
        // `popup` puts the menu's corner near the spot. Moving it back by the item's centre lays
        // the item exactly over the window's button, so both clicks hit the same point of the
        // screen.
        menu.move(spot - menu.actionGeometry(&item).center());
        ASSERT_TRUE(spin_until([&] { return menu.mapToGlobal(menu.actionGeometry(&item).center()) == spot; }));

        const int start = QTest::lastMouseTimestamp;
        QTest::mouseClick(menu.windowHandle(), Qt::LeftButton, {}, menu.mapFromGlobal(spot));
        ASSERT_TRUE(spin_until([&] { return !menu.isVisible() && (show ? window->is_shown() : folder_opens == 1); }));
        // QTest moves its clock on after a click, so that two in a row do not make a double-click.
        // Setting it back puts the second click a third of the interval after the first: with 400
        // ms, at start + 133. Left alone, it counts as a later click.
        if (c.doubled) QTest::lastMouseTimestamp = start + QApplication::doubleClickInterval() / 3;
        // Sent to the main window, which lies under the spot now that the menu is gone.
        QTest::mouseClick(&quick, Qt::LeftButton, {}, quick.mapFromGlobal(spot));
        QCoreApplication::processEvents();
        EXPECT_EQ(window_clicks, c.window_clicks);
        // Still one opening from the menu's item: the second click must not trigger it again,
        // whichever way it went.
        EXPECT_EQ(folder_opens, show ? 0 : 1);
    }
}

}  // namespace
}  // namespace galvony
