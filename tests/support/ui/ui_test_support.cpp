/*
 * Drives the Qt Quick interface from tests: shows a window or an inline scene, finds items in it,
 * clicks on them, and reads back what is drawn and what an assistive tool would see. Time for the
 * UI's timers comes from ManualClock, which moves only through advance. Most helpers act and then
 * call settle, so that a test looks at a scene whose events, deletions and layouts have been dealt
 * with. Failures are reported through gtest rather than thrown, so a constructor that fails leaves
 * its window pointer null.
 */
#include "ui_test_support.h"

#include <QtQuickTest/quicktest.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "window_process.h"

namespace galvony::ui::testing {

namespace {

// Only a guard against a hang: on a starved machine under a window manager the first frame may take
// far longer than Qt's default of five seconds.
constexpr int k_exposed_patience_ms = 60'000;

}  // namespace

// Keeps itself in the clock's list from construction to destruction, so the clock holds plain
// pointers without owning them. The clock must outlive its timers, because the destructor still
// reaches into that list.
class ManualClock::Timer final : public UiTimer {
public:
    explicit Timer(ManualClock& clock) : clock_(clock) { clock_.timers_.push_back(this); }
    ~Timer() override { std::erase(clock_.timers_, this); }
    void start(std::chrono::milliseconds interval) override {
        deadline_ = clock_.now_ + interval;
        active_ = true;
    }
    void stop() override { active_ = false; }
    bool active() const override { return active_; }

    std::chrono::milliseconds deadline() const { return deadline_; }
    void expire() {
        // Cleared before firing, so that a callback which starts the timer again leaves it active.
        active_ = false;
        fire();
    }

private:
    ManualClock& clock_;
    std::chrono::milliseconds deadline_{0};
    bool active_ = false;
};

std::unique_ptr<UiTimer> ManualClock::make_timer() { return std::make_unique<Timer>(*this); }

// Time stops at each deadline on the way, so a callback that restarts its timer counts from that
// moment. With a step of 100 ms from 0, a timer that restarts itself for 30 ms fires at 30, 60 and
// 90, and the clock ends at 100.
void ManualClock::advance(std::chrono::milliseconds step) {
    const auto target = now_ + step;
    for (;;) {
        // Searched afresh each round, because a callback may start, stop, make or destroy timers.
        // With equal deadlines the strict comparison picks the timer made first.
        Timer* next = nullptr;
        for (Timer* t : timers_) {
            if (t->active() && t->deadline() <= target && (!next || t->deadline() < next->deadline())) next = t;
        }
        if (!next) break;
        now_ = next->deadline();
        next->expire();
    }
    now_ = target;
}

TestWindow::TestWindow() {
    MainWindowOptions options;
    // The lambda holds this object's address, so a TestWindow must stay where it was built.
    options.make_timer = [this] { return clock.make_timer(); };
    auto created = MainWindow::create(std::move(options));
    if (!created) {
        ADD_FAILURE() << created.error().text();
        return;
    }
    window = std::move(*created);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window->quick_window(), k_exposed_patience_ms));
    settle();
}

QQuickItem* TestWindow::item(const char* name) {
    auto found = find_items(window->quick_window().contentItem(), name);
    return found.empty() ? nullptr : found.front();
}

QPoint TestWindow::centre(const char* name) {
    QQuickItem* found = item(name);
    EXPECT_NE(found, nullptr) << name;
    // A missing item has already failed the test; the empty point only lets the test run on to its
    // end.
    return found ? centre_of(found) : QPoint();
}

QmlScene::QmlScene(const QByteArray& qml) {
    galvony::ui::prepare_window_process();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    // Data set from memory has no address of its own; this one is the base for relative names and
    // appears in error messages.
    component.setData(qml, QUrl(QStringLiteral("qrc:/scene.qml")));
    root.reset(component.create());
    if (!root) {
        ADD_FAILURE() << component.errorString().toStdString();
        return;
    }
    window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
        ADD_FAILURE() << "the scene's root is not a Window";
        return;
    }
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window, k_exposed_patience_ms));
    settle();
}

QQuickItem* QmlScene::item(const char* name) {
    // A scene that failed to load has no window, so a lookup in it finds nothing instead of
    // crashing.
    if (!window) return nullptr;
    auto found = find_items(window->contentItem(), name);
    return found.empty() ? nullptr : found.front();
}

std::vector<QQuickItem*> find_items(QQuickItem* root, const char* name) {
    std::vector<QQuickItem*> found;
    const QString wanted = QString::fromUtf8(name);
    // Items are taken from the front and their children added at the back, so matches nearer the
    // root come first. The item methods above rely on this when they return the first match.
    std::vector<QQuickItem*> pending{root};
    while (!pending.empty()) {
        QQuickItem* item = pending.front();
        pending.erase(pending.begin());
        if (item->objectName() == wanted) found.push_back(item);
        for (QQuickItem* child : item->childItems()) pending.push_back(child);
    }
    return found;
}

QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

std::vector<std::pair<int, int>> accessible_lines(QAccessibleTextInterface* text) {
    std::vector<std::pair<int, int>> lines;
    const int count = text->characterCount();
    // Each line's end is the next line's start: for ten characters, lines reported as 0 to 6 and 6
    // to 10 give two pairs. If the interface reports nothing, the pair (-1, -1) is recorded and
    // the walk ends.
    for (int start = 0; start < count && lines.size() <= static_cast<std::size_t>(count);) {
        int from = -1;
        int to = -1;
        text->textAtOffset(start, QAccessible::LineBoundary, &from, &to);
        lines.emplace_back(from, to);
        // A line that does not move on would hold the walk: it ends here.
        if (to <= start) break;
        start = to;
    }
    return lines;
}

void set_accessible_value(QQuickItem* input, const QString& text) {
    ASSERT_NE(input, nullptr);
    // As an assistive tool does on connecting: items take part in accessibility from then on.
    QAccessible::setActive(true);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(input);
    ASSERT_NE(accessible, nullptr) << input->objectName().toStdString();
    // An ASSERT leaves only this function, so the calling test carries on after a failure here.
    ASSERT_EQ(accessible->role(), QAccessible::EditableText) << input->objectName().toStdString();
    accessible->setText(QAccessible::Value, text);
    ASSERT_EQ(input->property("text").toString(), text) << "the tool's value reached the input";
    settle();
}

void settle() {
    // Several rounds, because a deletion or a polish can queue new events that only the next round
    // delivers.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        // Loaders drop their items with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Layouts place their children when the window polishes, before it draws.
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isVisible()) {
                (void)QQuickTest::qWaitForPolish(quick);
            }
        }
    }
}

bool wait_until_takes_clicks(QQuickItem* control) {
    if (!control) return false;
    QQuickItem* touch = nullptr;
    // Searches breadth first and stops at the first mouse area, starting with the control itself.
    for (std::vector<QQuickItem*> pending{control}; !pending.empty() && !touch;) {
        QQuickItem* item = pending.front();
        pending.erase(pending.begin());
        if (item->inherits("QQuickMouseArea")) touch = item;
        for (QQuickItem* child : item->childItems()) pending.push_back(child);
    }
    if (!touch) return false;
    // The wait runs events, which may delete the area. The guarded pointer then turns null, which
    // ends the wait early and makes the result false.
    const QPointer<QQuickItem> watched(touch);
    // A mouse area's own "enabled" is what decides whether it takes the pointer.
    return QTest::qWaitFor([&] { return !watched || watched->property("enabled").toBool(); }, 20000) && watched;
}

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

std::unique_ptr<QQuickItem> add_click_probe(QQmlEngine& engine, QQuickItem* parent) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nMouseArea { anchors.fill: parent; property int clicks: 0; onClicked: clicks++ }",
                      QUrl(QStringLiteral("qrc:/probe.qml")));
    // The caller owns the probe through this pointer; the visual parent set below does not take
    // ownership.
    std::unique_ptr<QQuickItem> probe(qobject_cast<QQuickItem*>(component.beginCreate(engine.rootContext())));
    if (!probe) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    // Set between beginCreate and completeCreate, so that "anchors.fill: parent" already has a
    // parent when the bindings are first evaluated.
    probe->setParentItem(parent);
    component.completeCreate();
    return probe;
}

std::pair<int, int> probe_clicks_after_double_click(QWindow* window, QPoint at, QQuickItem* probe) {
    const int before = probe->property("clicks").toInt();
    QTest::mouseDClick(window, Qt::LeftButton, {}, at);
    settle();
    const int doubled = probe->property("clicks").toInt();
    // QTest moves its clock past the double-click time after each click.
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    settle();
    // Differences rather than totals, so earlier clicks do not count: a counter that goes from 2
    // to 3 on the double-click and to 4 on the later click gives {1, 1}.
    return {doubled - before, probe->property("clicks").toInt() - doubled};
}

WindowEventCount::WindowEventCount(QWindow& window, QEvent::Type type) : window_(window), type_(type) {
    // A filter on the application sees an event before filters on the window itself, and among
    // application filters the one installed last runs first.
    QCoreApplication::instance()->installEventFilter(this);
}

bool WindowEventCount::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous events come from the window system; those the program sends itself are left out.
    // Returning false lets the event travel on.
    if (watched == &window_ && event->type() == type_ && event->spontaneous()) ++count;
    return false;
}

void click_twice(QWindow* window, QPoint at, std::chrono::milliseconds apart, const std::function<void()>& between) {
    // Each click stamps its press a step past the clock and moves the clock past the double-click
    // time after it; the second is set back to `apart` after the first.
    const int start = QTest::lastMouseTimestamp;
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    settle();
    if (between) between();
    settle();
    // With a start of 1000 and 100 ms apart, the first press is stamped one step after 1000 and
    // the second one step after 1100. This comes after `between` and the settling, so nothing they
    // do to the clock shifts the second press.
    QTest::lastMouseTimestamp = start + static_cast<int>(apart.count());
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    settle();
}

namespace {

void walk_accessible(QAccessibleInterface* node, int depth, std::vector<AccessibleNode>& out) {
    // The depth limit turns a node that is its own descendant into a test failure instead of
    // endless recursion.
    if (depth > 100) {
        ADD_FAILURE() << "the accessible tree loops";
        return;
    }
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child) {
            ADD_FAILURE() << "child " << i << " of a node with " << node->childCount() << " is missing";
            continue;
        }
        QAccessibleInterface* parent = child->parent();
        // Compared by the object behind the interface, not by the interface pointer.
        EXPECT_TRUE(parent && parent->object() == node->object())
            << child->text(QAccessible::Name).toStdString() << " names another parent";
        // Added before its own children are walked, so a node stands ahead of its descendants in
        // the list.
        out.push_back({child->role(), child->text(QAccessible::Name), child->text(QAccessible::Value), child->state(),
                       child->object(), child});
        walk_accessible(child, depth + 1, out);
    }
}

}  // namespace

std::vector<AccessibleNode> accessible_tree(QWindow* window) {
    // As an assistive tool does on connecting.
    QAccessible::setActive(true);
    settle();
    std::vector<AccessibleNode> out;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
    if (!root) {
        ADD_FAILURE() << "the window has no accessible interface";
        return out;
    }
    walk_accessible(root, 0, out);
    return out;
}

std::vector<AccessibleNode> nodes_inside(const std::vector<AccessibleNode>& tree, QQuickItem* item) {
    std::vector<AccessibleNode> inside;
    for (const AccessibleNode& node : tree) {
        auto* node_item = qobject_cast<QQuickItem*>(node.object);
        // Follows the visual tree, in which an item's parent may differ from its QObject parent.
        // Nodes whose object is not a QQuickItem are left out.
        if (node_item && (node_item == item || item->isAncestorOf(node_item))) inside.push_back(node);
    }
    return inside;
}

bool offers_focus_action(QAccessibleInterface* node) {
    QAccessibleActionInterface* actions = node->actionInterface();
    return actions && actions->actionNames().contains(QAccessibleActionInterface::setFocusAction());
}

void expect_only_texts_pictures_and_inputs(const std::vector<AccessibleNode>& tree) {
    for (const AccessibleNode& node : tree) {
        // Ends the whole check, because the trace below reads the object.
        ASSERT_NE(node.object, nullptr) << node.name.toStdString();
        SCOPED_TRACE(std::string(node.object->metaObject()->className()) + " " +
                     node.object->objectName().toStdString() + " " + node.name.toStdString());
        const bool input = node.role == QAccessible::EditableText;
        EXPECT_TRUE(input || node.role == QAccessible::StaticText || node.role == QAccessible::Graphic)
            << "role " << node.role;
        if (node.role == QAccessible::StaticText) {
            EXPECT_FALSE(node.name.trimmed().isEmpty()) << "a text that says nothing";
        }
        // Text inputs are meant to take focus, so the two checks below are not for them.
        if (input) continue;
        EXPECT_FALSE(node.state.focusable);
        EXPECT_FALSE(offers_focus_action(node.interface));
    }
}

int named_text_count(const std::vector<AccessibleNode>& tree) {
    return static_cast<int>(std::count_if(tree.begin(), tree.end(), [](const AccessibleNode& node) {
        return node.role == QAccessible::StaticText && !node.name.isEmpty() && !node.state.invisible;
    }));
}

void bring_into_view(QQuickItem* item) {
    // Works from the innermost view outwards, so each outer view places the item where the inner
    // ones have left it.
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable")) continue;
        auto* content = up->property("contentItem").value<QQuickItem*>();
        if (!content) continue;
        const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
        const qreal most = std::max<qreal>(0, up->property("contentHeight").toReal() - up->height());
        // Centres the item, held between the two ends of the content. In a view 100 high with
        // content 1000 high, an item 20 high at 500 gives 500 - 40 = 460; one at 10 gives -30,
        // which becomes 0.
        up->setProperty("contentY", std::clamp<qreal>(top - (up->height() - item->height()) / 2, 0, most));
    }
    settle();
}

// Compares two pictures of the window, one with the item and one without, so anything else that
// changes between them, such as an animation, counts towards the box too.
QRect drawn_box(QQuickItem* item) {
    QQuickWindow* window = item->window();
    if (!window) return {};
    settle();
    const QImage shown = window->grabWindow();
    const qreal opacity = item->opacity();
    // Opacity rather than visibility: a hidden item could give up its place in a layout, and its
    // neighbours would move and show up as differences.
    item->setOpacity(0);
    settle();
    const QImage hidden = window->grabWindow();
    item->setOpacity(opacity);
    settle();
    QRect box;
    // Pictures of different sizes cannot be compared pixel by pixel, so the box stays empty.
    if (shown.size() != hidden.size()) return box;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            if (shown.pixel(x, y) != hidden.pixel(x, y)) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

void expect_one_line_as_drawn(QQuickItem* label, const QString& shown) {
    ASSERT_NE(label, nullptr);
    // A TextLabel draws through its Text; an input draws its own text.
    QQuickItem* text = label->findChild<QQuickItem*>("TextLabelText");
    if (!text) text = label;
    bring_into_view(label);
    EXPECT_EQ(text->property("text").toString().toStdString(), shown.toStdString());
    // An item without a lineCount property skips this check; the drawn height below still applies
    // to it.
    if (const QVariant lines = text->property("lineCount"); lines.isValid()) {
        EXPECT_EQ(lines.toInt(), 1);
    }
    const QRect box = drawn_box(text);
    EXPECT_FALSE(box.isEmpty()) << "nothing drawn";
    const qreal line = QFontMetricsF(text->property("font").value<QFont>()).height();
    // The font height is in logical pixels and the box in device pixels, hence the ratio: a height
    // of 17.2 at a ratio of 2 allows 35 pixels.
    EXPECT_LE(box.height(), std::ceil(line * text->window()->devicePixelRatio()))
        << "drawn " << box.height() << " px high, on more than one line";
    QAccessible::setActive(true);
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(read, nullptr);
    // An input offers its text as its value; a label offers it as its name.
    const auto read_as = read->role() == QAccessible::EditableText ? QAccessible::Value : QAccessible::Name;
    EXPECT_EQ(read->text(read_as).toStdString(), shown.toStdString()) << "as a tool reads it";
}

std::vector<QString> visible_texts(QQuickItem* root) {
    std::vector<QString> texts;
    std::vector<QQuickItem*> pending{root};
    while (!pending.empty()) {
        QQuickItem* item = pending.back();
        pending.pop_back();
        // Skips the whole subtree, as the children of an invisible item are not visible either.
        if (!item->isVisible()) continue;
        if (item->inherits("QQuickText")) {
            const QString text = item->property("text").toString();
            if (!text.trimmed().isEmpty()) texts.push_back(text);
        }
        const auto children = item->childItems();
        // The list is used as a stack, so children go on in reverse: for A and B, B is pushed
        // first and A is taken next, with everything inside it, before B.
        for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
    return texts;
}

}  // namespace galvony::ui::testing
