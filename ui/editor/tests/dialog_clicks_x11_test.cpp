// The editor's export and upload dialogs on a real X server, clicked through them with xdotool: a
// click acts only on what the screen showed when it was made, long enough for the user to aim at it,
// and a double-click that closes a dialog leaves the page under it alone.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editor_window.h"
#include "frame_shown.h"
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

// About a human reaction time: what came under a resting pointer sooner before a press than this,
// the user did not aim the press at.
constexpr std::int32_t k_reaction_ms = 300;

// A press the platform sent the window: its time on the server's clock, and whether the control the
// test watches took clicks as it came.
struct Press {
    quint64 timestamp = 0;
    bool watched_took_clicks = false;
};

// Notes the presses the platform sends a window. Made after the window, it sees them before
// anything the program put in their way.
class PressLog : public QObject {
public:
    explicit PressLog(QWindow& window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }
    std::vector<Press> presses;
    // The touch area whose state each press notes.
    QPointer<QQuickItem> watched;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (target == &window_ && event->type() == QEvent::MouseButtonPress && event->spontaneous()) {
            presses.push_back({static_cast<QMouseEvent*>(event)->timestamp(),
                               watched && watched->isEnabled() && watched->isVisible()});
        }
        return false;
    }

private:
    QWindow& window_;
};

// The editor in a window on the X server.
struct EditorOnX11 {
    explicit EditorOnX11(int tracks, int height = 800)
        : e(tracks, 1280, height), releases(*e.win(), QEvent::MouseButtonRelease), log(*e.win()) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(e.win()));
        settle();
    }
    void point_at(QPoint at) {
        // From beside it: a move with --sync to where the pointer already is waits for a motion.
        ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", std::to_string(at.x() + 1), std::to_string(at.y()), "mousemove",
                                         "--sync", std::to_string(at.x()), std::to_string(at.y())}));
        settle();
    }
    // A click where the pointer rests, made once the user has had a look at what lies there; returns
    // once the window has had the button let go.
    void look_and_click() {
        pointer({"sleep", std::to_string(testing::k_look_time.count() / 1000.0), "click", "1"}, 1);
    }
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

    // Runs `then` with the server time at which the first frame from now on that shows what `shows`
    // tells of was on the screen; a busy machine may lay a change out over more than one frame.
    void on_first_frame_showing(QObject& scope, std::function<bool()> shows, std::function<void(std::uint32_t)> then) {
        FrameShown& frames = FrameShown::of(*e.win());
        auto seen = std::make_shared<bool>(false);
        QObject::connect(&frames, &FrameShown::handing_over, &scope, [&frames, &scope, seen, shows, then] {
            if (*seen || !shows()) return;
            *seen = true;
            frames.after_next_frame(&scope, [then](FrameShown::ShownAt at) {
                if (at) then(*at);
            });
        });
    }

    // Makes `change` with the pointer resting, and once the first frame that shows what `shows`
    // tells of is on the screen has xdotool run the `commands` made then, as a user reacts to what
    // they see; returns once xdotool is done and the window has had `releases_made` buttons let go. Says how
    // long after that frame the first press came, on the server's clock; none when no press came.
    std::optional<std::int32_t> pointer_once_shown(const std::function<void()>& change,
                                                   const std::function<bool()>& shows,
                                                   const std::function<std::vector<std::string>()>& commands,
                                                   int releases_made) {
        const int before = releases.count;
        const std::size_t pressed = log.presses.size();
        // Started before, reading its commands as they come: a busy machine starts a program slowly.
        QProcess xdo;
        xdo.start(QStringLiteral("xdotool"), {QStringLiteral("-")});
        EXPECT_TRUE(xdo.waitForStarted(20000));
        std::optional<std::uint32_t> shown_at;
        QObject scope;
        on_first_frame_showing(scope, shows, [&](std::uint32_t at) {
            shown_at = at;
            QByteArray script;
            for (const std::string& word : commands()) script += QByteArray::fromStdString(word) + ' ';
            xdo.write(script + '\n');
            xdo.waitForBytesWritten(20000);
            xdo.closeWriteChannel();
        });
        change();
        const bool done = galvony::testing::wait_for(
            [&] { return shown_at && xdo.state() == QProcess::NotRunning && releases.count >= before + releases_made; },
            20s);
        EXPECT_TRUE(done) << "xdotool ran and the window had the buttons let go";
        EXPECT_EQ(xdo.exitCode(), 0);
        settle();
        if (!done || !shown_at || log.presses.size() <= pressed) return std::nullopt;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(log.presses[pressed].timestamp) - *shown_at);
    }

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
        export_once_failed = testing::scene_rect(button);
        show_failed(false);
        const QRectF both = testing::scene_rect(button) & export_once_failed;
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

    // Where "Export" lies once the export failed, in the window.
    QRectF export_once_failed;
    Editor e;
    // The buttons let go over the window, as the X server delivers them.
    testing::WindowEventCount releases;
    PressLog log;
};

// The export ends while the user clicks on the dimmed "Export". A click made while the window draws
// the frame that first shows the finished dialog, and read only after that frame, acts on what the
// screen showed: the dimmed button. With one sound track "Done" takes the place of the button's top;
// with two the panel shrinks and leaves the scrim where the button was. A click made once the user
// has seen the finished dialog acts on it.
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

        // Made once the user has seen the finished dialog, the same click acts.
        ASSERT_NO_FATAL_FAILURE(t.look_and_click());
        EXPECT_FALSE(p.export_dialog_open()) << "a click on what the user sees";
    }
}

// The export fails while the user clicks on the dimmed "Export". A click made while the window draws
// the frame that first shows the failure, and read only after that frame, acts on what the screen
// showed: the dimmed button. It starts nothing and the failure stays on show; a click once the user
// has seen "Export" enabled starts an export.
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

    // Made once the user has seen the failure with "Export" usable, the same click acts.
    ASSERT_TRUE(testing::wait_until_takes_clicks(t.e.item("ExportStartButton")));
    ASSERT_NO_FATAL_FAILURE(t.look_and_click());
    EXPECT_EQ(t.e.starts.size(), 1u) << "a click on what the user sees";
}

// The export fails while the user clicks on the dimmed "Export". A click made once the failure is on
// the screen, but while the screen still draws "Export" in its dimmed colour as the colour fades in,
// acts on what the screen showed: it starts nothing and the failure stays on show. Once the user has
// seen the button in its own colour, the same click starts an export.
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
    ASSERT_NO_FATAL_FAILURE(t.look_and_click());
    EXPECT_EQ(t.e.starts.size(), starts + 1) << "a click on what the user sees";
}

// The user clicks at one spot on the dimmed "Export" every 250 ms, from while the export runs until
// well after it fails. The presses within the double-click time of the last one that went through
// before the failure are the rest of that double-click, on a button that changed, and are held; the
// first press after that time is the user's next click, and starts an export.
TEST(ExportDialogOnX11, APressADoubleClickTimeAfterTheLastActingOneStartsTheExport) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    EditorOnX11 t(2);
    auto& p = t.e.props();
    const QString failure_text = QStringLiteral("Export failed: no space left on the disk");
    const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    ASSERT_LT(250u, interval) << "each press makes a double-click with the one before";
    // The press, counted from the first, that started each export; a started export runs, as it
    // does in the program, and dims the button again.
    std::vector<std::size_t> started_by;
    std::size_t first = 0;
    p.callbacks.export_start.install([&](bool) {
        started_by.push_back(t.log.presses.size() - first);
        p.set_exporting(true);
    });
    ASSERT_NO_FATAL_FAILURE(t.point_at_export_as_it_fails(failure_text));
    t.log.watched = t.e.item("ExportStartButtonTouch");
    ASSERT_TRUE(t.log.watched);

    // A busy machine may show the failure, or "Export" taking clicks again, only late among the
    // presses: such a try is made again.
    bool tried = false;
    for (int attempt = 0; attempt < 10 && !tried; ++attempt) {
        p.set_exporting(true);
        p.set_export_message(QString());
        settle();
        // The presses make a multi-click of their own, not the rest of one made here before.
        QTest::qWait(static_cast<int>(interval) + 50);
        started_by.clear();
        first = t.log.presses.size();
        const int before = t.releases.count;
        constexpr int k_presses = 12;
        std::optional<std::uint32_t> failure_shown;
        bool failed = false;
        QObject scope;
        QProcess xdo;
        xdo.start(QStringLiteral("xdotool"), {"click", "--repeat", QString::number(k_presses), "--delay", "250", "1"});
        ASSERT_TRUE(xdo.waitForStarted(20000));
        ASSERT_TRUE(galvony::testing::wait_for(
            [&] {
                if (!failed && t.releases.count >= before + 3) {
                    failed = true;
                    t.on_first_frame_showing(
                        scope,
                        [&] {
                            QQuickItem* button = t.e.item("ExportStartButton");
                            return button && testing::scene_rect(button) == t.export_once_failed;
                        },
                        [&](std::uint32_t at) { failure_shown = at; });
                    p.set_exporting(false);
                    p.set_export_message(failure_text);
                }
                return xdo.state() == QProcess::NotRunning && t.releases.count >= before + k_presses;
            },
            30s));
        settle();
        const std::vector<Press> presses(t.log.presses.begin() + static_cast<std::ptrdiff_t>(first),
                                         t.log.presses.end());
        ASSERT_EQ(presses.size(), static_cast<std::size_t>(k_presses));
        ASSERT_TRUE(failure_shown);
        // The last press that went through: the last one on the dimmed button, on the panel. The
        // next within the double-click time of it is held; the first after it is the user's own.
        std::size_t last = 0;
        while (last + 1 < presses.size() && !presses[last + 1].watched_took_clicks) ++last;
        std::size_t next = last + 1;
        while (next < presses.size() && presses[next].timestamp - presses[last].timestamp < interval) ++next;
        ASSERT_LT(next, presses.size());
        const auto after_failure =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(presses[next].timestamp) - *failure_shown);
        // Presses that a busy machine spaced out further make no held run, or come too soon after
        // the failure for the user to see it.
        if (next == last + 1 || after_failure < k_reaction_ms) continue;
        tried = true;
        std::string spacing;
        for (const Press& press : presses) {
            spacing +=
                std::to_string(press.timestamp - presses[0].timestamp) + (press.watched_took_clicks ? "+ " : " ");
        }
        EXPECT_EQ(started_by, std::vector<std::size_t>{next + 1})
            << "presses on the button from " << last + 2 << "; at ms (+ as the button took clicks) " << spacing
            << "; failure shown at " << static_cast<std::int32_t>(*failure_shown - presses[0].timestamp);
        EXPECT_FALSE(p.export_message().isEmpty()) << "the failure stayed until the export started again";
    }
    ASSERT_TRUE(tried) << "no try saw the user's next click come a reaction time after the failure";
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

using Log = std::vector<std::string>;

// The upload dialog over the editor waiting for the service with the pointer resting on "Cancel":
// checking what the account may upload (state 1), or uploading (state 4) with "Public" chosen.
struct UploadOnX11 : EditorOnX11 {
    UploadOnX11() : EditorOnX11(2) {
        MedalState& medal = this->medal();
        medal.callbacks.open_medal_site.install([this] { log_.push_back("open_medal_site"); });
        medal.callbacks.cancel_upload.install([this] { log_.push_back("cancel_upload"); });
        medal.callbacks.start_upload.install([this] { log_.push_back("start_upload"); });
        QObject::connect(&medal, &MedalState::upload_state_changed, [this] {
            if (this->medal().upload_state() == 0) log_.push_back("upload dialog closed");
        });
        QObject::connect(&medal, &MedalState::upload_privacy_changed,
                         [this] { log_.push_back("privacy " + std::to_string(this->medal().upload_privacy())); });
    }
    MedalState& medal() { return e.w.window->medal(); }
    void waiting(int state) {
        MedalState& m = medal();
        m.set_upload_state(0);
        m.set_upload_message(QString());
        m.set_upload_privacy(1);
        m.set_upload_state(state == 4 ? 2 : state);
        m.set_upload_state(state);
        settle();
        rests_at = e.rect("UploadCancelButton").center();
        ASSERT_NO_FATAL_FAILURE(point_at(global(rests_at + QPointF(0, 200))));
        ASSERT_NO_FATAL_FAILURE(point_at(global(rests_at)));
        log_.clear();
    }
    // Where the pointer rests, in the window.
    QPointF rests_at;
    Log take() { return std::exchange(log_, {}); }

private:
    Log log_;
};

// The service's answers that change what lies under "Cancel": "Open" comes in its place when the
// account may not upload; a failed upload brings the form back, taller and centred anew.
void may_not_upload(MedalState& medal) { medal.set_upload_state(3); }
void upload_fails(MedalState& medal) {
    medal.set_upload_message(QStringLiteral("Storage refused the upload"));
    medal.set_upload_state(2);
}

// The pointer resting on the upload dialog's "Cancel" as the service's answer changes what lies
// there. A press made within a reaction time of the screen showing the answer was aimed at "Cancel":
// it is held with its click, nothing opens, and the privacy chosen and the failure stay. A press
// made after a look at what came, or after moving onto it, acts on it; so does a press on another
// control that the pointer moved onto soon after.
TEST(UploadDialogOnX11, APressActsOnlyOnWhatTheUserCouldAimAt) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    using Commands = std::function<std::vector<std::string>(UploadOnX11&)>;
    struct Case {
        const char* what;
        int waiting;
        void (*answer)(MedalState&);
        // What lies under the resting pointer once the answer is on the screen.
        const char* lands_on;
        Commands pointer;
        // The press must come within a reaction time of the answer for a try to count.
        bool within_reaction_time;
        Log outcome;
        // Clicks on different controls must come within a double-click time of each other.
        int clicks = 1;
    };
    const auto click_after = [](const char* seconds) {
        return [seconds](UploadOnX11&) { return std::vector<std::string>{"sleep", seconds, "click", "1"}; };
    };
    // Off it and back onto "Open", a little beside where the pointer rested: the window may read the
    // two moves as one.
    const Commands moved_onto_open = [](UploadOnX11& t) {
        const QPoint open = t.global(t.rests_at) + QPoint(-3, 2);
        const QPoint away = open + QPoint(0, 60);
        return std::vector<std::string>{"mousemove",
                                        std::to_string(away.x()),
                                        std::to_string(away.y()),
                                        "mousemove",
                                        std::to_string(open.x()),
                                        std::to_string(open.y()),
                                        "click",
                                        "1"};
    };
    const std::string look = std::to_string(testing::k_look_time.count() / 1000.0);
    // "Open" after a look, then "Cancel" beside it; xdotool adds about 0.1 s of its own to `seconds`.
    const auto open_then_cancel = [look](const char* seconds) {
        return [look, seconds](UploadOnX11& t) {
            const QPoint cancel = t.global(t.e.rect("UploadCancelButton").center());
            return std::vector<std::string>{"sleep",
                                            look,
                                            "click",
                                            "1",
                                            "sleep",
                                            seconds,
                                            "mousemove",
                                            std::to_string(cancel.x()),
                                            std::to_string(cancel.y()),
                                            "click",
                                            "1"};
        };
    };
    const Case cases[] = {
        {"may not upload, pressed 30 ms after", 1, may_not_upload, "OpenMedalSiteButton", click_after("0.03"), true,
         Log{}},
        {"may not upload, pressed 100 ms after", 1, may_not_upload, "OpenMedalSiteButton", click_after("0.1"), true,
         Log{}},
        {"may not upload, pressed 200 ms after", 1, may_not_upload, "OpenMedalSiteButton", click_after("0.2"), true,
         Log{}},
        {"upload failed, pressed 30 ms after", 4, upload_fails, "SelectOption", click_after("0.03"), true, Log{}},
        {"upload failed, pressed 100 ms after", 4, upload_fails, "SelectOption", click_after("0.1"), true, Log{}},
        {"upload failed, pressed 200 ms after", 4, upload_fails, "SelectOption", click_after("0.2"), true, Log{}},
        {"may not upload, the pointer moved onto Open", 1, may_not_upload, "OpenMedalSiteButton", moved_onto_open, true,
         Log{"open_medal_site"}},
        {"may not upload, pressed after a look", 1, may_not_upload, "OpenMedalSiteButton", click_after(look.c_str()),
         false, Log{"open_medal_site"}},
        {"may not upload, Open and Cancel 150 ms apart", 1, may_not_upload, "OpenMedalSiteButton",
         open_then_cancel("0.05"), false, Log{"open_medal_site", "upload dialog closed"}, 2},
        {"may not upload, Open and Cancel 300 ms apart", 1, may_not_upload, "OpenMedalSiteButton",
         open_then_cancel("0.2"), false, Log{"open_medal_site", "upload dialog closed"}, 2},
    };
    const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadOnX11 t;
        // A busy machine may press only after the reaction time: such a try is made again.
        bool tried = false;
        for (int attempt = 0; attempt < 10 && !tried; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(t.waiting(c.waiting));
            const auto lies_there = [&] {
                const auto there = testing::find_items(t.e.win()->contentItem(), c.lands_on);
                return std::any_of(there.begin(), there.end(), [&](QQuickItem* item) {
                    return item->isVisible() && testing::scene_rect(item).contains(t.rests_at);
                });
            };
            const std::size_t pressed = t.log.presses.size();
            const auto after =
                t.pointer_once_shown([&] { c.answer(t.medal()); }, lies_there, [&] { return c.pointer(t); }, c.clicks);
            ASSERT_TRUE(after) << "the press came";
            if (c.within_reaction_time && *after >= k_reaction_ms) continue;
            ASSERT_EQ(t.log.presses.size(), pressed + static_cast<std::size_t>(c.clicks));
            if (c.clicks == 2 && t.log.presses.back().timestamp - t.log.presses[pressed].timestamp >= interval) {
                continue;
            }
            tried = true;
            if (c.clicks == 1) {
                EXPECT_TRUE(lies_there()) << c.lands_on << " lies where the pointer rested";
            }
            EXPECT_EQ(t.take(), c.outcome) << "pressed " << *after << " ms after the answer was shown";
            if (c.waiting == 4) {
                EXPECT_EQ(t.medal().upload_state(), 2);
                EXPECT_EQ(t.medal().upload_message(), "Storage refused the upload");
                EXPECT_EQ(t.medal().upload_privacy(), 1);
            }
        }
        ASSERT_TRUE(tried) << "no press came in time";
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
