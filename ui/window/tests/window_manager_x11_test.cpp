// The main window on an X server of the test's own under a window manager (openbox): closed to the
// tray and shown again, it comes back where the user left it, at the size they gave it.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QRect>
#include <QTest>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/ui_wait.h"
#include "private_display.h"
#include "ui_test_support.h"
#include "window_manager.h"

Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;
using galvony::testing::wait_for;

// Generous: a busy machine may take a while; a passing run takes a fraction of it.
constexpr auto k_patience = 20s;

// Set by main: openbox runs and manages windows.
bool g_window_manager_ready = false;

void xdotool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    const auto run = galvony::testing::run_process(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
}

// The user moves the window and makes it larger, closes it to the tray (the close handler hides
// it) and brings it back ("Show", a double-click on the tray icon or a second start all show it):
// openbox shows it where the user left it, at that size, as the server has it.
TEST(MainWindowUnderAWindowManager, ShownAgainItComesBackWhereTheUserLeftIt) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    ASSERT_TRUE(g_window_manager_ready) << "openbox did not start (is it installed?)";
    testing::TestWindow t;
    ASSERT_TRUE(t.window);
    const auto id = static_cast<xcb_window_t>(t.quick().winId());
    galvony::testing::ServerWindows server;
    ASSERT_TRUE(wait_for([&] { return server.framed(id) && server.shown_at(id); }, k_patience))
        << "openbox did not take the window";
    const QRect first = *server.shown_at(id);

    const QRect left_at(first.topLeft() + QPoint(137, 91), first.size() + QSize(60, 40));
    ASSERT_NO_FATAL_FAILURE(
        xdotool({"windowsize", std::to_string(id), std::to_string(left_at.width()), std::to_string(left_at.height())}));
    ASSERT_NO_FATAL_FAILURE(
        xdotool({"windowmove", std::to_string(id), std::to_string(left_at.x()), std::to_string(left_at.y())}));
    // Where openbox put it, as the window knows too.
    std::optional<QRect> moved;
    ASSERT_TRUE(wait_for(
        [&] {
            moved = server.shown_at(id);
            return moved && moved != first && moved->size() == left_at.size() && t.quick().geometry() == *moved;
        },
        k_patience))
        << "the window did not move";

    t.window->hide();
    ASSERT_TRUE(wait_for([&] { return !server.shown_at(id); }, k_patience)) << "the window did not go";
    t.window->show();
    ASSERT_TRUE(wait_for([&] { return server.framed(id) && server.shown_at(id); }, k_patience))
        << "the window did not come back";
    // Openbox may place a window and move it to where it asks only after.
    wait_for([&] { return server.shown_at(id) == moved; }, k_patience);
    EXPECT_EQ(server.shown_at(id), moved);
    EXPECT_EQ(t.quick().geometry(), moved);
}

}  // namespace
}  // namespace galvony::ui

int main(int argc, char** argv) {
    return galvony::testing::run_on_managed_display(argc, argv, "1920x1080x24", galvony::ui::g_window_manager_ready);
}
