// The setup window on an offscreen display: its first state, clicks on the switch and the
// button, and what the installer's outcome does to it.

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "app_info.h"
#include "galvony/testing/qt_wait.h"
#include "setup_window_ui.h"
#include "setup_world.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SetupWorld;
using testing::wait_until;

class SetupWindowTest : public ::testing::Test {
protected:
    void open(SetupEnvironment env) {
        auto created = setup_window_create(env, SetupUiHooks{.style = {}, .quit = [this] { ++quits_; }});
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        window_->quick_window().show();
        QCoreApplication::processEvents();
    }

    QQuickItem* item(const char* name) {
        // Items made in QML are reached through their visual children, not their QObject ones.
        std::vector<QQuickItem*> pending{window_->quick_window().contentItem()};
        while (!pending.empty()) {
            QQuickItem* next = pending.back();
            pending.pop_back();
            if (next->objectName() == QString::fromUtf8(name)) return next;
            for (QQuickItem* child : next->childItems()) pending.push_back(child);
        }
        ADD_FAILURE() << "no item " << name;
        return window_->quick_window().contentItem();
    }

    void click(const char* name) {
        QQuickItem* area = item(name);
        const QPointF centre = area->mapToScene(QPointF(area->width() / 2, area->height() / 2));
        QTest::mouseClick(&window_->quick_window(), Qt::LeftButton, {}, centre.toPoint());
        QCoreApplication::processEvents();
    }

    QString text_of(const char* name) { return item(name)->property("text").toString(); }

    SetupWorld world_;
    std::unique_ptr<ui::SetupWindow> window_;
    int quits_ = 0;
};

TEST_F(SetupWindowTest, StartsReadyWithTheSwitchOn) {
    open(world_.env());
    const ui::SetupWindowState& props = window_->props();
    EXPECT_TRUE(props.start_with_windows());
    EXPECT_FALSE(props.installing());
    EXPECT_EQ(props.status(), "");
    EXPECT_EQ(props.version(), QString::fromUtf8(app_version()));
    EXPECT_EQ(props.logo().size(), QSize(128, 128));
    EXPECT_EQ(window_->quick_window().title(), "Galvony Setup");
    EXPECT_EQ(window_->quick_window().width(), 420);
    EXPECT_EQ(text_of("SetupInstallLabel"), "Install");
    EXPECT_EQ(text_of("SetupVersion"), "Version " + QString::fromUtf8(app_version()));
    EXPECT_FALSE(item("SetupMessage")->isVisible());
    EXPECT_EQ(item("SetupSwitchKnob")->x(), 21);

    // Height: margins, the header, the switch row and the button row with 22 px between them.
    const double header = item("SetupHeader")->height();
    const double row = item("SetupSwitchRow")->height();
    const int expected = qRound(32 + header + 22 + row + 22 + 36 + 32);
    EXPECT_TRUE(wait_until([&] { return window_->quick_window().height() == expected; }))
        << window_->quick_window().height() << " instead of " << expected;
}

TEST_F(SetupWindowTest, TheKnobCastsABlurredShadowLikeTheOtherSwitches) {
    open(world_.env());
    QQuickItem* track = item("SetupSwitchTrack");
    QQuickItem* knob = item("SetupSwitchKnob");
    ASSERT_EQ(knob->x(), 21);
    const QImage shot = window_->quick_window().grabWindow();
    const auto at = [&](qreal x, qreal y) {
        const QPointF p = track->mapToScene(QPointF(x, y));
        return QColor(shot.pixel(static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y()))));
    };
    // The second row under the knob: a 3 px blur still darkens the track there, where a solid
    // disc one pixel larger than the knob would end. Six pixels left of the knob the same row
    // shows the track's own colour.
    const qreal row = knob->y() + 18 + 1;
    const QColor plain = at(knob->x() - 6, row);
    const QColor shaded = at(knob->x() + 9, row);
    EXPECT_LT(shaded.red(), plain.red() - 6) << shaded.name().toStdString() << " on " << plain.name().toStdString();
}

TEST_F(SetupWindowTest, TheSwitchFlipsAndInstallHandsItsValueOver) {
    open(world_.env());
    click("SetupSwitchArea");
    EXPECT_FALSE(window_->props().start_with_windows());
    click("SetupSwitchArea");
    EXPECT_TRUE(window_->props().start_with_windows());
    click("SetupSwitchArea");
    EXPECT_FALSE(window_->props().start_with_windows());

    click("SetupInstallArea");
    EXPECT_TRUE(window_->props().installing());
    EXPECT_EQ(text_of("SetupInstallLabel"), "Installing…");
    click("SetupSwitchArea");  // nothing while installing
    EXPECT_FALSE(window_->props().start_with_windows());

    ASSERT_TRUE(wait_until([&] { return quits_ == 1; }));
    EXPECT_FALSE(window_->quick_window().isVisible());
    EXPECT_TRUE(window_->props().installing());
    EXPECT_TRUE(fs::exists(world_.program()));
    EXPECT_FALSE(autostart_exists(world_.env()));
    EXPECT_TRUE(SetupWorld::wait_for_start(world_.folder(), "setup"));
}

TEST_F(SetupWindowTest, AFailedInstallationShowsWhyAndCanBeRetried) {
    auto env = world_.env();
    bool running = true;
    env.quit_running = [&running](std::chrono::milliseconds) { return !running; };
    open(env);
    // The layout settles on the first polish after showing.
    int ready_height = 0;
    wait_until([&] {
        const int before = window_->quick_window().height();
        QCoreApplication::processEvents();
        ready_height = window_->quick_window().height();
        return before == ready_height && ready_height > 0;
    });

    window_->props().install();
    ASSERT_TRUE(wait_until([&] { return !window_->props().installing(); }));
    EXPECT_EQ(window_->props().status(), "Galvony is still running. Quit it from the tray and try again.");
    EXPECT_TRUE(item("SetupMessage")->isVisible());
    EXPECT_EQ(text_of("SetupInstallLabel"), "Install");
    const int expected = qRound(ready_height + item("SetupMessage")->height() + 22);
    EXPECT_TRUE(wait_until([&] { return window_->quick_window().height() == expected; }))
        << window_->quick_window().height() << " instead of " << expected;

    running = false;
    window_->props().install();
    EXPECT_EQ(window_->props().status(), "");  // the message goes at once
    ASSERT_TRUE(wait_until([&] { return quits_ == 1; }));
    EXPECT_TRUE(autostart_exists(world_.env()));
    EXPECT_TRUE(SetupWorld::wait_for_start(world_.folder(), "setup"));
}

}  // namespace
}  // namespace galvony
