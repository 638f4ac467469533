// The notice panel and the update banner.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <cmath>

#include "ui_names.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;
using testing::scene_rect;
using testing::settle;
using testing::TestWindow;
namespace names = galvony::ui::names;

// Text and kind are set before the panel appears. Visible is lowered and then raised so that the
// flag changes on every call, even with a notice already up; the timer test relies on this when
// its second notice has to start a new countdown.
void show_notice(MainWindowState& props, const QString& text, int kind) {
    props.set_notice_text(text);
    props.set_notice_kind(kind);
    props.set_notice_visible(false);
    props.set_notice_visible(true);
    settle();
}

// The version is in place before the banner is offered. Busy, installed and status are left alone,
// so a test may set them before or after this call.
void offer_update(UpdateState& update) {
    update.set_new_version("0.1.4");
    update.set_update_available(true);
    settle();
}

struct Banners : ::testing::Test {
    // A failed assertion here keeps the test body from running, so the tests use the window
    // without checking it again. The 960 and 760 in their expectations are the size set here.
    void SetUp() override {
        ASSERT_TRUE(t.window);
        t.quick().resize(960, 760);
        settle();
    }
    // GoogleTest builds a new fixture for each test, so no notice or banner state carries over
    // from one to the next.
    TestWindow t;
};

TEST_F(Banners, NoticeCardFitsItsTextAndSitsAboveTheBottom) {
    show_notice(t.props(), "Clip saved", 0);
    QQuickItem* text = t.item(names::notice_text);
    ASSERT_NE(text, nullptr);
    // The implicit width is what the text asks for, whatever room it gets. The card adds 62 px to
    // it: a text 70 px wide would give a card of 132 px starting at x = 414.
    const qreal natural = text->implicitWidth();
    const QRectF card = scene_rect(t.item(names::notice_card));
    EXPECT_EQ(card.width(), natural + 62);
    EXPECT_EQ(card.x(), (960 - card.width()) / 2);
    EXPECT_EQ(card.height(), 40);
    EXPECT_EQ(card.bottom(), 760 - 24);
    EXPECT_EQ(scene_rect(t.item(names::notice_badge)), QRectF(card.x() + 14, card.y() + 10, 20, 20));

    offer_update(t.window->update());
    // The bottom moves up from 736 to 684. The banner is 44 px high and ends at 736, so it starts
    // at 692 and 8 px stay free between the two.
    EXPECT_EQ(scene_rect(t.item(names::notice_card)).bottom(), 760 - 24 - 52) << "above the banner";
}

// The lowest row in the column range [from, to) of the shot where the text's ink shows, or -1.
int lowest_ink_row(const QImage& shot, const QRectF& area, qreal from, qreal to) {
    // Stays -1 when no pixel is bright enough or the range holds no whole column, so callers must
    // rule that out before comparing rows.
    int lowest = -1;
    // Rounding inwards takes only columns that lie wholly in the range: from 10.3 to 15.8 it reads
    // 11 to 14.
    for (int x = static_cast<int>(std::ceil(from)); x < static_cast<int>(std::floor(to)); ++x) {
        for (int y = static_cast<int>(area.top()); y < static_cast<int>(area.bottom()); ++y) {
            // The ink is lighter than the card, so a pixel counts when its grey value is above 90.
            // Scene coordinates index the shot directly, which needs one image pixel per scene
            // unit.
            if (qGray(shot.pixel(x, y)) > 90) lowest = std::max(lowest, y);
        }
    }
    return lowest;
}

TEST_F(Banners, AnErrorCodeReadsAsWritten) {
    // The prefix ends with the digit before the x, so chopping one character off it gives that
    // digit's left edge, and its full advance gives the left edge of the x.
    const QString prefix = "Could not save clip: Input/output error (0";
    show_notice(t.props(), prefix + "x00000014)", 2);
    QQuickItem* text = t.item(names::notice_text)->findChild<QQuickItem*>("TextLabelText");
    ASSERT_NE(text, nullptr);
    const QFont font = text->property("font").value<QFont>();
    // QFontInfo tells which font was really resolved, not the one requested. With a fallback font
    // the comparison below would prove nothing about this one.
    ASSERT_EQ(QFontInfo(font).family(), "Inter") << "the font whose alternates turn x into a times sign";
    const QFontMetricsF metrics(font);
    const QRectF area = scene_rect(text);
    const qreal zero_left = area.left() + metrics.horizontalAdvance(prefix.chopped(1));
    const qreal x_left = area.left() + metrics.horizontalAdvance(prefix);
    const qreal x_right = area.left() + metrics.horizontalAdvance(prefix + "x");
    const QImage shot = t.quick().grabWindow();
    // A letter x stands on the baseline like the digit before it; a times sign floats above it.
    const int zero_bottom = lowest_ink_row(shot, area, zero_left + 1, x_left - 1);
    // Without this check, two searches that both found no ink would return -1 and compare as
    // equal.
    ASSERT_GT(zero_bottom, 0);
    // The range is drawn in by 1 px on each side to keep the smoothed edges of neighbouring glyphs
    // out of the search.
    EXPECT_EQ(lowest_ink_row(shot, area, x_left + 1, x_right - 1), zero_bottom);
}

TEST_F(Banners, ALongNoticeKeepsTwentyFourPixelsFromTheEdgesAndElides) {
    show_notice(t.props(), QString("Could not save clip: a long chain of causes ").repeated(6), 2);
    const QRectF card = scene_rect(t.item(names::notice_card));
    EXPECT_EQ(card.x(), 24);
    EXPECT_EQ(card.width(), 960 - 48);
    auto* text = t.item(names::notice_text)->findChild<QQuickItem*>("TextLabelText");
    EXPECT_TRUE(text->property("truncated").toBool());
}

TEST_F(Banners, AnEmptyNoticeIsJustTheBadge) {
    show_notice(t.props(), "", 0);
    EXPECT_EQ(scene_rect(t.item(names::notice_card)).width(), 62);
}

TEST_F(Banners, NoticeKindsPickBadgeAndIcon) {
    struct Case {
        int kind;
        QColor badge;
        const char* icon;
    };
    const char* check = "M5.5 12.5 L10 17 L18.5 7.5";
    const QColor accent(0xd9, 0x3f, 0x64);
    // Kinds outside 0 to 2 look like kind 0; 3 and -1 try both ends of the range.
    const Case cases[] = {
        {0, accent, check},
        {1, QColor(0x34, 0x39, 0x47), "M12 10.5 V17.5 M12 6.5 V6.6"},
        {2, QColor(0xe5, 0x48, 0x4d), "M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5"},
        {3, accent, check},
        {-1, accent, check},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        show_notice(t.props(), "Notice", c.kind);
        EXPECT_EQ(t.item(names::notice_badge)->property("color").value<QColor>(), c.badge);
        // Looked up again for each case, because hiding the panel can remove its items and leave
        // an earlier pointer dangling.
        QQuickItem* icon = t.item(names::notice_icon);
        EXPECT_EQ(icon->property("commands").toString(), c.icon);
        EXPECT_EQ(icon->property("colour").value<QColor>(), QColor(Qt::white));
        EXPECT_EQ(icon->property("stroke_width").toReal(), 2.6);
        EXPECT_EQ(scene_rect(icon).size(), QSizeF(13, 13));
    }
}

TEST_F(Banners, NoticeTextIsNeverMarkup) {
    show_notice(t.props(), "x", 0);
    const qreal plain = t.item(names::notice_text)->implicitWidth();
    show_notice(t.props(), "<b>x</b>", 0);
    QQuickItem* text = t.item(names::notice_text);
    EXPECT_EQ(text->property("text").toString(), "<b>x</b>");
    // The text property would hold the tags even if they were applied, so the width decides: eight
    // characters drawn literally far exceed four times one x, while a bold x alone would not.
    EXPECT_GT(text->implicitWidth(), 4 * plain) << "the tags are shown, not applied";
}

TEST_F(Banners, TheNoticeVanishesOnTheWindowsTimerAndDoesNotBlockClicks) {
    auto probe = testing::add_click_probe(t.window->engine(), t.item(names::page_area));
    show_notice(t.props(), "Clip saved", 0);
    // The probe lies in the page under the card, so its count rises only if the card lets the
    // click through.
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, t.centre(names::notice_card));
    EXPECT_EQ(probe->property("clicks").toInt(), 1);
    t.clock.advance(3000ms);
    show_notice(t.props(), "Moved to Trash", 0);
    // The second notice is now 3999 ms old and the first would be 6999 ms, so a countdown not
    // restarted at 4000 ms would have removed the panel already.
    t.clock.advance(3999ms);
    settle();
    EXPECT_NE(t.item(names::notice_panel), nullptr);
    t.clock.advance(1ms);
    settle();
    EXPECT_EQ(t.item(names::notice_panel), nullptr);
}

TEST_F(Banners, UpdateBannerChildrenTextAndColour) {
    auto& update = t.window->update();
    struct Case {
        bool busy, installed;
        const char* status;
        bool button, close, filler;
        const char* text;
        QColor colour;
    };
    const QColor plain(0xec, 0xee, 0xf3);
    const QColor red(0xe5, 0x48, 0x4d);
    // While busy, the filler replaces both buttons and the status is plain. Otherwise close is
    // present, the action button follows installed, and a failure status turns red.
    const Case cases[] = {
        {false, true, "", true, true, false, "Galvony 0.1.4 is available", plain},
        {false, false, "", false, true, false, "Galvony 0.1.4 is available", plain},
        {true, true, "Downloading\u2026", false, false, true, "Downloading\u2026", plain},
        {false, true, "Could not download", true, true, false, "Could not download", red},
        {false, false, "Could not download", false, true, false, "Could not download", red},
    };
    offer_update(update);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.busy ? " busy" : "") + (c.installed ? " installed" : ""));
        // The three setters run before one settle, so only the finished combination is checked,
        // not the mixtures in between.
        update.set_busy(c.busy);
        update.set_installed(c.installed);
        update.set_status(QString::fromUtf8(c.status));
        settle();
        EXPECT_EQ(t.item(names::update_notice_button) != nullptr, c.button);
        EXPECT_EQ(t.item(names::update_notice_close) != nullptr, c.close);
        EXPECT_EQ(t.item(names::update_notice_filler) != nullptr, c.filler);
        QQuickItem* text = t.item(names::update_notice_text);
        EXPECT_EQ(text->property("text").toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(text->property("colour").value<QColor>(), c.colour);
        const QRectF card = scene_rect(t.item(names::update_notice_card));
        EXPECT_EQ(card.height(), 44);
        EXPECT_EQ(card.bottom(), 760 - 24);
        EXPECT_EQ(card.x(), (960 - card.width()) / 2);
        if (c.busy) {
            // In a card 300 px wide the text would be 262 px, running from 16 to 278.
            EXPECT_EQ(text->width(), card.width() - 16 - 22) << "text ends 22 px before the edge";
        }
    }
}

TEST_F(Banners, UpdateBannerButtonsRaiseTheirCallbacks) {
    auto& update = t.window->update();
    int installs = 0;
    int dismissals = 0;
    update.callbacks.install_update.install([&] { ++installs; });
    // The banner goes because this handler withdraws the update; the install handler only counts,
    // which leaves the close button there for the second click.
    update.callbacks.dismiss.install([&] {
        ++dismissals;
        update.set_update_available(false);
    });
    // The action button exists only when installed is set, so this must come before the lookup
    // below.
    update.set_installed(true);
    offer_update(update);
    QQuickItem* button = t.item(names::update_notice_button);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->height(), 32);
    // With 6 px above it, a 32 px button is centred in the 44 px card.
    EXPECT_EQ(scene_rect(button).y(), scene_rect(t.item(names::update_notice_card)).y() + 6);
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, t.centre(names::update_notice_button));
    EXPECT_EQ(installs, 1);
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, t.centre(names::update_notice_close));
    settle();
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(t.item(names::update_notice), nullptr);
}

TEST_F(Banners, ALongUpdateTextElidesWithinTheWindow) {
    auto& update = t.window->update();
    // The status takes the place of the version text, so a long one stretches the card until it
    // meets the same 24 px margins as a long notice, 912 px wide.
    update.set_status(QString("Could not download the update ").repeated(10));
    offer_update(update);
    const QRectF card = scene_rect(t.item(names::update_notice_card));
    EXPECT_EQ(card.x(), 24);
    EXPECT_EQ(card.width(), 960 - 48);
}

}  // namespace
}  // namespace galvony::ui
