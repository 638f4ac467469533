// The setup window on an offscreen display: its first state, clicks on the switch and the
// button, and what the installer's outcome does to it.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app_info.h"
#include "galvony/testing/qt_wait.h"
#include "galvony/testing/red_ink.h"
#include "setup_window_ui.h"
#include "setup_world.h"
#include "ui_test_support.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SetupWorld;
using testing::wait_until;

class SetupWindowTest : public ::testing::Test {
protected:
    void open(SetupEnvironment env) {
        auto created =
            setup_window_create(env, SetupUiHooks{.style = {}, .quit = [this] { ++quits_; }, .end_requests = {}});
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        window_->quick_window().show();
        // On the screen: the switch and Install take clicks once a frame shows them.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_->quick_window()));
        ui::testing::settle();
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

    // The window's height once the layout has settled on the first polish after showing.
    int settled_height() {
        int height = 0;
        wait_until([&] {
            const int before = window_->quick_window().height();
            QCoreApplication::processEvents();
            height = window_->quick_window().height();
            return before == height && height > 0;
        });
        return height;
    }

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
    const int ready_height = settled_height();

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

// The user clicks on the dimmed switch or Install while the installation runs. The click, already
// on its way as the installation fails and handled before a frame shows them usable again, changes
// nothing: the setting stays as the user left it, and the failure stays on show. Once a frame shows
// them usable, a click acts.
TEST_F(SetupWindowTest, AClickQueuedOnADimmedControlAsTheInstallationFailsChangesNothing) {
    const QString why = "Galvony is still running. Quit it from the tray and try again.";
    for (const char* area : {"SetupSwitchArea", "SetupInstallArea"}) {
        SCOPED_TRACE(area);
        // The installer's check for a running copy answers once the test lets it: there is one.
        auto answer = std::make_shared<std::atomic<bool>>(false);
        auto checks = std::make_shared<std::atomic<int>>(0);
        auto env = world_.env();
        env.quit_running = [answer, checks](std::chrono::milliseconds) {
            ++*checks;
            const auto deadline = std::chrono::steady_clock::now() + 1min;
            while (!*answer && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            return false;
        };
        open(env);
        const QPoint aimed = ui::testing::centre_of(item(area));
        click("SetupInstallArea");
        ASSERT_TRUE(window_->props().installing());
        ui::testing::settle();

        // The failure reaches the window with nothing else: no frame is drawn before the click.
        *answer = true;
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        while (window_->props().installing() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        }
        ASSERT_FALSE(window_->props().installing());
        // What the click did, looked at before anything else runs.
        QTest::mouseClick(&window_->quick_window(), Qt::LeftButton, {}, aimed);
        EXPECT_TRUE(window_->props().start_with_windows()) << "the setting as the user left it";
        EXPECT_FALSE(window_->props().installing()) << "no new installation";
        ui::testing::settle();
        EXPECT_EQ(window_->props().status(), why) << "the failure on show";

        // Where it now lies: Install has moved down below the message.
        ASSERT_TRUE(ui::testing::wait_until_takes_clicks(item(area)));
        QTest::mouseClick(&window_->quick_window(), Qt::LeftButton, {}, ui::testing::centre_of(item(area)));
        if (area == std::string("SetupSwitchArea")) {
            EXPECT_FALSE(window_->props().start_with_windows());
        } else {
            EXPECT_TRUE(wait_until([&] { return *checks == 2; })) << "a second installation";
            ASSERT_TRUE(wait_until([&] { return !window_->props().installing(); }));
        }
    }
}

// An end asked for from outside (a logout's quit signal) ends setup mode at once while nothing is
// being installed; asked for while the installer runs, it comes once the installer has reported,
// whatever the report says. A failure then goes to standard error, the window being gone.
TEST_F(SetupWindowTest, AnEndAskedForComesOnceTheInstallerHasReported) {
    struct Case {
        const char* what;
        bool install;  // the end is asked for while the installer asks the running copy to quit
        bool copy_quits;
        std::string said;
    };
    const Case cases[] = {
        {"nothing being installed", false, true, ""},
        {"an installation that goes on to succeed", true, true, ""},
        {"an installation that goes on to fail", true, false,
         "galvony: Galvony is still running. Quit it from the tray and try again.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetupWorld world;
        std::function<void()> end;
        auto env = world.env();
        // On the installer's thread: the end is asked for on the UI thread, and only then does the
        // installer go on.
        env.quit_running = [&end, copy_quits = c.copy_quits](std::chrono::milliseconds) {
            std::promise<void> asked;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&] {
                    end();
                    asked.set_value();
                },
                Qt::QueuedConnection);
            asked.get_future().wait();
            return copy_quits;
        };
        const auto shown = [&end, install = c.install](QWindow& window) {
            QTimer::singleShot(0, [&window, &end, install] {
                if (!install) return end();
                auto& quick = static_cast<QQuickWindow&>(window);
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&quick));
                const auto areas = ui::testing::find_items(quick.contentItem(), "SetupInstallArea");
                ASSERT_FALSE(areas.empty());
                ASSERT_TRUE(ui::testing::wait_until_takes_clicks(areas.front()));
                QTest::mouseClick(&quick, Qt::LeftButton, {}, ui::testing::centre_of(areas.front()));
            });
        };
        ::testing::internal::CaptureStderr();
        // Not the application's quit: this test's application first asks the windows to close, which the
        // setup window refuses while it shows an installation.
        const auto ran = setup_run(env, SetupUiHooks{.style = shown,
                                                     .quit = [] { QCoreApplication::exit(0); },
                                                     .end_requests =
                                                         [&end](std::function<void()> asked) {
                                                             end = std::move(asked);
                                                             return std::shared_ptr<void>();
                                                         }});
        // The program's own lines, without what the offscreen platform says of size hints.
        std::istringstream captured(::testing::internal::GetCapturedStderr());
        std::string said;
        for (std::string line; std::getline(captured, line);) {
            if (line.starts_with("galvony: ")) said += line + "\n";
        }
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(said, c.said);
        const bool installed = c.install && c.copy_quits;
        EXPECT_EQ(fs::exists(world.program()), installed);
        EXPECT_EQ(autostart_exists(world.env()), installed);
        if (installed) {
            EXPECT_EQ(testing::read_file(world.program()), testing::read_file(world.setup_copy()));
            EXPECT_TRUE(SetupWorld::wait_for_start(world.folder(), "setup"));
        }
    }
}

TEST_F(SetupWindowTest, AToolReadsEveryTextOnShowAndTheLogoAsAPicture) {
    auto env = world_.env();
    env.quit_running = [](std::chrono::milliseconds) { return false; };
    open(env);
    const QString version = "Version " + QString::fromUtf8(app_version());
    const QString why = "Galvony is still running. Quit it from the tray and try again.";
    struct Case {
        const char* state;
        std::vector<QString> texts;
    };
    const Case cases[] = {
        {"ready", {"Galvony", version, "Start at login", "Install"}},
        {"failed", {"Galvony", version, "Start at login", why, "Install"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        if (c.state == std::string("failed")) {
            window_->props().install();
            ASSERT_TRUE(wait_until([&] { return !window_->props().installing(); }));
        }
        const auto tree = ui::testing::accessible_tree(&window_->quick_window());
        ui::testing::expect_only_texts_pictures_and_inputs(tree);
        std::vector<QString> named;
        for (const auto& node : tree) {
            if (node.role == QAccessible::StaticText && !node.state.invisible) named.push_back(node.name);
        }
        EXPECT_EQ(named, c.texts);
        EXPECT_EQ(ui::testing::visible_texts(window_->quick_window().contentItem()), c.texts);
        const bool logo = std::any_of(tree.begin(), tree.end(), [&](const ui::testing::AccessibleNode& node) {
            return node.object == item("SetupLogo") && node.role == QAccessible::Graphic;
        });
        EXPECT_TRUE(logo);
    }
}

TEST_F(SetupWindowTest, ALongErrorWrapsInsideTheWindow) {
    // A linked install folder is refused with a message naming the folder: far wider than one line.
    const fs::path elsewhere = world_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(world_.folder().parent_path());
    fs::create_directory_symlink(elsewhere, world_.folder());
    open(world_.env());
    const int ready_height = settled_height();

    window_->props().install();
    ASSERT_TRUE(wait_until([&] { return !window_->props().installing(); }));
    ASSERT_TRUE(window_->props().status().contains("is a symbolic link")) << window_->props().status().toStdString();
    QQuickItem* message = item("SetupMessage");
    const int line =
        QFontMetrics(message->findChild<QQuickItem*>("TextLabelText")->property("font").value<QFont>()).height();
    ASSERT_TRUE(wait_until([&] { return window_->quick_window().height() > ready_height + 2 * line; }));
    const QRectF box = message->mapRectToScene(QRectF(0, 0, message->width(), message->height()));
    EXPECT_EQ(box.x(), 32);
    EXPECT_EQ(box.width(), 356);
    EXPECT_GE(box.height(), 2 * line);
    EXPECT_EQ(window_->quick_window().width(), 420);
    EXPECT_EQ(window_->quick_window().height(), qRound(ready_height + box.height() + 22));

    // The red text lies inside the message's 356 px, on more than one line.
    const QRect ink = testing::red_ink_box(window_->quick_window().grabWindow(), box.toRect());
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_GE(ink.left(), 32);
    EXPECT_LT(ink.right(), 32 + 356);
    EXPECT_GT(ink.width(), 356 / 2) << "the lines fill the width";
    EXPECT_GT(ink.height(), line) << "more than one line";
}

}  // namespace
}  // namespace galvony
