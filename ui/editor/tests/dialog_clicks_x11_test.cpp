// The export dialog on a real X server, clicked through it with xdotool: a click acts only on what
// the screen showed when it was made, and a double-click that closes the dialog leaves the page
// under it alone.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor_window.h"
#include "galvony/testing/process.h"
#include "galvony/testing/ui_wait.h"
#include "private_display.h"
#include "ui_globals.h"
#include "ui_test_support.h"

Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;
using testing::Editor;
using testing::settle;

bool on_x11() { return QGuiApplication::platformName() == "xcb"; }

void xdotool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    ASSERT_EQ(galvony::testing::run_process(argv).exit_code, 0);
}

// xdotool's double-click as a user makes one: the first press let go after 30 ms, the second
// `pause` seconds later.
std::vector<std::string> double_click(const char* pause) {
    return {"mousedown", "1", "sleep", "0.03", "mouseup", "1", "sleep", pause, "mousedown", "1", "mouseup", "1"};
}

// xdotool's pause past the double-click time, in seconds.
std::string after_double_click_time() {
    return std::to_string((QGuiApplication::styleHints()->mouseDoubleClickInterval() + 300) / 1000.0);
}

// The editor in a window on the X server.
struct EditorOnX11 {
    explicit EditorOnX11(int tracks, int height = 800)
        : e(tracks, 1280, height), releases(*e.win(), QEvent::MouseButtonRelease) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(e.win()));
        settle();
    }
    void point_at(QPoint at) {
        ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())}));
        settle();
    }
    // A click where the pointer is; returns once the window has had the button let go.
    void click() { pointer({"click", "1"}, 1); }
    // xdotool's pointer commands, made while the window goes on reading and drawing as it does for a
    // user's clicks; returns once xdotool is done and the window has had the buttons let go.
    void pointer(const std::vector<std::string>& commands, int releases_made) {
        const int before = releases.count;
        QStringList arguments;
        for (const std::string& word : commands) arguments << QString::fromStdString(word);
        QProcess xdo;
        xdo.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(xdo.waitForStarted(20000));
        ASSERT_TRUE(galvony::testing::wait_for(
            [&] { return xdo.state() == QProcess::NotRunning && releases.count >= before + releases_made; }, 20s));
        ASSERT_EQ(xdo.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(xdo.exitCode(), 0);
        settle();
    }
    QPoint global(QPointF in_window) { return e.win()->mapToGlobal(in_window).toPoint(); }

    // Opens the dialog and points where "Export" lies both while the export runs and once it has
    // failed with `failure`: a click there is aimed at the button as it was and will be. Leaves the
    // export running.
    void point_at_export_as_it_fails(const QString& failure) {
        auto& p = e.props();
        p.set_export_dialog_open(true);
        const auto show_failed = [&](bool failed) {
            p.set_exporting(!failed);
            p.set_export_message(failed ? failure : QString());
            settle();
        };
        QQuickItem* button = e.item("ExportStartButton");
        ASSERT_NE(button, nullptr);
        show_failed(true);
        const QRectF enabled_again = testing::scene_rect(button);
        show_failed(false);
        const QRectF both = testing::scene_rect(button) & enabled_again;
        ASSERT_FALSE(both.isEmpty());
        ASSERT_NO_FATAL_FAILURE(point_at(global(both.center())));
    }

    // Makes `change`, and a click where the pointer is while the window draws the frame that first
    // shows it: after the frame is laid out, before it is drawn and shown. Returns once the window
    // has had the button let go.
    void click_while_drawing(const std::function<void()>& change) {
        const int before = releases.count;
        bool clicked = false;
        QObject drawing;
        QObject::connect(e.win(), &QQuickWindow::afterAnimating, &drawing, [&] {
            if (clicked) return;
            clicked = true;
            xdotool({"click", "1"});
        });
        change();
        ASSERT_TRUE(galvony::testing::wait_for([&] { return releases.count > before; }, 20s));
        settle();
    }

    Editor e;
    // The buttons let go over the window, as the X server delivers them.
    testing::WindowEventCount releases;
};

// The export ends while the user clicks on the dimmed "Export". A click made while the window draws
// the frame that first shows the finished dialog, and read only after that frame, acts on what the
// screen showed: the dimmed button. With one sound track "Done" takes the place of the button's top;
// with two the panel shrinks and leaves the scrim where the button was. A click made once the
// finished dialog is on the screen acts on it.
TEST(ExportDialogOnX11, AClickMadeBeforeTheFinishedDialogIsOnTheScreenLeavesItOpen) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    struct Case {
        int tracks;
        bool lands_on_done;  // else on the scrim
        // Where on the dimmed "Export", from its top right.
        QPoint aim;
    };
    for (const Case& c : {Case{1, true, QPoint(30, 4)}, Case{2, false, QPoint(30, 18)}}) {
        SCOPED_TRACE(c.tracks);
        EditorOnX11 t(c.tracks);
        auto& p = t.e.props();
        p.set_export_dialog_open(true);
        p.set_exporting(true);
        settle();
        QQuickItem* dimmed = t.e.item("ExportStartButton");
        ASSERT_NE(dimmed, nullptr);
        const QPoint aimed = dimmed->mapToGlobal(QPointF(dimmed->width() - c.aim.x(), c.aim.y())).toPoint();
        ASSERT_NO_FATAL_FAILURE(t.point_at(aimed));

        ASSERT_NO_FATAL_FAILURE(t.click_while_drawing([&] {
            p.set_exporting(false);
            p.set_exported(true);
        }));
        ASSERT_TRUE(p.export_dialog_open()) << "the click made before the finished dialog was shown closed it";
        const QPointF in_window = t.e.win()->mapFromGlobal(aimed);
        QQuickItem* done = t.e.item("ExportDoneButton");
        ASSERT_NE(done, nullptr);
        ASSERT_TRUE(c.lands_on_done ? testing::scene_rect(done).contains(in_window)
                                    : !t.e.rect("ExportDialogPanel").contains(in_window))
            << "where the click lands in the finished dialog";

        // Made once the dialog is on the screen, the same click acts.
        ASSERT_NO_FATAL_FAILURE(t.click());
        EXPECT_FALSE(p.export_dialog_open()) << "a click on what the user sees";
    }
}

// The export fails while the user clicks on the dimmed "Export". A click made while the window draws
// the frame that first shows the failure, and read only after that frame, acts on what the screen
// showed: the dimmed button. It starts nothing and the failure stays on show; a click once the
// screen shows "Export" enabled starts an export.
TEST(ExportDialogOnX11, AClickMadeBeforeTheFailureIsOnTheScreenLeavesItOnShow) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    EditorOnX11 t(2);
    auto& p = t.e.props();
    const QString failure_text = QStringLiteral("Export failed: no space left on the disk");
    ASSERT_NO_FATAL_FAILURE(t.point_at_export_as_it_fails(failure_text));

    ASSERT_NO_FATAL_FAILURE(t.click_while_drawing([&] {
        p.set_exporting(false);
        p.set_export_message(failure_text);
    }));
    EXPECT_TRUE(t.e.starts.empty()) << "the click made before the failure was shown started an export";
    QQuickItem* failure = t.e.item("ExportMessageText");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->property("text").toString(), failure_text);

    // Made once the failure is on the screen with "Export" usable, the same click acts.
    ASSERT_TRUE(testing::wait_until_takes_clicks(t.e.item("ExportStartButton")));
    ASSERT_NO_FATAL_FAILURE(t.click());
    EXPECT_EQ(t.e.starts.size(), 1u) << "a click on what the user sees";
}

// The export fails while the user clicks on the dimmed "Export". A click made once the failure is on
// the screen, but while the screen still draws "Export" in its dimmed colour as the colour fades in,
// acts on what the screen showed: it starts nothing and the failure stays on show. Once a frame
// shows the button in its own colour, the same click starts an export.
TEST(ExportDialogOnX11, AClickOnAFrameThatStillDrawsExportDimmedStartsNothing) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    EditorOnX11 t(2);
    auto& p = t.e.props();
    const QString failure_text = QStringLiteral("Export failed: no space left on the disk");
    ASSERT_NO_FATAL_FAILURE(t.point_at_export_as_it_fails(failure_text));
    QQuickItem* button = t.e.item("ExportStartButton");
    ASSERT_NE(button, nullptr);

    // A starved machine may draw its first frame of the failure only once the fade is over: such a
    // try shows nothing dimmed to click on, and the export runs and fails again.
    bool clicked_on_dimmed = false;
    for (int attempt = 0; attempt < 5 && !clicked_on_dimmed; ++attempt) {
        p.set_exporting(true);
        p.set_export_message(QString());
        settle();
        const int before = t.releases.count;
        const std::size_t starts = t.e.starts.size();
        std::optional<QColor> drawn;
        bool failure_drawn = false;
        QObject scope;
        // The frame has been handed to the screen; the window reads the click only after it.
        QObject::connect(t.e.win(), &QQuickWindow::frameSwapped, &scope, [&] {
            if (drawn) return;
            drawn = button->property("color").value<QColor>();
            failure_drawn = t.e.item("ExportMessageText") != nullptr;
            xdotool({"click", "1"});
        });
        p.set_exporting(false);
        p.set_export_message(failure_text);
        ASSERT_TRUE(galvony::testing::wait_for([&] { return t.releases.count > before; }, 20s));
        settle();
        ASSERT_TRUE(testing::wait_until_takes_clicks(button));
        ASSERT_TRUE(drawn);
        // The dimmed accent is translucent, and stays so until the fade ends.
        clicked_on_dimmed = drawn->alpha() < 255;
        if (!clicked_on_dimmed) continue;
        EXPECT_TRUE(failure_drawn) << "the frame clicked on showed the failure";
        EXPECT_EQ(t.e.starts.size(), starts) << "the click on the dimmed button started an export";
        QQuickItem* failure = t.e.item("ExportMessageText");
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->property("text").toString(), failure_text);
    }
    ASSERT_TRUE(clicked_on_dimmed) << "no frame drew the button dimmed";

    const std::size_t starts = t.e.starts.size();
    ASSERT_NO_FATAL_FAILURE(t.click());
    EXPECT_EQ(t.e.starts.size(), starts + 1) << "a click on what the user sees";
}

// A double-click on a button of the top bar that opens a dialog opens it and leaves it open: the
// second click stays with the button and reaches no scrim. A click at the same spot after the
// double-click time is the user's next one, on the scrim, and closes the dialog.
TEST(EditorOnX11, ADoubleClickOnAButtonThatOpensADialogLeavesItOpen) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    struct Case {
        const char* button;
        bool upload;  // else export
    };
    for (const Case& c : {Case{"EditorExportButton", false}, Case{"EditorUploadButton", true}}) {
        SCOPED_TRACE(c.button);
        EditorOnX11 t(2);
        auto& p = t.e.props();
        MedalState& medal = t.e.w.window->medal();
        // As the program's handlers do at once.
        p.callbacks.export_open.install([&p] { p.set_export_dialog_open(true); });
        medal.callbacks.open_upload_dialog.install([&medal] { medal.set_upload_state(2); });
        const auto open = [&] { return c.upload ? medal.upload_state() != 0 : p.export_dialog_open(); };
        const QPointF at = t.e.rect(c.button).center();
        ASSERT_NO_FATAL_FAILURE(t.point_at(t.global(at)));

        // Presses 250 ms apart: the dialog is on the screen before the second.
        ASSERT_NO_FATAL_FAILURE(t.pointer(double_click("0.22"), 2));
        ASSERT_TRUE(open()) << "the second click closed the dialog the first opened";
        ASSERT_FALSE(t.e.rect(c.upload ? "UploadDialogPanel" : "ExportDialogPanel").contains(at))
            << "the scrim lies where the button was";

        ASSERT_NO_FATAL_FAILURE(t.pointer({"sleep", after_double_click_time(), "click", "1"}, 1));
        EXPECT_FALSE(open()) << "the later click on the scrim";
    }
}

// A double-click on what closes the export dialog, its clicks 0, 30 and 100 ms apart, closes it
// and leaves the timeline under it alone. The user's next click acts where it lands: at once at
// another spot, or at the same spot after the double-click time.
TEST(ExportDialogOnX11, ADoubleClickThatClosesTheDialogLeavesTheTimelineAlone) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    const std::string after_the_double_click_time = after_double_click_time();
    struct Case {
        const char* what;
        // Where the click that closes lands, in the window.
        std::function<QPointF(EditorOnX11&)> closing;
    };
    const Case cases[] = {
        {"Cancel", [](EditorOnX11& t) { return t.e.rect("ExportCancelButton").center(); }},
        {"the scrim",
         [](EditorOnX11& t) {
             return QPointF(t.e.rect("ExportDialogPanel").left() - 60, t.e.rect("ExportCancelButton").center().y());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As low as the page goes: the dialog's footer lies over the timeline.
        EditorOnX11 t(2, 610);
        auto& p = t.e.props();
        const auto open = [&] {
            p.set_export_dialog_open(true);
            settle();
        };
        open();
        const QPointF closing = c.closing(t);
        const QRectF timeline = t.e.rect("TimelineScrubArea");
        ASSERT_TRUE(timeline.contains(closing)) << "the timeline lies under the click that closes";
        const QPointF elsewhere = closing + QPointF(-100, 0);
        ASSERT_TRUE(timeline.contains(elsewhere));
        ASSERT_NO_FATAL_FAILURE(t.point_at(t.global(closing)));

        // A double-click, and at once a click on another spot of the timeline.
        std::vector<std::string> commands = double_click("0.07");
        const QPoint other = t.global(elsewhere);
        for (const std::string& word : {std::string("mousemove"), std::to_string(other.x()), std::to_string(other.y()),
                                        std::string("click"), std::string("1")}) {
            commands.push_back(word);
        }
        ASSERT_NO_FATAL_FAILURE(t.pointer(commands, 3));
        EXPECT_FALSE(p.export_dialog_open());
        EXPECT_EQ(t.e.toggles, 0);
        ASSERT_EQ(t.e.seeks.size(), 1u) << "only the click on the other spot seeks";

        // A double-click, and the same spot once more after the double-click time.
        open();
        ASSERT_NO_FATAL_FAILURE(t.point_at(t.global(closing)));
        commands = double_click("0.07");
        for (const char* word : {"sleep", after_the_double_click_time.c_str(), "click", "1"}) commands.push_back(word);
        ASSERT_NO_FATAL_FAILURE(t.pointer(commands, 3));
        EXPECT_FALSE(p.export_dialog_open());
        EXPECT_EQ(t.e.toggles, 0);
        EXPECT_EQ(t.e.seeks.size(), 2u) << "the later click seeks";
    }
}

}  // namespace
}  // namespace galvony::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // An X server of this program's own: no other test's window lies under the pointer.
    std::unique_ptr<galvony::testing::PrivateDisplay> display;
    if (galvony::testing::have_env("DISPLAY")) {
        display = std::make_unique<galvony::testing::PrivateDisplay>("1920x1080x24");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
