// The main window on a real X server (the test world's Xvfb): it maps at its size with the header
// drawn where it belongs, and what a busy frame draws reaches the screen.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardItemModel>
#include <QTest>
#include <functional>
#include <memory>

#include "library_test_support.h"
#include "ui_names.h"
#include "ui_test_support.h"

Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace galvony::ui {
namespace {

namespace names = galvony::ui::names;
using testing::scene_rect;

bool on_x11() { return QGuiApplication::platformName() == "xcb"; }

TEST(MainWindowOnX11, ShowsTheHeader) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    testing::TestWindow t;
    ASSERT_TRUE(t.window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&t.quick()));
    testing::settle();
    EXPECT_EQ(t.quick().size(), QSize(1180, 760));
    EXPECT_EQ(t.quick().minimumSize(), QSize(820, 560));
    EXPECT_EQ(t.quick().title(), "Galvony");
    EXPECT_EQ(scene_rect(t.item(names::header_logo)), QRectF(28, 21, 26, 26));
    EXPECT_EQ(scene_rect(t.item(names::settings_button)), QRectF(1180 - 22 - 34, 17, 34, 34));

    const QImage shot = t.quick().grabWindow();
    ASSERT_FALSE(shot.isNull());
    // Below the empty library's hint, where nothing is drawn.
    EXPECT_EQ(QColor(shot.pixel(600, 700)), QColor(0x0d, 0x0e, 0x12)) << "window background";
    const QRectF pill = scene_rect(t.item(names::status_pill));
    EXPECT_EQ(QColor(shot.pixel(static_cast<int>(pill.x()) + 6, 34)), QColor(0x15, 0x17, 0x1d)) << "pill background";
    const QRectF title = scene_rect(t.item(names::header_title));
    int bright = 0;
    for (int x = static_cast<int>(title.x()); x < static_cast<int>(title.x()) + 70; ++x) {
        if (qGray(shot.pixel(x, 34)) > 180) ++bright;
    }
    EXPECT_GT(bright, 5) << "the title is drawn";
    const QRectF dot = scene_rect(t.item(names::status_dot));
    EXPECT_EQ(QColor(shot.pixel(dot.center().toPoint())), QColor(0xd9, 0x3f, 0x64)) << "recording dot lit";
}

// What the X server shows in the window: not a fresh rendering of the scene, so a part that was
// drawn into the window's buffer but never put on the screen is missing here.
QImage on_screen(QQuickWindow& window) { return window.screen()->grabWindow(window.winId()).toImage(); }

// Runs the event loop until the window has drawn a frame and then drawn none for half a second.
void wait_for_quiet_window(QQuickWindow& window) {
    bool drawn = false;
    QElapsedTimer since_frame;
    since_frame.start();
    const auto frames = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
        drawn = true;
        since_frame.restart();
    });
    // Making hundreds of cards takes seconds on a busy machine.
    QElapsedTimer waited;
    waited.start();
    while ((!drawn || since_frame.elapsed() < 500) && waited.elapsed() < 60000) QTest::qWait(20);
    QObject::disconnect(frames);
}

// "Clip saved" and "Moved to Trash" come with a rescan of the library, which may land in the frame
// that first draws the notice. However much else that frame makes, the screen shows the notice with
// its check mark from that frame on, as a quiet window does.
struct BusyFrameCase {
    const char* what;
    std::function<void(testing::TestWindow&)> with_the_notice;
};

TEST(NoticeOnX11, TheCheckMarkReachesTheScreenInABusyFrame) {
    if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    // The pointer off the window: a hovered card would keep drawing frames.
    QCursor::setPos(1900, 1060);
    std::unique_ptr<QStandardItemModel> library = testing::clip_model(300);
    std::unique_ptr<QStandardItemModel> rescanned = testing::clip_model(301);
    std::unique_ptr<QObject> cards;
    const BusyFrameCase cases[] = {
        {"a quiet window", [](testing::TestWindow&) {}},
        {"the rows of a 300-clip library replaced",
         [&](testing::TestWindow& t) { t.props().set_clips(rescanned.get()); }},
        {"300 clip cards made at once",
         [&](testing::TestWindow& t) {
             QQmlComponent component(qmlEngine(t.quick().contentItem()));
             component.setData(
                 "import QtQuick\nimport Galvony.Ui\n"
                 "Item { Repeater { model: 300\n"
                 "  ClipCard { x: 28 + index % 4 * 286; y: 120 + Math.floor(index / 4) % 3 * 231\n"
                 "             width: 268; height: 213\n"
                 "             clip: ({ title: \"Clip \" + index, subtitle: \"Today\", duration: \"0:30\" }) } } }",
                 QUrl(QStringLiteral("qrc:/cards.qml")));
             cards.reset(component.create(qmlContext(t.quick().contentItem())));
             ASSERT_NE(cards, nullptr) << component.errorString().toStdString();
             // On the library page, under the notice.
             qobject_cast<QQuickItem*>(cards.get())->setParentItem(t.item(names::library_page));
         }},
    };
    QImage quiet_badge;
    for (const BusyFrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TestWindow t;
        ASSERT_TRUE(t.window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&t.quick()));
        t.props().set_clips(library.get());
        wait_for_quiet_window(t.quick());

        // The screen as the first frame with the notice leaves it, before any later frame could mend it.
        QImage first_frame;
        const auto grab = QObject::connect(&t.quick(), &QQuickWindow::frameSwapped, [&] {
            if (first_frame.isNull()) first_frame = on_screen(t.quick());
        });
        // As the program shows a notice, and in the same turn of the event loop the busy part.
        auto& props = t.props();
        props.set_notice_text(QStringLiteral("Clip saved"));
        props.set_notice_kind(0);
        props.set_notice_visible(false);
        props.set_notice_visible(true);
        c.with_the_notice(t);
        wait_for_quiet_window(t.quick());
        QObject::disconnect(grab);
        ASSERT_FALSE(first_frame.isNull());

        QQuickItem* badge = t.item(names::notice_badge);
        ASSERT_NE(badge, nullptr);
        const QRect box = scene_rect(badge).toAlignedRect();
        for (const QImage& shot : {first_frame, on_screen(t.quick())}) {
            const QImage shown = shot.copy(box);
            int white = 0;
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) {
                    if (qRed(shown.pixel(x, y)) > 230 && qGreen(shown.pixel(x, y)) > 230) ++white;
                }
            }
            EXPECT_GT(white, 10) << "the white check mark on the badge";
            if (quiet_badge.isNull()) quiet_badge = shown;
            EXPECT_TRUE(shown == quiet_badge) << "the badge as a quiet window shows it";
        }
        cards.reset();
    }
}

}  // namespace
}  // namespace galvony::ui

int main(int argc, char** argv) {
    // Without an X display the tests skip; the application still needs a platform to start.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
