#pragma once

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "main_window.h"
#include "ui_timer.h"

namespace galvony::ui::testing {

// A clock for the UI's timers: time moves only when the test says so.
class ManualClock {
public:
    class Timer;

    std::unique_ptr<UiTimer> make_timer();
    // Moves time on, firing each timer whose deadline falls within the step, in deadline order.
    void advance(std::chrono::milliseconds step);
    std::chrono::milliseconds now() const { return now_; }

private:
    friend class Timer;
    std::chrono::milliseconds now_{0};
    std::vector<Timer*> timers_;
};

// A main window driven by a manual clock, shown on the offscreen platform.
struct TestWindow {
    TestWindow();
    ManualClock clock;
    std::unique_ptr<MainWindow> window;

    MainWindowState& props() { return window->props(); }
    QQuickWindow& quick() { return window->quick_window(); }
    // The element with this objectName, or null.
    QQuickItem* item(const char* name);
    QPoint centre(const char* name);
};

// An inline QML scene (its root a Window) for testing one component alone.
struct QmlScene {
    explicit QmlScene(const QByteArray& qml);
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    QQuickItem* item(const char* name);
};

QPoint centre_of(QQuickItem* item);
// Every item named `name` in the visual tree under `root`, breadth first.
std::vector<QQuickItem*> find_items(QQuickItem* root, const char* name);
// The item's rectangle in window coordinates.
QRectF scene_rect(QQuickItem* item);
// A MouseArea filling `parent` that counts its clicks in the property "clicks".
std::unique_ptr<QQuickItem> add_click_probe(QQmlEngine& engine, QQuickItem* parent);
// A double-click at `at`, then, after the double-click time, one click more there: how many clicks
// the probe took from the double-click and from the later click.
std::pair<int, int> probe_clicks_after_double_click(QWindow* window, QPoint at, QQuickItem* probe);
// Two clicks at `at` whose presses lie `apart` on the clock of the events, so that within the
// double-click time the platform counts them as one double-click however long the test takes in
// between: `between` runs after the first click, and the window settles after each step.
void click_twice(QWindow* window, QPoint at, std::chrono::milliseconds apart, const std::function<void()>& between);
// Counts the events of one kind the platform sends a window. Made after the window, it sees them
// before the window, or anything the program put in their way, has any say.
class WindowEventCount : public QObject {
public:
    WindowEventCount(QWindow& window, QEvent::Type type);
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWindow& window_;
    QEvent::Type type_;
};
// How long a user looks at what came under the resting pointer before clicking on it: longer than
// the reaction time the click guard waits for.
inline constexpr std::chrono::milliseconds k_look_time{500};
// Lets queued work and the scene graph catch up.
void settle();
// Waits, for as long as a starved machine needs, until the screen shows the control as it takes
// clicks: its touch area (the control itself or the first one inside it) is enabled. False if it
// never is.
bool wait_until_takes_clicks(QQuickItem* control);
// For a value that animates to where it ends: runs the events until it gets there, for as long as
// a starved event loop needs, then checks it. Two statements, so a message can follow as after
// EXPECT_EQ.
#define EXPECT_ENDS_AT(value, end)                                 \
    (void)QTest::qWaitFor([&] { return (value) == (end); }, 5000); \
    EXPECT_EQ(value, end)
// The lines of a text as a tool reads them, line after line from the start, each as the
// characters from its start up to the next line's.
std::vector<std::pair<int, int>> accessible_lines(QAccessibleTextInterface* text);
// What an assistive tool's "set value" does to a text input: the whole text replaced at once,
// without a key press; then settles.
void set_accessible_value(QQuickItem* input, const QString& text);

// One node of a window's accessible tree as an assistive tool reads it.
struct AccessibleNode {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString value;
    QAccessible::State state;
    QObject* object = nullptr;
    // Qt's cache owns it; valid while the object lives.
    QAccessibleInterface* interface = nullptr;
};
// The accessible tree below the window, depth first, walked as an assistive tool walks it: from
// the window, child by child. A child that does not name the node it was reached from as its
// parent fails the test.
std::vector<AccessibleNode> accessible_tree(QWindow* window);
// The nodes of `tree` whose object is `item` or lies inside it.
std::vector<AccessibleNode> nodes_inside(const std::vector<AccessibleNode>& tree, QQuickItem* item);
// Whether the node offers the focus action, the one an AT-SPI tool's grabFocus uses.
bool offers_focus_action(QAccessibleInterface* node);
// Fails the test for every node of `tree` that a tool should not meet: anything but a text, a picture
// or a text input (a button, or a scroll bar or pane that the toolkit adds), a text that says nothing,
// and anything but a text input that takes focus or offers a focus action.
void expect_only_texts_pictures_and_inputs(const std::vector<AccessibleNode>& tree);
// The shown nodes with the static-text role and a name.
int named_text_count(const std::vector<AccessibleNode>& tree);
// The texts of the visible, non-empty Text items under `root`, in tree order.
std::vector<QString> visible_texts(QQuickItem* root);
// Scrolls every view that holds `item` so that the item lies in its middle, as far as the view goes.
void bring_into_view(QQuickItem* item);
// The smallest rectangle, in window pixels, around what `item` draws in its shown window: the pixels that change
// when the item is made see-through. Empty when it draws nothing there.
QRect drawn_box(QQuickItem* item);
// Fails the test unless `label` (a TextLabel, or a text input) shows `shown` on one line: its text, laid out as one
// line and drawn within one line's height once brought into view, and a tool reads the text as drawn.
void expect_one_line_as_drawn(QQuickItem* label, const QString& shown);

}  // namespace galvony::ui::testing
