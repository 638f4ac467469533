// The main window on a real X server (the test world's Xvfb): it maps at its size with the header
// drawn where it belongs.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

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
