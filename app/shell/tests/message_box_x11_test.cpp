// Message boxes shown before the main window exists, as the uninstaller and a failed start show
// them, on an X server of this program's own, clicked with xdotool.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QStyleHints>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/ui_wait.h"
#include "message_box.h"
#include "private_display.h"
#include "qt_application.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;

// Notes the presses the platform sends the windows of the process, each with its window and time. Made after the
// application, it sees them before anything the program put in their way.
class PressLog : public QObject {
public:
    PressLog() { QCoreApplication::instance()->installEventFilter(this); }
    struct Press {
        QPointer<QWindow> window;
        quint64 timestamp = 0;
    };
    std::vector<Press> pressed;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(target);
        if (window && event->type() == QEvent::MouseButtonPress && event->spontaneous()) {
            pressed.push_back({window, static_cast<QMouseEvent*>(event)->timestamp()});
        }
        return false;
    }
};

// The box the user has in front of them, and the middle of its OK on the screen.
QMessageBox* shown_box() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}
// A point on the box's OK that the pointer is not at: a press there is one the pointer moved to.
QPoint ok_of(QMessageBox& box) {
    QAbstractButton* ok = box.button(QMessageBox::Ok);
    if (!ok) return QPoint();
    const QPoint middle = ok->mapToGlobal(ok->rect().center());
    return QCursor::pos() == middle ? middle + QPoint(-3, 1) : middle;
}

// Closes the box, as a failure, should the user's clicks leave it open: the test goes on.
void close_if_left(QMessageBox& box, const char* why) {
    QTimer::singleShot(20s, &box, [&box, why] {
        ADD_FAILURE() << why;
        box.done(QMessageBox::Ok);
    });
}

// Runs `step` in the event loop of the box that `show_message_box` is about to show, once it is up.
void once_shown(QObject& scope, std::function<void(QMessageBox&)> step) {
    auto* poll = new QTimer(&scope);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, step = std::move(step)] {
        if (QMessageBox* box = shown_box(); box && box->windowHandle() && box->windowHandle()->isExposed()) {
            poll->stop();
            step(*box);
        }
    });
    poll->start(10);
}

// Two error boxes in a row, as a failing step shows one after another: the second comes where the
// first was, its OK under the pointer. A double-click on the first box's OK closes it; the second
// click, made as the next box comes, is not aimed at that box, and it stays until the user clicks it.
TEST(MessageBoxOnX11, ADoubleClickThatClosesABoxLeavesTheNextOne) {
    static int argc = 1;
    static char name[] = "galvony-message-box-test";
    static char* argv[] = {name, nullptr};
    const auto application =
        make_application(argc, argv, [](const ErrorReport& cause) { ADD_FAILURE() << cause.text(); });
    ASSERT_TRUE(application);
    PressLog presses;
    const std::string text = "Could not remove the install folder: permission denied";
    const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());

    // A busy machine may show the next box only after the double-click time: such a try is made again.
    bool tried = false;
    for (int attempt = 0; attempt < 10 && !tried; ++attempt) {
        // Started before, reading its commands as they come: a busy machine starts a program slowly.
        QProcess xdo;
        xdo.start(QStringLiteral("xdotool"), {QStringLiteral("-")});
        ASSERT_TRUE(xdo.waitForStarted(20000));
        const auto pointer = [&xdo](const char* commands) {
            xdo.write(commands);
            xdo.waitForBytesWritten(20000);
        };
        QObject scope;
        QPointer<QWindow> first;
        once_shown(scope, [&](QMessageBox& box) {
            close_if_left(box, "the double-click left the first box open");
            first = box.windowHandle();
            const QPoint ok = ok_of(box);
            const auto moved = galvony::testing::run_process(
                {"xdotool", "mousemove", "--sync", std::to_string(ok.x()), std::to_string(ok.y())});
            EXPECT_EQ(moved.exit_code, 0);
            // The first click of a double-click: let go after 30 ms.
            pointer("mousedown 1 sleep 0.03 mouseup 1\n");
        });
        const std::size_t before = presses.pressed.size();
        show_message_box(MessageBoxKind::Error, text);

        // The second click as the next box comes: is the box still there once it is over?
        std::optional<bool> stayed;
        QObject next_scope;
        bool doubled = false;
        once_shown(next_scope, [&](QMessageBox& box) {
            QWindow* next = box.windowHandle();
            pointer("click 1\n");
            xdo.closeWriteChannel();
            EXPECT_TRUE(galvony::testing::wait_for([&] { return xdo.state() == QProcess::NotRunning; }, 20s));
            galvony::testing::settle(300ms);
            doubled = presses.pressed.size() == before + 2 && presses.pressed.back().window == next &&
                      presses.pressed.back().timestamp - presses.pressed[before].timestamp < interval;
            stayed = shown_box() == &box;
            close_if_left(box, "the user's click after a look left the next box open");
            // The user's own click on it, after a look.
            EXPECT_EQ(galvony::testing::run_process({"xdotool", "sleep", "0.5", "click", "1"}).exit_code, 0);
        });
        // Left as soon as the box closes, or by the user's later click.
        show_message_box(MessageBoxKind::Error, text);
        ASSERT_TRUE(first.isNull() || !first->isVisible());
        if (!stayed.has_value()) {
            ADD_FAILURE() << "the second click closed the next box before it could be looked at";
            tried = true;
            break;
        }
        if (!doubled) continue;
        tried = true;
        EXPECT_TRUE(*stayed) << "the second click closed the next box";
    }
    ASSERT_TRUE(tried) << "the next box never came within the double-click time";
}

}  // namespace
}  // namespace galvony

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // An X server of this program's own: no other test's window lies under the pointer.
    std::unique_ptr<galvony::testing::PrivateDisplay> display;
    if (!galvony::testing::have_env("DISPLAY")) {
        std::fprintf(stderr, "needs DISPLAY (run under scripts/test-env)\n");
        return 0;
    }
    display = std::make_unique<galvony::testing::PrivateDisplay>("1280x720x24");
    return RUN_ALL_TESTS();
}
