// The export dialog's buttons on a real X server, clicked through it with xdotool: a click acts only
// on what the screen showed when it was made.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "editor_window.h"
#include "galvony/testing/process.h"
#include "galvony/testing/ui_wait.h"
#include "private_display.h"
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

// Counts the buttons let go over a window, as the X server delivers them.
class Releases : public QObject {
public:
    explicit Releases(QWindow& window) { window.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && event->spontaneous()) ++count;
        return false;
    }
};

// The editor in a window on the X server.
struct EditorOnX11 {
    explicit EditorOnX11(int tracks) : e(tracks), releases(*e.win()) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(e.win()));
        settle();
    }
    void point_at(QPoint at) {
        ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())}));
        settle();
    }
    // A click where the pointer is; returns once the window has had the button let go.
    void click() {
        const int before = releases.count;
        ASSERT_NO_FATAL_FAILURE(xdotool({"click", "1"}));
        ASSERT_TRUE(galvony::testing::wait_for([&] { return releases.count > before; }, 20s));
        settle();
    }

    Editor e;
    Releases releases;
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

        const int before = t.releases.count;
        bool clicked = false;
        // Runs in the frame, after the window has laid it out and before it is drawn and shown.
        const auto drawing = QObject::connect(t.e.win(), &QQuickWindow::afterAnimating, [&] {
            if (clicked) return;
            clicked = true;
            xdotool({"click", "1"});
        });
        p.set_exporting(false);
        p.set_exported(true);
        ASSERT_TRUE(galvony::testing::wait_for([&] { return t.releases.count > before; }, 20s));
        QObject::disconnect(drawing);
        settle();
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
