// The main window on an X server of the test's own under a window manager (openbox; jwm when run with
// "--window-manager=jwm"): closed to the tray and shown again, it comes back as the user left it: its
// place, its size and its state; and leaving the state then gives back the place and size the user gave it.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QRect>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "galvony/testing/process.h"
#include "private_display.h"
#include "ui_test_support.h"
#include "window_manager.h"

Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;

// Generous: a busy machine may take a while; a passing run takes a fraction of it.
constexpr auto k_patience = 20s;

// Set by main: the window manager runs and manages windows.
bool g_window_manager_ready = false;

void xdotool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    const auto run = galvony::testing::run_process(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
}

// Runs the event loop as the program does, woken by each event as it comes (a test that sleeps between
// batches of events has them all at once, in another order), until `done` holds or `timeout` has passed.
// `meanwhile` runs beside it, as a user's tool does.
template <class Done>
bool wait_as_the_program(Done done, std::chrono::milliseconds timeout, const std::function<void()>& meanwhile = {}) {
    std::thread beside;
    if (meanwhile) beside = std::thread(meanwhile);
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    check.start(10);
    loop.exec();
    if (beside.joinable()) beside.join();
    return done();
}

// How the user leaves the window before closing it to the tray: the states they ask the window
// manager for after moving it and making it larger, as a title bar's button or a tool asks (a message to
// the window manager) or with the window manager's own key, which a window manager may handle its own way.
// The window manager takes the window, and the user moves it and makes it larger: `normal` is where the
// window manager put it, as the window knows too.
void place_as_the_user(testing::TestWindow& t, galvony::testing::ServerWindows& server, std::optional<QRect>& normal) {
    const auto id = static_cast<xcb_window_t>(t.quick().winId());
    ASSERT_TRUE(wait_as_the_program([&] { return server.framed(id) && server.shown_at(id); }, k_patience))
        << "the window manager did not take the window";
    const QRect first = *server.shown_at(id);
    const QRect normal_at(first.topLeft() + QPoint(137, 91), first.size() + QSize(60, 40));
    ASSERT_NO_FATAL_FAILURE(xdotool(
        {"windowsize", std::to_string(id), std::to_string(normal_at.width()), std::to_string(normal_at.height())}));
    ASSERT_NO_FATAL_FAILURE(
        xdotool({"windowmove", std::to_string(id), std::to_string(normal_at.x()), std::to_string(normal_at.y())}));
    ASSERT_TRUE(wait_as_the_program(
        [&] {
            normal = server.shown_at(id);
            return normal && normal != first && normal->size() == normal_at.size() && t.quick().geometry() == *normal;
        },
        k_patience))
        << "the window did not move";
}

struct LeftAs {
    const char* name;
    std::vector<std::string> states;
    Qt::WindowStates window_states;
    const char* key = nullptr;
};

const LeftAs k_left_as[] = {
    {"Normal", {}, Qt::WindowNoState},
    {"Maximized", {"_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT"}, Qt::WindowMaximized},
    {"FullScreen", {"_NET_WM_STATE_FULLSCREEN"}, Qt::WindowFullScreen},
    {"MaximizedByKey",
     {"_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT"},
     Qt::WindowMaximized,
     "alt+F10"},
    {"FullScreenByKey", {"_NET_WM_STATE_FULLSCREEN"}, Qt::WindowFullScreen, "alt+F11"},
};

void PrintTo(const LeftAs& left_as, std::ostream* out) { *out << left_as.name; }

// Of the window's states on the server, those a user leaves a window in.
std::vector<std::string> left_states(galvony::testing::ServerWindows& server, xcb_window_t window) {
    std::vector<std::string> kept;
    for (const auto& state : server.states(window)) {
        if (state.starts_with("_NET_WM_STATE_MAXIMIZED_") || state == "_NET_WM_STATE_FULLSCREEN") kept.push_back(state);
    }
    return kept;
}

class ShownAgain : public ::testing::TestWithParam<LeftAs> {};

// The user moves the window, makes it larger and perhaps maximizes it, closes it to the tray (the
// close handler hides it) and brings it back ("Show", a double-click on the tray icon or a second
// start all show it): the window manager shows it as the user left it, as the server has it; a window left
// maximized or full screen still goes back to the place and size the user gave it, every time.
TEST_P(ShownAgain, ItComesBackAsTheUserLeftIt) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    ASSERT_TRUE(g_window_manager_ready) << "the window manager did not start (is it installed?)";
    const LeftAs& left_as = GetParam();
    testing::TestWindow t;
    ASSERT_TRUE(t.window);
    const auto id = static_cast<xcb_window_t>(t.quick().winId());
    galvony::testing::ServerWindows server;
    std::optional<QRect> normal;
    ASSERT_NO_FATAL_FAILURE(place_as_the_user(t, server, normal));

    // What turns the state on or off as the row asks for it, run beside the window's event loop.
    const auto toggle = [&](bool on) -> std::function<void()> {
        if (!left_as.key) return [&, on] { server.ask_to_change_state(id, on, left_as.states); };
        return [&] {
            xdotool({"windowactivate", "--sync", std::to_string(id)});
            xdotool({"key", left_as.key});
        };
    };
    // Round after round, as a user goes on: each one ends at the place and size the user gave the window.
    for (int round = 1; round <= (left_as.states.empty() ? 1 : 3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::optional<QRect> left = normal;
        if (!left_as.states.empty()) {
            ASSERT_TRUE(wait_as_the_program(
                [&] {
                    left = server.shown_at(id);
                    return t.quick().windowStates() == left_as.window_states && left && left != normal &&
                           t.quick().geometry() == *left;
                },
                k_patience, toggle(true)))
                << "the window manager did not take the state";
        }
        ASSERT_EQ(left_states(server, id), left_as.states);

        t.window->hide();
        // A user brings it back long after the window manager has let it go and dropped its state.
        ASSERT_TRUE(wait_as_the_program(
            [&] { return !server.shown_at(id) && !server.framed(id) && left_states(server, id).empty(); }, k_patience))
            << "the window did not go";
        t.window->show();
        ASSERT_TRUE(wait_as_the_program([&] { return server.framed(id) && server.shown_at(id); }, k_patience))
            << "the window did not come back";
        // A window manager may place a window and move it to where it asks only after.
        wait_as_the_program([&] { return server.shown_at(id) == left && t.quick().geometry() == left; }, k_patience);
        EXPECT_EQ(server.shown_at(id), left);
        EXPECT_EQ(t.quick().geometry(), left);
        EXPECT_EQ(left_states(server, id), left_as.states);
        EXPECT_EQ(t.quick().windowStates(), left_as.window_states);

        if (left_as.states.empty()) return;
        wait_as_the_program([&] { return server.shown_at(id) == normal && t.quick().geometry() == normal; }, k_patience,
                            toggle(false));
        ASSERT_EQ(server.shown_at(id), normal) << "not back at the size the user gave it";
        EXPECT_EQ(t.quick().windowStates(), Qt::WindowNoState);
    }
}

// The user maximizes the window and then makes it full screen over that (a window manager may
// announce both states, or full screen alone while it keeps the window maximized beneath). Leaving full
// screen gives back the maximized window, and leaving that the place and size the user gave it: so it
// is while the window stays, and so it is after a close to the tray and a show, round after round.
TEST(ShownAgainInTwoStates, FullScreenOverMaximizedComesBackAsBoth) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    ASSERT_TRUE(g_window_manager_ready) << "the window manager did not start (is it installed?)";
    const std::vector<std::string> maximized_states{"_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT"};
    const std::vector<std::string> full_screen_states{"_NET_WM_STATE_FULLSCREEN"};
    testing::TestWindow t;
    ASSERT_TRUE(t.window);
    const auto id = static_cast<xcb_window_t>(t.quick().winId());
    galvony::testing::ServerWindows server;
    std::optional<QRect> normal;
    ASSERT_NO_FATAL_FAILURE(place_as_the_user(t, server, normal));

    const auto ask = [&](bool add, const std::vector<std::string>& states) -> std::function<void()> {
        return [&server, id, add, states] { server.ask_to_change_state(id, add, states); };
    };
    std::optional<QRect> maximized;
    ASSERT_TRUE(wait_as_the_program(
        [&] {
            maximized = server.shown_at(id);
            return t.quick().windowStates() == Qt::WindowMaximized && maximized && maximized != normal &&
                   t.quick().geometry() == *maximized;
        },
        k_patience, ask(true, maximized_states)))
        << "the window manager did not maximize the window";
    // Full screen over maximized, as this window manager announces it.
    std::optional<QRect> full_screen;
    std::vector<std::string> full_screen_left;
    Qt::WindowStates full_screen_window;
    const auto make_full_screen = [&] {
        return wait_as_the_program(
            [&] {
                full_screen = server.shown_at(id);
                full_screen_left = left_states(server, id);
                full_screen_window = t.quick().windowStates();
                return (full_screen_window & Qt::WindowFullScreen) && full_screen && full_screen != maximized &&
                       t.quick().geometry() == *full_screen &&
                       std::find(full_screen_left.begin(), full_screen_left.end(), "_NET_WM_STATE_FULLSCREEN") !=
                           full_screen_left.end();
            },
            k_patience, ask(true, full_screen_states));
    };
    ASSERT_TRUE(make_full_screen()) << "the window manager did not make the window full screen";
    const std::optional<QRect> whole_screen = full_screen;
    const std::vector<std::string> announced = full_screen_left;
    const Qt::WindowStates window_states = full_screen_window;

    for (int round = 0; round <= 2; ++round) {
        SCOPED_TRACE(round == 0 ? std::string("left as it is") : "closed and shown, round " + std::to_string(round));
        if (round > 0) {
            t.window->hide();
            ASSERT_TRUE(wait_as_the_program(
                [&] { return !server.shown_at(id) && !server.framed(id) && left_states(server, id).empty(); },
                k_patience))
                << "the window did not go";
            t.window->show();
            ASSERT_TRUE(wait_as_the_program([&] { return server.framed(id) && server.shown_at(id); }, k_patience))
                << "the window did not come back";
            wait_as_the_program(
                [&] {
                    return server.shown_at(id) == whole_screen && t.quick().geometry() == whole_screen &&
                           left_states(server, id) == announced && t.quick().windowStates() == window_states;
                },
                k_patience);
            EXPECT_EQ(server.shown_at(id), whole_screen);
            EXPECT_EQ(left_states(server, id), announced);
            EXPECT_EQ(t.quick().windowStates(), window_states);
        }

        // Out of full screen: maximized, as it was before.
        wait_as_the_program(
            [&] {
                return server.shown_at(id) == maximized && t.quick().geometry() == maximized &&
                       t.quick().windowStates() == Qt::WindowMaximized;
            },
            k_patience, ask(false, full_screen_states));
        ASSERT_EQ(server.shown_at(id), maximized) << "not back to maximized";
        EXPECT_EQ(left_states(server, id), maximized_states);
        EXPECT_EQ(t.quick().windowStates(), Qt::WindowMaximized);
        EXPECT_EQ(t.quick().geometry(), maximized);
        if (round < 2) {
            ASSERT_TRUE(make_full_screen()) << "the window manager did not make the window full screen";
        }
    }
    // And out of maximized: the place and size the user gave it.
    wait_as_the_program([&] { return server.shown_at(id) == normal && t.quick().geometry() == normal; }, k_patience,
                        ask(false, maximized_states));
    EXPECT_EQ(server.shown_at(id), normal) << "not back at the size the user gave it";
    EXPECT_EQ(t.quick().windowStates(), Qt::WindowNoState);
}

INSTANTIATE_TEST_SUITE_P(MainWindowUnderAWindowManager, ShownAgain, ::testing::ValuesIn(k_left_as),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galvony::ui

int main(int argc, char** argv) {
    return galvony::testing::run_on_managed_display(argc, argv, "1920x1080x24", galvony::ui::g_window_manager_ready);
}
