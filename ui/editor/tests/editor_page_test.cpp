// The clip editor page and the export dialog in the main window: where the regions lie, what the
// keys and buttons raise, how the selection is kept at least a quarter second long, and the
// dialog's states.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QStandardItemModel>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "editor_test_support.h"
#include "editor_window.h"
#include "galvony/testing/red_ink.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::centre_of;
using testing::Editor;
using testing::find_items;
using testing::scene_rect;
using testing::settle;
using testing::TestWindow;

using namespace testing::tracks;

TEST(EditorPage, RegionsFollowThePageSizeAndTheTrackCount) {
    for (int tracks : {0, 1, 3}) {
        Editor e(tracks);
        QQuickItem* page = e.item("EditorPage");
        ASSERT_NE(page, nullptr);
        const double w = page->width();
        const double h = page->height();
        const double page_y = scene_rect(page).y();
        const double timeline = 94 + 66 * tracks;
        const double preview = std::max(160.0, h - timeline - 156);
        SCOPED_TRACE(tracks);
        EXPECT_EQ(e.rect("EditorTopBar"), QRectF(28, page_y, w - 56, 40));
        EXPECT_EQ(e.rect("EditorPreview"), QRectF(28, page_y + 56, w - 56, preview));
        EXPECT_EQ(e.rect("EditorTransport"), QRectF(28, page_y + 72 + preview, w - 56, 44));
        EXPECT_EQ(e.rect("EditorTimeline"), QRectF(28, page_y + 132 + preview, w - 56, timeline));
        EXPECT_EQ(page->property("minimum_height").toDouble(), timeline + 316);
        const QRectF lanes = e.rect("TimelineLanes");
        EXPECT_EQ(lanes.x() - 28, 210);
        EXPECT_EQ(lanes.width(), w - 56 - 28 - 196);
        EXPECT_EQ(lanes.height(), 70 + 66 * tracks);
        EXPECT_EQ(find_items(page, "AudioTrackRow").size(), static_cast<size_t>(tracks));
        EXPECT_EQ(find_items(page, "WaveformLane").size(), static_cast<size_t>(tracks));
        EXPECT_EQ(e.rect("TimelineSelection").height(), 48 + 66 * tracks);
        EXPECT_EQ(e.rect("TimelinePlayhead").height(), 66 + 66 * tracks);
    }
}

TEST(EditorPage, SelectionAndHandlesSitAtTheirTimes) {
    Editor e(1, 1280);
    e.props().set_editor_in(2.0f);
    e.props().set_editor_out(10.0f);
    e.props().set_editor_position(5.0f);
    settle();
    // 1280 wide: lanes 1000 wide, 50 pixels a second for 20 seconds.
    const double lanes_x = e.rect("TimelineLanes").x();
    EXPECT_EQ(e.rect("TimelineInHandle").x() - lanes_x, 94);
    EXPECT_EQ(e.rect("TimelineShadeBefore").width(), 100);
    EXPECT_EQ(e.rect("TimelineOutHandle").x() - lanes_x, 494);
    EXPECT_EQ(e.rect("TimelineShadeAfter").width(), 500);
    EXPECT_EQ(e.rect("TimelinePlayhead").x() - lanes_x, 249);
    // Labels every 2 s for a 20-second clip: 0 … 20.
    EXPECT_EQ(find_items(e.item("EditorPage"), "TimelineLabelRow").size(), 11u);
}

TEST(EditorPage, TheTransportRowsMinimumHasASpacingBetweenEachTwoCells) {
    Editor e(1);
    QQuickItem* page = e.item("EditorPage");
    QQuickItem* transport = e.item("EditorTransport");
    ASSERT_NE(transport, nullptr);
    const auto page_minimum = [&] {
        return QQmlProperty(page, QStringLiteral("Layout.minimumWidth"), qmlContext(page)).read().toDouble();
    };
    for (bool voice : {false, true}) {
        SCOPED_TRACE(voice);
        e.w.window->overlay().set_has_voice(voice);
        settle();
        const double times = e.item("EditorTimes")->width();
        const double edit = e.item("EditorEditGroup")->width();
        ASSERT_GT(times, 0);
        ASSERT_GT(edit, 0);
        // Cells: play 44, the times, the gap (empty at the minimum), who's talking while it exists,
        // the edit group; 14 between each two.
        double expected = 44 + 14 + times + 14 + 0 + 14 + edit;
        if (voice) {
            const double talking = e.item("WhosTalkingSlot")->width();
            ASSERT_GT(talking, 0);
            expected += talking + 14;
        }
        EXPECT_EQ(transport->property("minimum_width").toDouble(), expected);
        const double top_bar = e.item("EditorTopBar")->property("minimum_width").toDouble();
        EXPECT_EQ(page_minimum(), 56 + std::max({top_bar, expected, 196.0 + 28}));
    }
}

TEST(EditorPage, TimesShownBeforeTheHandlerCameAreMadeAgainWithIt) {
    Editor e(1);
    e.props().set_editor_position(3.0f);
    settle();
    EXPECT_EQ(e.item("EditorCurrentTime")->property("text").toString(), QStringLiteral("3.00"));
    e.props().callbacks.format_time.install([](float seconds, bool) { return QStringLiteral("%1 s").arg(seconds); });
    settle();
    EXPECT_EQ(e.item("EditorCurrentTime")->property("text").toString(), QStringLiteral("3 s"));
    EXPECT_EQ(e.item("EditorLength")->property("text").toString(), QStringLiteral("/ 20 s"));
}

TEST(EditorPage, LabelStepFollowsTheDuration) {
    const std::pair<float, size_t> cases[] = {{10, 11}, {12, 13},  {12.5f, 7}, {32, 17},
                                              {80, 17}, {160, 17}, {200, 7},   {300, 11}};
    // Recorded clips are at most five minutes: even the narrowest window keeps their step.
    for (const int width : {820, 1280}) {
        Editor e(0, width);
        ASSERT_EQ(e.rect("TimelineLanes").width(), width - 280);
        e.props().callbacks.format_time.install([](float seconds, bool) {
            const long whole = std::lround(seconds);
            return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
        });
        for (auto [duration, count] : cases) {
            e.props().set_editor_duration(duration);
            settle();
            EXPECT_EQ(find_items(e.item("EditorPage"), "TimelineLabelRow").size(), count)
                << duration << " s at " << width;
        }
    }
}

// A clip of hours on a window of any width: its labels stand apart, each readable, from 0 to its end.
TEST(EditorTimeline, AClipOfHoursGetsLabelsThatStandApart) {
    for (const int width : {820, 1280, 2560}) {
        Editor e(0, width);
        for (const float duration : {3600.0f, 10800.0f, 36000.0f, 360000.0f}) {
            SCOPED_TRACE(::testing::Message() << duration << " s at " << width);
            e.props().set_editor_duration(duration);
            settle();
            std::vector<QQuickItem*> labels = find_items(e.item("EditorPage"), "TimelineLabelText");
            ASSERT_GE(labels.size(), 2u);
            std::sort(labels.begin(), labels.end(),
                      [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).x() < scene_rect(b).x(); });
            EXPECT_EQ(labels.front()->property("text").toString(), QStringLiteral("0"));
            const double step = labels[1]->property("text").toDouble();
            const QRectF lanes = e.rect("TimelineLanes");
            for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
                EXPECT_EQ(labels[i]->property("text").toDouble(), step * static_cast<double>(i));
                EXPECT_LT(scene_rect(labels[i]).right(), scene_rect(labels[i + 1]).left()) << i;
            }
            EXPECT_LE(scene_rect(labels.back()).left(), lanes.right() + 4 + 1e-6);
            EXPECT_GT(step * static_cast<double>(labels.size()), duration);
        }
    }
}

struct KeyCase {
    float position, in, out;
    Qt::Key key;
    float want_in, want_out;
};

TEST(EditorKeys, InAndOutKeepAQuarterSecond) {
    const KeyCase cases[] = {
        {12.0f, 0.0f, 30.0f, Qt::Key_I, 12.0f, 30.0f}, {29.9f, 0.0f, 30.0f, Qt::Key_I, 29.75f, 30.0f},
        {5.0f, 0.0f, 0.1f, Qt::Key_I, 0.0f, 0.1f},     {5.1f, 5.0f, 30.0f, Qt::Key_O, 5.0f, 5.25f},
        {15.0f, 0.0f, 10.0f, Qt::Key_O, 0.0f, 15.0f},  {15.0f, 14.9f, 15.0f, Qt::Key_O, 14.9f, 15.15f},
    };
    Editor e(0);
    e.props().set_editor_duration(15.0f);
    for (const KeyCase& c : cases) {
        e.props().set_editor_position(c.position);
        e.props().set_editor_in(c.in);
        e.props().set_editor_out(c.out);
        e.key(c.key);
        EXPECT_NEAR(e.props().editor_in(), c.want_in, 1e-5) << c.position;
        EXPECT_NEAR(e.props().editor_out(), c.want_out, 1e-5) << c.position;
    }
    // Shift gives the same keys.
    e.props().set_editor_position(3.0f);
    e.props().set_editor_out(10.0f);
    e.key(Qt::Key_I, Qt::ShiftModifier);
    EXPECT_FLOAT_EQ(e.props().editor_in(), 3.0f);
}

TEST(EditorKeys, SpaceArrowsAndEscapeRaiseTheirCallbacks) {
    Editor e(0);
    e.key(Qt::Key_Space);
    e.key(Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_EQ(e.toggles, 2);

    e.props().set_editor_position(1.0f);
    e.key(Qt::Key_Left);
    EXPECT_EQ(e.seeks, std::vector<float>{0.5f});
    e.key(Qt::Key_Left);
    e.key(Qt::Key_Left);
    EXPECT_EQ(e.seeks, (std::vector<float>{0.5f, 0.0f, 0.0f}));
    e.props().set_editor_position(19.8f);
    e.key(Qt::Key_Right);
    EXPECT_FLOAT_EQ(e.seeks.back(), 20.0f);
    EXPECT_FLOAT_EQ(e.props().editor_position(), 20.0f);

    e.key(Qt::Key_J);
    e.key(Qt::Key_Return);
    EXPECT_EQ(e.closes, 0);
    e.key(Qt::Key_Escape);
    EXPECT_EQ(e.closes, 1);
}

TEST(EditorKeys, ButtonsGiveTheFocusBackToTheKeys) {
    Editor e(0);
    e.props().set_editor_position(4.0f);
    e.click("EditorSetInButton");
    EXPECT_FLOAT_EQ(e.props().editor_in(), 4.0f);
    e.props().set_editor_position(9.0f);
    e.click("EditorSetOutButton");
    EXPECT_FLOAT_EQ(e.props().editor_out(), 9.0f);
    e.key(Qt::Key_Space);
    EXPECT_EQ(e.toggles, 1);
    // A new hotkey picked elsewhere hands the keys back too.
    e.item("EditorPlayTouch")->setFocus(false);
    e.props().set_refocus_counter(e.props().refocus_counter() + 1);
    settle();
    e.key(Qt::Key_Space);
    EXPECT_EQ(e.toggles, 2);
}

TEST(EditorPage, TopBarButtonsFollowTheReadyState) {
    Editor e(0);
    e.props().set_editor_loading(true);
    settle();
    e.click("EditorExportButton");
    e.click("EditorUploadButton");
    e.click("EditorPlayTouch");
    EXPECT_EQ(e.export_opens + e.uploads + e.toggles, 0);
    EXPECT_EQ(e.item("PreviewStatusText")->property("text").toString(), QStringLiteral("Loading\u2026"));

    e.props().set_editor_loading(false);
    e.props().set_editor_title(QStringLiteral("Could not open clip.\nbroken"));
    settle();
    e.click("EditorExportButton");
    e.click("EditorPlayTouch");
    EXPECT_EQ(e.export_opens, 0);
    EXPECT_EQ(e.toggles, 1);
    EXPECT_EQ(e.item("PreviewStatusText")->property("colour").value<QColor>(), QColor(0xe5, 0x48, 0x4d));

    e.props().set_editor_title(QString());
    settle();
    EXPECT_EQ(e.item("PreviewStatusText"), nullptr);
    ASSERT_TRUE(testing::wait_until_takes_clicks(e.item("EditorExportButton")));
    e.click("EditorExportButton");
    e.click("EditorUploadButton");
    e.click("EditorBackButton");
    EXPECT_EQ(e.export_opens, 1);
    EXPECT_EQ(e.uploads, 1);
    EXPECT_EQ(e.closes, 1);
}

// A click on the preview, the play button or the timeline while the clip loads, already on its way as
// the loading ends and handled before a frame shows the clip, neither plays nor seeks: the user
// clicked on "Loading…". A click once the clip is on the screen does.
TEST(EditorPage, AClickInTheTurnTheLoadingEndsLandsOnWhatWasShown) {
    struct Case {
        const char* where;
        int toggles;
        std::size_t seeks;
    };
    for (const Case& c :
         {Case{"EditorPreviewTouch", 1, 0}, Case{"EditorPlayTouch", 1, 0}, Case{"TimelineScrubArea", 0, 1}}) {
        SCOPED_TRACE(c.where);
        Editor e(1);
        e.props().set_editor_loading(true);
        settle();
        const QPoint aimed = e.w.centre(c.where);
        e.props().set_editor_loading(false);
        QTest::mouseClick(e.win(), Qt::LeftButton, {}, aimed);
        settle();
        EXPECT_EQ(e.toggles, 0);
        EXPECT_TRUE(e.seeks.empty());

        e.click(c.where);
        EXPECT_EQ(e.toggles, c.toggles);
        EXPECT_EQ(e.seeks.size(), c.seeks);
    }
}

TEST(EditorTransport, ThePlayButtonShowsPauseWhilePlaying) {
    Editor e(0);
    const QRectF button = e.rect("EditorPlayButton");
    // On the button's middle row: the gap between the pause bars, and the left bar, which lies left
    // of the play triangle.
    const QPoint gap = (button.topLeft() + QPointF(22, 22)).toPoint();
    const QPoint bar = (button.topLeft() + QPointF(18, 22)).toPoint();
    const auto white = [](QRgb p) { return qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230; };
    const auto accent = [](QRgb p) { return qRed(p) > 180 && qGreen(p) < 120; };
    for (const bool playing : {false, true, false, true}) {
        SCOPED_TRACE(playing);
        e.props().set_editor_playing(playing);
        settle();
        const QImage shot = e.win()->grabWindow();
        if (playing) {
            EXPECT_TRUE(accent(shot.pixel(gap))) << "between the pause bars";
            EXPECT_TRUE(white(shot.pixel(bar))) << "the left pause bar";
        } else {
            EXPECT_TRUE(white(shot.pixel(gap))) << "inside the play triangle";
            EXPECT_TRUE(accent(shot.pixel(bar))) << "left of the play triangle";
        }
    }
}

TEST(EditorPage, ALongFailureTextWrapsInsideThePreview) {
    Editor e(0, 900, 640);
    e.props().set_editor_loading(false);
    QString cause;
    for (int i = 0; i < 6; ++i) cause += QStringLiteral("the file ends inside a sample table of the video track, ");
    e.props().set_editor_title(QStringLiteral("Could not open clip.\n") + cause + QStringLiteral("nothing to play"));
    settle();
    QQuickItem* text = e.item("PreviewStatusText");
    ASSERT_NE(text, nullptr);
    const QRectF preview = e.rect("EditorPreview");
    const QRectF box = scene_rect(text);
    EXPECT_GE(box.left(), preview.left());
    EXPECT_LE(box.right(), preview.right());
    EXPECT_NEAR(box.center().x(), preview.center().x(), 1);
    EXPECT_NEAR(box.center().y(), preview.center().y(), 1);

    // Red ink only inside the preview, on at least three lines (the first line, then the wrapped cause).
    const QRect ink = galvony::testing::red_ink_box(e.win()->grabWindow(), preview.toRect().adjusted(0, 2, 0, -2));
    ASSERT_FALSE(ink.isEmpty()) << "no failure text drawn";
    EXPECT_GT(ink.left(), int(preview.left()));
    EXPECT_LT(ink.right(), int(preview.right()));
    const QFontMetrics metrics(text->findChild<QQuickItem*>("TextLabelText")->property("font").value<QFont>());
    EXPECT_GT(ink.height(), 2 * metrics.height());
}

// The contrast of two colours as a reader sees it: the ratio of their relative luminances, each plus 0.05 (1 for
// one colour, 21 for black on white; 4.5 is what small text wants).
double contrast(QColor a, QColor b) {
    const auto luminance = [](QColor c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a) + 0.05;
    const double lb = luminance(b) + 0.05;
    return std::max(la, lb) / std::min(la, lb);
}

// A failure shown while the clip's pictures play stays readable whatever the picture: over red, magenta and white
// frames the text's ink keeps the contrast small text wants against what lies behind it, judged by the pixels
// drawn. The lanes stop promising a waveform: none will come.
TEST(EditorPage, AFailureStaysReadableOverAnyPicture) {
    Editor e(2, 1280, 800);
    EXPECT_EQ(find_items(e.item("EditorPage"), "WaveformLoadingLabel").size(), 2u);
    e.props().set_editor_loading(false);
    e.props().set_editor_title(
        QStringLiteral("cannot decode audio: not enough memory for the sound of /home/player/Videos/Galvony/clip.mp4"));
    const QColor pictures[] = {QColor(255, 0, 0), QColor(255, 0, 255), QColor(255, 255, 255)};
    for (const QColor& picture : pictures) {
        SCOPED_TRACE(picture.name().toStdString());
        QImage frame(1600, 900, QImage::Format_RGB32);
        frame.fill(picture);
        e.props().set_editor_frame(frame);
        settle();
        QQuickItem* text = e.item("PreviewStatusText");
        ASSERT_NE(text, nullptr);
        const QRect box = scene_rect(text).toRect();
        const QImage shot = e.win()->grabWindow();
        ASSERT_TRUE(shot.rect().contains(box));
        // Behind the text: the colour most of its box shows. The ink: the pixel that stands out from it most.
        std::map<QRgb, int> counts;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) ++counts[shot.pixel(x, y)];
        }
        const QColor behind(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                            })->first);
        double ink = 1;
        for (const auto& [pixel, count] : counts) ink = std::max(ink, contrast(QColor(pixel), behind));
        EXPECT_GE(ink, 4.5) << "text on " << behind.name().toStdString();
    }
    EXPECT_TRUE(find_items(e.item("EditorPage"), "WaveformLoadingLabel").empty());
}

TEST(EditorTimeline, ScrubAndHandlesClampAndSeek) {
    Editor e(1, 1280);
    const QRectF lanes = e.rect("TimelineLanes");
    QTest::mousePress(e.win(), Qt::LeftButton, {}, QPoint(int(lanes.x() + 500), int(lanes.y() + 40)));
    QTest::mouseMove(e.win(), QPoint(int(lanes.right() + 20), int(lanes.y() + 40)));
    QTest::mouseRelease(e.win(), Qt::LeftButton, {}, QPoint(int(lanes.right() + 20), int(lanes.y() + 40)));
    settle();
    ASSERT_GE(e.seeks.size(), 2u);
    EXPECT_FLOAT_EQ(e.seeks[0], 10.0f);
    EXPECT_FLOAT_EQ(e.seeks.back(), 20.0f);

    // The in handle dragged past the out-point stops a quarter second before it.
    e.props().set_editor_out(10.0f);
    settle();
    const QPoint in = centre_of(e.item("TimelineInHandle"));
    QTest::mousePress(e.win(), Qt::LeftButton, {}, in);
    for (int dx = 50; dx <= 800; dx += 50) QTest::mouseMove(e.win(), in + QPoint(dx, 0));
    QTest::mouseRelease(e.win(), Qt::LeftButton, {}, in + QPoint(800, 0));
    settle();
    EXPECT_FLOAT_EQ(e.props().editor_in(), 9.75f);
    EXPECT_FLOAT_EQ(e.props().editor_position(), 9.75f);

    // The out handle dragged below the in-point stops a quarter second after it.
    const QPoint out = centre_of(e.item("TimelineOutHandle"));
    QTest::mousePress(e.win(), Qt::LeftButton, {}, out);
    for (int dx = -50; dx >= -800; dx -= 50) QTest::mouseMove(e.win(), out + QPoint(dx, 0));
    QTest::mouseRelease(e.win(), Qt::LeftButton, {}, out + QPoint(-800, 0));
    settle();
    EXPECT_FLOAT_EQ(e.props().editor_out(), 10.0f);
    EXPECT_FLOAT_EQ(e.seeks.back(), 10.0f);
}

// Drags a handle from its middle by `dx` pixels in steps of `step`, as a hand would.
void drag_handle(Editor& e, const char* handle, int dx, int step) {
    const QPoint from = centre_of(e.item(handle));
    QTest::mousePress(e.win(), Qt::LeftButton, {}, from);
    for (int moved = step; std::abs(moved) <= std::abs(dx); moved += step) {
        QTest::mouseMove(e.win(), from + QPoint(moved, 0));
    }
    QTest::mouseRelease(e.win(), Qt::LeftButton, {}, from + QPoint(dx, 0));
    settle();
}

// On a long clip a quarter second is less than a pixel, so a selection at its shortest has both
// handles on one spot, the out handle drawn over the in handle. A drag from there moves the handle
// that can go the drag's way, and both can always be dragged back out.
TEST(EditorTimeline, HandlesOnOneSpotGoTheWayTheDragGoes) {
    Editor e(1, 1180, 760);
    const QRectF lanes = e.rect("TimelineLanes");
    const int across = int(lanes.width()) + 40;
    for (const double hours : {300.0 / 3600, 31.0 / 60, 3.0, 49.0}) {
        const float duration = float(hours * 3600);
        SCOPED_TRACE(duration);
        e.props().set_editor_duration(duration);
        e.props().set_editor_in(0.0f);
        e.props().set_editor_out(duration);
        settle();

        // The in handle taken past the out-point stops under it; dragged back, it comes back out.
        drag_handle(e, "TimelineInHandle", across, 30);
        ASSERT_FLOAT_EQ(e.props().editor_in(), float(double(duration) - 0.25));
        ASSERT_GT(e.rect("TimelineOutHandle").intersected(e.rect("TimelineInHandle")).width(), 11);
        drag_handle(e, "TimelineInHandle", -across, -30);
        EXPECT_FLOAT_EQ(e.props().editor_in(), 0.0f);
        EXPECT_FLOAT_EQ(e.props().editor_out(), duration);
        EXPECT_FLOAT_EQ(e.props().editor_position(), 0.0f);

        // The same at the start for the out handle, which lies on top there too.
        drag_handle(e, "TimelineOutHandle", -across, -30);
        ASSERT_FLOAT_EQ(e.props().editor_out(), 0.25f);
        drag_handle(e, "TimelineOutHandle", across, 30);
        EXPECT_FLOAT_EQ(e.props().editor_in(), 0.0f);
        EXPECT_FLOAT_EQ(e.props().editor_out(), duration);
        EXPECT_FLOAT_EQ(e.props().editor_position(), duration);

        // A drag that first goes the way neither can go is still free to take the other way.
        e.props().set_editor_in(float(double(duration) - 0.25));
        settle();
        const QPoint both = centre_of(e.item("TimelineInHandle"));
        QTest::mousePress(e.win(), Qt::LeftButton, {}, both);
        QTest::mouseMove(e.win(), both + QPoint(10, 0));
        for (int dx = -20; dx >= -across; dx -= 30) QTest::mouseMove(e.win(), both + QPoint(dx, 0));
        QTest::mouseRelease(e.win(), Qt::LeftButton, {}, both + QPoint(-across, 0));
        settle();
        EXPECT_FLOAT_EQ(e.props().editor_in(), 0.0f);
        EXPECT_FLOAT_EQ(e.props().editor_out(), duration);
    }
}

// "o" keeps a quarter second even past the clip's end; the selection is drawn up to the end only,
// so the out handle stays on the lanes, drawn and grabbable.
TEST(EditorTimeline, AnOutPointPastTheEndKeepsItsHandleOnTheLanes) {
    struct Case {
        float duration, in, position, want_out;
    };
    const Case cases[] = {{0.1f, 0.0f, 0.05f, 0.25f}, {0.2f, 0.0f, 0.2f, 0.25f}, {15.0f, 14.9f, 15.0f, 15.15f}};
    Editor e(1, 1280);
    const QRectF lanes = e.rect("TimelineLanes");
    const auto yellow = [](QRgb p) { return qRed(p) > 200 && qGreen(p) > 150 && qBlue(p) < 120; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        e.props().set_editor_duration(c.duration);
        e.props().set_editor_in(c.in);
        e.props().set_editor_out(c.duration);
        e.props().set_editor_position(c.position);
        e.key(Qt::Key_O);
        EXPECT_FLOAT_EQ(e.props().editor_out(), c.want_out);

        const QRectF handle = e.rect("TimelineOutHandle");
        EXPECT_NEAR(handle.center().x(), lanes.right(), 1e-6);
        const QRectF selection = e.rect("TimelineSelection");
        EXPECT_NEAR(selection.right(), lanes.right(), 1e-6);
        EXPECT_LE(e.rect("TimelineShadeAfter").width(), 0);
        // Drawn: the handle's yellow above its grip on either side of the playhead, nothing of the
        // selection beyond it.
        const QImage shot = e.win()->grabWindow();
        const int row = int(handle.top() + 8);
        EXPECT_TRUE(yellow(shot.pixel(int(handle.center().x()) - 4, row)));
        EXPECT_TRUE(yellow(shot.pixel(int(handle.center().x()) + 4, row)));
        for (int x = int(handle.right()) + 1; x < shot.width(); ++x) {
            ASSERT_FALSE(yellow(shot.pixel(x, row))) << "at " << x;
        }

        // A drag of the handle reaches it: it seeks to the clip's end, where the selection stops.
        e.seeks.clear();
        const QPoint grip = centre_of(e.item("TimelineOutHandle"));
        QTest::mousePress(e.win(), Qt::LeftButton, {}, grip);
        QTest::mouseMove(e.win(), grip - QPoint(20, 0));
        QTest::mouseRelease(e.win(), Qt::LeftButton, {}, grip - QPoint(20, 0));
        settle();
        ASSERT_FALSE(e.seeks.empty());
        EXPECT_FLOAT_EQ(e.seeks.back(), c.duration);
        EXPECT_FLOAT_EQ(e.props().editor_out(), c.want_out);
    }
}

TEST(EditorTracks, MuteAndVolumeWriteTheRowAndRaiseTheGain) {
    Editor e(2);
    auto rows = find_items(e.item("EditorPage"), "AudioTrackMuteTouch");
    ASSERT_EQ(rows.size(), 2u);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, centre_of(rows[1]));
    settle();
    EXPECT_TRUE(e.model->item(1)->data(role(track_muted)).toBool());
    ASSERT_EQ(e.volumes.size(), 1u);
    EXPECT_EQ(e.volumes[0], std::make_tuple(1, true, 1.0f));

    // A press at three quarters of a slider whose end is 2 sets 1.5.
    QQuickItem* slider = find_items(e.item("EditorPage"), "AudioTrackVolume")[0];
    const QRectF r = scene_rect(slider);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, QPoint(int(r.x() + r.width() * 0.75), int(r.center().y())));
    settle();
    const double set = e.model->item(0)->data(role(track_volume)).toDouble();
    EXPECT_NEAR(set, 1.5, 0.02);
    QQuickItem* percent = find_items(e.item("EditorPage"), "AudioTrackPercent")[0];
    EXPECT_EQ(percent->property("text").toString(), QStringLiteral("%1%").arg(std::lround(set * 100)));
    EXPECT_EQ(std::get<0>(e.volumes.back()), 0);
    EXPECT_FALSE(std::get<1>(e.volumes.back()));
}

TEST(EditorTracks, ThePercentageIsTheVolumeTimesAHundredRounded) {
    // Halves round away from zero: 0.125 is exact in a float, so 12.5 is a true half.
    const std::pair<float, const char*> cases[] = {{0.0f, "0%"},   {0.125f, "13%"}, {0.5f, "50%"},
                                                   {1.0f, "100%"}, {1.5f, "150%"},  {1.994f, "199%"},
                                                   {2.0f, "200%"}, {0.004f, "0%"},  {0.996f, "100%"}};
    Editor e(1);
    QQuickItem* percent = find_items(e.item("EditorPage"), "AudioTrackPercent")[0];
    for (const auto& [volume, text] : cases) {
        e.model->item(0)->setData(volume, role(track_volume));
        settle();
        EXPECT_EQ(percent->property("text").toString(), QString::fromUtf8(text)) << volume;
    }
}

// How far apart two colours are, channel by channel.
int colour_distance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST(EditorTracks, AFullWaveformStaysInsideTheLanesRoundedBorder) {
    Editor e(1);
    // The selection's frame and the playhead away from the lane's ends.
    e.props().set_editor_in(5.0f);
    e.props().set_editor_out(15.0f);
    e.props().set_editor_position(10.0f);
    QImage loud(400, 58, QImage::Format_ARGB32_Premultiplied);
    loud.fill(Qt::white);
    e.model->item(0)->setData(loud, role(track_waveform));
    e.model->item(0)->setData(true, role(track_waveform_ready));
    settle();
    const QRectF lane = e.rect("WaveformLane");
    const QImage shot = e.win()->grabWindow();
    const auto at = [&](qreal x, qreal y) { return QColor(shot.pixel(int(lane.x() + x), int(lane.y() + y))); };
    // The wave fills the lane's middle in the track's colour ...
    EXPECT_GT(colour_distance(at(lane.width() / 2 + 40, 29), at(lane.width() / 2 + 40, -3)), 200);
    // ... and outside the 7 px rounding its corners show what lies beside the lane, as the gap
    // above it at the same column does.
    const std::pair<qreal, qreal> corners[] = {
        {1, 1}, {lane.width() - 2, 1}, {1, lane.height() - 2}, {lane.width() - 2, lane.height() - 2}};
    for (const auto& [x, y] : corners) {
        EXPECT_LT(colour_distance(at(x, y), at(x, -3)), 24) << x << "," << y;
    }
}

TEST(EditorTracks, ALongTrackNameIsClippedNotElided) {
    Editor e(1);
    e.model->item(0)->setData(QStringLiteral("Game sound from a very long capture device name"), role(track_label));
    settle();
    QQuickItem* label = find_items(e.item("EditorPage"), "AudioTrackLabel")[0];
    QQuickItem* text = label->findChild<QQuickItem*>("TextLabelText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(label->width(), 118);
    EXPECT_GT(text->implicitWidth(), 118);
    EXPECT_EQ(text->property("elide").toInt(), Qt::ElideNone);
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_TRUE(text->clip());
}

TEST(EditorOverlay, SwitchSliderAndDragMoveTheOverlay) {
    Editor e(1, 1280, 900);
    OverlayState& o = e.w.window->overlay();
    EXPECT_EQ(e.item("WhosTalkingPanel"), nullptr);
    int resets = 0, saves = 0;
    o.callbacks.reset_preview.install([&] { ++resets; });
    o.callbacks.save_settings.install([&] { ++saves; });
    e.show_overlay(0.0f, 0.0f);
    ASSERT_NE(e.item("WhosTalkingPanel"), nullptr);
    ASSERT_NE(e.item("OverlayScaleSlider"), nullptr);

    // The overlay sits at the displayed video's top-left corner, centred with the video.
    const QRectF box = e.rect("EditorPreview");
    const double vw = std::min(box.width() - 2, (box.height() - 2) * 16.0 / 9.0);
    const QRectF shown = e.rect("OverlayPlacementPreview");
    EXPECT_NEAR(shown.x() - box.x(), (box.width() - vw) / 2, 0.01);
    EXPECT_NEAR(shown.width(), vw * 0.25, 0.01);

    // Dragging far right and down ends at exactly 1, 1; the release saves.
    const QPoint from = centre_of(e.item("OverlayPlacementTouch"));
    QTest::mousePress(e.win(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 9; ++step) QTest::mouseMove(e.win(), from + QPoint(100 * step, 60 * step));
    QTest::mouseRelease(e.win(), Qt::LeftButton, {}, from + QPoint(900, 540));
    settle();
    EXPECT_FLOAT_EQ(o.x(), 1.0f);
    EXPECT_FLOAT_EQ(o.y(), 1.0f);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(e.toggles, 0);

    // A drag with the right or the middle button ends with that button's release, and saves too.
    for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        SCOPED_TRACE(button);
        const int saved = saves;
        const QPoint at = centre_of(e.item("OverlayPlacementTouch"));
        QTest::mousePress(e.win(), button, {}, at);
        for (int step = 1; step <= 9; ++step) QTest::mouseMove(e.win(), at - QPoint(100 * step, 0));
        QTest::mouseRelease(e.win(), button, {}, at - QPoint(900, 0));
        settle();
        EXPECT_FLOAT_EQ(o.x(), 0.0f);
        EXPECT_FLOAT_EQ(o.y(), 1.0f);
        EXPECT_EQ(saves, saved + 1);
        o.set_x(1.0f);
        settle();
    }
    EXPECT_EQ(e.toggles, 0);

    // The size slider stores at least 0.5 and redraws; a click near 1 snaps to 1.
    QQuickItem* level = e.item("OverlayScaleLevel");
    const QRectF r = scene_rect(level);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, QPoint(int(r.x() + 2), int(r.center().y())));
    settle();
    EXPECT_FLOAT_EQ(o.scale(), 0.5f);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, QPoint(int(r.x() + r.width() * 0.49), int(r.center().y())));
    settle();
    EXPECT_FLOAT_EQ(o.scale(), 1.0f);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(saves, 5);

    // Switching off removes the slider and the overlay image.
    e.click("WhosTalkingSwitchTouch");
    EXPECT_FALSE(o.enabled());
    EXPECT_EQ(e.item("OverlayScaleSlider"), nullptr);
    EXPECT_EQ(e.item("OverlayPlacementPreview"), nullptr);
}

QRectF dialog_panel(Editor& e) { return e.rect("ExportDialogPanel"); }

TEST(ExportDialog, StatesShowTheirRowsAndButtons) {
    Editor e(2);
    auto& p = e.props();
    p.set_export_path(QStringLiteral("/home/u/Videos/Galvony/clip (edit).mp4"));
    p.set_export_dialog_open(true);
    settle();
    EXPECT_EQ(e.item("ExportDialogTitle")->property("text").toString(), QStringLiteral("Export"));
    EXPECT_EQ(e.item("ExportDialogFileName")->property("text").toString(), QStringLiteral("clip (edit).mp4"));
    // A backslash belongs to the name: only "/" separates folders here.
    p.set_export_path(QStringLiteral("/home/u/Videos/Galvony/AC\\DC 2024-05-01 20-14-03 edit.mp4"));
    settle();
    EXPECT_EQ(e.item("ExportDialogFileName")->property("text").toString(),
              QStringLiteral("AC\\DC 2024-05-01 20-14-03 edit.mp4"));
    p.set_export_path(QStringLiteral("/home/u/Videos/Galvony/clip (edit).mp4"));
    EXPECT_NE(e.item("ExportAudioSelect"), nullptr);
    EXPECT_NE(e.item("ExportStartButton"), nullptr);
    EXPECT_EQ(e.item("ShowInFolderButton"), nullptr);
    const QRectF ready = dialog_panel(e);
    EXPECT_EQ(ready.width(), 460);
    EXPECT_DOUBLE_EQ(ready.x(), (e.win()->width() - 460) / 2.0);

    // Running: progress shown, the scrim no longer closes, "Export" takes no clicks.
    p.set_exporting(true);
    p.set_export_progress(0.42f);
    settle();
    EXPECT_EQ(e.item("ExportProgressText")->property("text").toString(), QStringLiteral("42%"));
    EXPECT_NEAR(e.item("ExportProgressFill")->width(), 173.04, 0.01);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, QPoint(5, 5));
    e.click("ExportStartButton");
    settle();
    EXPECT_TRUE(p.export_dialog_open());
    EXPECT_TRUE(e.starts.empty());
    e.click("ExportCancelButton");
    EXPECT_EQ(e.cancels, 1);
    EXPECT_TRUE(p.export_dialog_open());

    // Failed: the message row makes the panel taller; "Export" starts again.
    p.set_exporting(false);
    p.set_export_message(QStringLiteral("Export failed: disk full"));
    settle();
    EXPECT_EQ(e.item("ExportProgressBar"), nullptr);
    EXPECT_GT(dialog_panel(e).height(), ready.height());

    // Done: only the file name, "Show in folder" and "Done".
    p.set_export_message(QString());
    p.set_exported(true);
    settle();
    EXPECT_EQ(e.item("ExportDialogTitle")->property("text").toString(), QStringLiteral("Exported"));
    EXPECT_EQ(e.item("ExportAudioSelect"), nullptr);
    EXPECT_EQ(e.item("ExportStartButton"), nullptr);
    e.click("ShowInFolderButton");
    EXPECT_EQ(e.shows, 1);
    e.click("ExportDoneButton");
    EXPECT_FALSE(p.export_dialog_open());
}

// A file renamed by hand may hold a line feed or a tab, and its edited copy too: the dialog shows
// the name on one line, each such character a space, and a reader reads it as it is drawn.
TEST(ExportDialog, AFileNameFromOutsideShowsOnOneLine) {
    struct Case {
        const char* what;
        const char* name;
    };
    const Case cases[] = {
        {"a line feed", "Boss\nfight edit.mp4"},
        {"a tab", "Boss\tfight edit.mp4"},
        {"a line separator", "Boss\u2028fight edit.mp4"},
    };
    Editor e(2);
    auto& p = e.props();
    p.set_export_path(QStringLiteral("/home/u/Videos/Galvony/Boss fight edit.mp4"));
    p.set_export_dialog_open(true);
    settle();
    QQuickItem* label = e.item("ExportDialogFileName");
    ASSERT_NE(label, nullptr);
    const qreal one_line = label->height();
    const qreal panel = dialog_panel(e).height();
    QAccessible::setActive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        p.set_export_path(QStringLiteral("/home/u/Videos/Galvony/") + QString::fromUtf8(c.name));
        settle();
        const QString shown = QStringLiteral("Boss fight edit.mp4");
        EXPECT_EQ(label->property("text").toString().toStdString(), shown.toStdString());
        EXPECT_EQ(label->height(), one_line);
        EXPECT_EQ(dialog_panel(e).height(), panel);
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->text(QAccessible::Name).toStdString(), shown.toStdString());
    }
}

// A click on "Cancel" already on its way as the export ends lands where the user saw "Cancel":
// not on "Done" or "Show in folder", which the end has just made and the footer has not yet placed.
TEST(ExportDialog, AClickInTheTurnTheExportEndsLandsOnWhatWasShown) {
    Editor e(2);
    auto& p = e.props();
    p.set_export_dialog_open(true);
    p.set_exporting(true);
    settle();
    const QPoint aimed = e.w.centre("ExportCancelButton");
    p.set_exporting(false);
    p.set_exported(true);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, aimed);
    settle();
    EXPECT_EQ(e.cancels, 0);
    EXPECT_EQ(e.shows, 0);
    ASSERT_TRUE(p.export_dialog_open()) << "the finished export stays on show";
    ASSERT_NE(e.item("ExportDialogTitle"), nullptr);
    EXPECT_EQ(e.item("ExportDialogTitle")->property("text").toString(), QStringLiteral("Exported"));
}

// The user clicks on the dimmed "Export" while the export runs. The click already on its way as the
// export fails, handled before a frame shows "Export" enabled again, starts nothing: the failure
// stays on show to be read. A click once the screen shows the button enabled starts an export.
TEST(ExportDialog, AClickQueuedOnTheDimmedExportLeavesTheFailureOnShow) {
    Editor e(2);
    auto& p = e.props();
    p.set_export_dialog_open(true);
    p.set_exporting(true);
    settle();
    const QPoint aimed = e.w.centre("ExportStartButton");
    e.click("ExportStartButton");
    p.set_exporting(false);
    p.set_export_message(QStringLiteral("Export failed: no space left on the disk"));
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, aimed);
    settle();
    EXPECT_TRUE(e.starts.empty());
    ASSERT_NE(e.item("ExportMessageText"), nullptr);
    EXPECT_EQ(e.item("ExportMessageText")->property("text").toString(),
              QStringLiteral("Export failed: no space left on the disk"));

    ASSERT_TRUE(testing::wait_until_takes_clicks(e.item("ExportStartButton")));
    e.click("ExportStartButton");
    EXPECT_EQ(e.starts.size(), 1u);
}

// A double-click on what closes the dialog closes it, and its second click reaches nothing under the
// dialog; the user's next click, after the double-click time, does.
TEST(ExportDialog, TheSecondClickOfADoubleClickThatClosesItStaysOffThePage) {
    struct Case {
        const char* what;
        bool exported;
        const char* closing;  // none: the scrim
    };
    for (const Case& c : {Case{"Cancel", false, "ExportCancelButton"}, Case{"Done", true, "ExportDoneButton"},
                          Case{"the scrim", false, nullptr}}) {
        SCOPED_TRACE(c.what);
        Editor e(2);
        auto probe = testing::add_click_probe(e.w.window->engine(), e.item("PageArea"));
        auto& p = e.props();
        p.set_exported(c.exported);
        p.set_export_dialog_open(true);
        settle();
        const QPoint at = c.closing ? e.w.centre(c.closing) : QPoint(40, 700);
        EXPECT_EQ(testing::probe_clicks_after_double_click(e.win(), at, probe.get()), std::make_pair(0, 1));
        EXPECT_FALSE(p.export_dialog_open());
        EXPECT_TRUE(e.seeks.empty());
        EXPECT_EQ(e.toggles, 0);
    }
}

TEST(ExportDialog, ExportPassesTheAudioChoice) {
    Editor e(2);
    auto& p = e.props();
    p.set_export_dialog_open(true);
    settle();
    e.click("ExportStartButton");
    p.set_export_audio_mode(1);
    settle();
    e.click("ExportStartButton");
    EXPECT_EQ(e.starts, (std::vector<bool>{false, true}));
    // The scrim closes the dialog while nothing runs; the panel never does.
    const QRectF panel = dialog_panel(e);
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, panel.topLeft().toPoint() + QPoint(10, 10));
    settle();
    EXPECT_TRUE(p.export_dialog_open());
    QTest::mouseClick(e.win(), Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    EXPECT_FALSE(p.export_dialog_open());
}

TEST(ExportDialog, OneTrackHasNoAudioChoice) {
    Editor e(1);
    e.props().set_export_dialog_open(true);
    settle();
    EXPECT_EQ(e.item("ExportAudioSelect"), nullptr);
    e.click("ExportCancelButton");
    EXPECT_FALSE(e.props().export_dialog_open());
}

}  // namespace
}  // namespace galvony::ui
