#pragma once

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>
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
// Lets queued work and the scene graph catch up.
void settle();
// What an assistive tool's "set value" does to a text input: the whole text replaced at once,
// without a key press; then settles.
void set_accessible_value(QQuickItem* input, const QString& text);

}  // namespace galvony::ui::testing
