// The library page on its own: the grid's arithmetic, the visible-rows report, the automatic load
// of further uploads, the empty-library hint and what is shown of the Medal uploads when.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "library_test_support.h"
#include "theme.h"

namespace galvony::ui {
namespace {

using testing::clip_model;
using testing::find_items;
using testing::QmlScene;
using testing::scene_rect;
using testing::settle;
using testing::upload_model;

// A window holding the page in a slot, so each test sets the state up before the page exists.
struct PageScene {
    // The page stays inactive in a Loader, so nothing in it runs until open(). The page state
    // lives per engine, so a test can fill props and medal first, and that state outlives a
    // close().
    explicit PageScene(int width, int height = 700)
        : s("import QtQuick\nimport Galvony.Ui\n"
            "Window { width: " +
            QByteArray::number(width) + "; height: " + QByteArray::number(height) +
            "; color: Theme.background\n"
            "  Loader { objectName: \"slot\"; width: parent.width; height: parent.height; active: false\n"
            "           sourceComponent: LibraryPage {} } }"),
          props(*per_engine<MainWindowState>(&s.engine)),
          medal(*per_engine<MedalState>(&s.engine)) {
        // The callback takes no arguments, so the range is read from props, which must already
        // hold the new values when it runs. It captures this, so a PageScene must not be copied or
        // moved.
        props.callbacks.load_thumbnails.install([this] {
            reports.push_back({props.visible_first(), props.visible_end()});
        });
    }

    QQuickItem* slot() { return s.item("slot"); }
    // Activates the slot and returns the page once it has settled. Models, sign-in state and
    // callbacks that should count from the start must be set before this call.
    QQuickItem* open() {
        slot()->setProperty("active", true);
        settle();
        return page();
    }
    // Destroys the page but not the state behind it. Item pointers taken from the page are dead
    // afterwards.
    void close() {
        slot()->setProperty("active", false);
        settle();
    }
    QQuickItem* page() { return s.item("LibraryPage"); }
    QQuickItem* flick() { return s.item("ClipAreaFlickable"); }
    // Needs an open page. A misspelt property name reads as 0 rather than failing, because an
    // invalid QVariant converts to 0.
    double number(const char* name) { return page()->property(name).toDouble(); }
    // Opens the page with a scroll view exactly `view` high.
    QQuickItem* open_with_view_height(double view) {
        // The header's height depends on its text, so it is measured on a first page, which is
        // then thrown away. Its reports are dropped too, leaving those of the page the test looks
        // at.
        open();
        const double header = number("header_height");
        close();
        reports.clear();
        // The slot may end up taller than the window; the page takes its size from the slot.
        slot()->setHeight(header + view);
        return open();
    }
    void scroll_to(double offset) {
        // Sets the offset directly, without a flick or its animation, so the page sees one jump
        // from the old offset to the new one.
        flick()->setProperty("contentY", offset);
        settle();
    }
    std::vector<QQuickItem*> all(const char* name) { return find_items(s.window->contentItem(), name); }

    // Must stay declared before props and medal: members are initialised in declaration order, and
    // both references are fetched with this scene's engine.
    QmlScene s;
    MainWindowState& props;
    MedalState& medal;
    // One pair per thumbnail request, oldest first: the first visible row and the row after the
    // last one.
    std::vector<std::pair<int, int>> reports;
};

struct GridCase {
    int width;
    int columns;
    double card_width;
};

// Checks the columns on both sides of a break point, then that cards, gaps and margins add up to
// the page's width.
TEST(LibraryGrid, ColumnsAndCardsFollowTheWidth) {
    // With 28 px margins and 18 px gaps, 574 is the least width for two columns: 574 - 56 = 518 =
    // 250 + 18 + 250. One pixel less leaves a single card of 517. At 1200, four cards share 1144 -
    // 3 * 18 = 1090, so each is 272.5 wide.
    const GridCase cases[] = {{1200, 4, 272.5}, {574, 2, 250},    {573, 1, 517},
                              {842, 3, 250},    {1180, 4, 267.5}, {120, 1, 64}};
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.width);
        PageScene p(c.width);
        auto clips = clip_model(5);
        p.props.set_clips(clips.get());
        p.open();
        EXPECT_EQ(p.number("content_width"), c.width);
        EXPECT_EQ(p.number("columns"), c.columns);
        EXPECT_FLOAT_EQ(p.number("card_width"), c.card_width);
        // A 16:9 picture with 62 px of text area below it: 272.5 * 9 / 16 + 62 = 215.28125. These
        // case widths give heights a float holds exactly, so the cast loses nothing.
        const double card_height = static_cast<float>(c.card_width * 9 / 16 + 62);
        EXPECT_FLOAT_EQ(p.number("card_height"), card_height);
        const double pitch = card_height + 18;
        // Integer division rounded up, so a partly filled line counts as a whole one: five clips
        // in three columns give (5 + 2) / 3 = 2 lines. The gap below the last line is part of the
        // grid's height.
        EXPECT_FLOAT_EQ(p.number("grid_height"), pitch * ((5 + c.columns - 1) / c.columns));

        auto cards = p.all("ClipCard");
        // At 573 px the five cards stack to about 1854 px, far more than the window, and still all
        // exist because the page also makes cards just outside the view. A much larger count could
        // not expect this.
        ASSERT_EQ(cards.size(), 5u);
        for (QQuickItem* card : cards) {
            const int index = card->property("index").toInt();
            // At 1200 px the fourth card starts at 28 + 3 * 290.5 = 899.5 and ends at 1172, which
            // is 28 px from the right edge.
            EXPECT_FLOAT_EQ(card->x(), 28 + (index % c.columns) * (c.card_width + 18)) << index;
            EXPECT_FLOAT_EQ(card->y(), (index / c.columns) * pitch) << index;
            EXPECT_FLOAT_EQ(card->width(), c.card_width);
            EXPECT_FLOAT_EQ(card->height(), card_height);
        }
    }
}

TEST(LibraryGrid, TheExampleOfFiveClipsAtTwelveHundred) {
    PageScene p(1200);
    auto clips = clip_model(5);
    p.props.set_clips(clips.get());
    p.open();
    // Exact comparison works here because these heights are multiples of 1/32, which float and
    // double both hold without rounding.
    EXPECT_EQ(p.number("card_height"), 215.28125);
    EXPECT_EQ(p.number("grid_height"), 466.5625);
    EXPECT_EQ(p.number("content_height"), 466.5625 + 28) << "signed out: the content ends 28 px below the grid";
    EXPECT_EQ(p.s.item("EmptyLibraryHint"), nullptr);
    EXPECT_EQ(p.s.item("MedalClipsHeader"), nullptr);
}

struct HeightCase {
    const char* what;
    bool signed_in;
    int uploads;
    bool has_more;
    // Height of the scroll view, without the page's header; grid and content are the heights
    // expected for it.
    double view;
    double grid;
    double content;
};

// Without clips the grid area holds the hint instead: signed out it fills the view less the 28 px
// bottom margin, but never drops below 200 px; signed in it is 200 px, leaving room for the
// uploads.
TEST(LibraryGrid, HeightsOfGridMedalAreaAndContent) {
    const double pitch = 233.28125;  // at 1200 px
    // Signed in, the content is the grid, 56 px for the uploads' header, the list or a 48 px
    // status line, 56 px more if there is a footer, and the 28 px margin. No uploads: 56 + 48 + 28
    // = 132. Five uploads take two lines, so 200 + 56 + 2 * 233.28125 + 28.
    const HeightCase cases[] = {
        {"no clips, signed out, tall view", false, 0, false, 600, 572, 600},
        {"no clips, signed out, low view", false, 0, false, 150, 200, 228},
        {"no clips, signed in", true, 0, false, 600, 200, 200 + 132},
        {"no clips, signed in, more to come", true, 0, true, 600, 200, 200 + 132 + 56},
        {"no clips, signed in, five uploads", true, 5, false, 600, 200, 200 + 8 + 2 * pitch + 48 + 28},
    };
    for (const HeightCase& c : cases) {
        SCOPED_TRACE(c.what);
        PageScene p(1200);
        auto uploads = upload_model(c.uploads);
        // State 3 is signed in and 0 is signed out, here and in the other tests.
        p.medal.set_state(c.signed_in ? 3 : 0);
        p.medal.set_uploads(uploads.get());
        p.medal.set_uploads_status(1);
        p.medal.set_uploads_has_more(c.has_more);
        p.open_with_view_height(c.view);
        EXPECT_EQ(p.number("view_height"), c.view);
        EXPECT_EQ(p.number("grid_height"), c.grid);
        EXPECT_FLOAT_EQ(p.number("content_height"), c.content);
        // The Flickable must get the same height as the page computes, or the end of the content
        // could not be scrolled to, or empty space would follow it.
        EXPECT_FLOAT_EQ(p.flick()->property("contentHeight").toDouble(), c.content);
        QQuickItem* hint = p.s.item("EmptyLibraryHint");
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(scene_rect(hint).size(), QSizeF(1200, c.grid)) << "the hint takes the whole grid area";
    }
}

// Reports count clips but move by whole grid lines of four, so most scrolling must cause no new
// thumbnail request.
TEST(LibraryRows, ReportedAtCreationAndWhenAnEdgeCrossesARow) {
    PageScene p(1200);
    auto clips = clip_model(40);
    p.props.set_clips(clips.get());
    p.open_with_view_height(600);
    ASSERT_FALSE(p.reports.empty());
    // 600 / 233.28125 is about 2.57, so three lines show at least in part, and 3 * 4 = 12 is the
    // exclusive end.
    EXPECT_EQ(p.reports.back(), (std::pair{0, 12}));
    p.reports.clear();

    p.scroll_to(99);
    EXPECT_TRUE(p.reports.empty()) << "neither edge crossed a row boundary";
    // Three lines end at 699.84375. At offset 99 the view's bottom is at 699, still inside the
    // third line; at 100 it is at 700 and the fourth line comes into view, giving an end of 16.
    p.scroll_to(100);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports.back(), (std::pair{0, 16}));
    // Exactly one pitch down, the first line is wholly gone, so the range starts at 4. The bottom
    // at 833.28 is still in the fourth line, so the end stays at 16.
    p.scroll_to(233.28125);
    EXPECT_EQ(p.reports.back(), (std::pair{4, 16}));
    p.scroll_to(250);
    EXPECT_EQ(p.reports.back(), (std::pair{4, 16}));
    EXPECT_EQ(p.props.visible_first(), 4);
    EXPECT_EQ(p.props.visible_end(), 16);

    // A new page starts at the top and reports again.
    p.reports.clear();
    // The state still holds 4 and 16 from the old page, so the new page has to overwrite them
    // without any scrolling.
    p.close();
    p.open();
    ASSERT_FALSE(p.reports.empty());
    EXPECT_EQ(p.reports.back(), (std::pair{0, 12}));
    EXPECT_EQ(p.flick()->property("contentY").toDouble(), 0);
}

// A long list: the cards are as many as fit around the view, every grid line in view has its cards in
// place with their own rows' title, day label and badge, and scrolling from top to bottom reuses them and
// makes none. A reused card must not keep the badge or day of the row it showed before.
struct LongListCase {
    const char* what;
    // Object name of the cards under test. A case with uploads tests the upload list, otherwise
    // the clip list; in title, %1 becomes the row number.
    const char* card;
    int clips;
    int uploads;
    const char* title;
};

// Walks the view over a long list and compares each card in view with its row's data, while
// counting how many different card items ever appear.
TEST(LibraryRows, ALongListMakesCardsOnlyAroundTheViewAndReusesThem) {
    const LongListCase cases[] = {
        {"5,000 clips", "ClipCard", 5000, 0, "Clip %1"},
        {"2,000 uploads under five clips", "MedalClipCard", 5, 2000, "Upload %1"},
    };
    for (const LongListCase& c : cases) {
        SCOPED_TRACE(c.what);
        PageScene p(1200);
        auto clips = clip_model(c.clips);
        auto uploads = upload_model(c.uploads);
        // Five rows a day; every third clip edited; uploads public and unlisted by turns.
        const auto day = [](int row) { return QStringLiteral("Day %1 \u00b7 14:03").arg(row / 5); };
        // With four columns, moving one line down in a column shifts the row by four, so row % 3
        // changes. Column 0 goes EDIT, none, none, EDIT for rows 0, 4, 8, 12, and a badge left
        // over from an earlier row shows up at once.
        const auto badge = [&](int row) {
            if (c.uploads > 0) return row % 2 ? QStringLiteral("Public") : QStringLiteral("Unlisted");
            return row % 3 == 0 ? QStringLiteral("EDIT") : QString();
        };
        for (int row = 0; row < clips->rowCount(); ++row) {
            clips->item(row)->setData(day(row), testing::role(testing::clip_subtitle));
            clips->item(row)->setData(badge(row), testing::role(testing::clip_badge));
        }
        for (int row = 0; row < uploads->rowCount(); ++row) {
            uploads->item(row)->setData(day(row), testing::role(testing::upload_subtitle));
            uploads->item(row)->setData(badge(row), testing::role(testing::upload_privacy));
            // The badge's text and its public flag are separate roles. Both are set to agree, so a
            // reused card that refreshes just one of them fails the text or the colour check
            // below.
            uploads->item(row)->setData(row % 2 == 1, testing::role(testing::upload_is_public));
        }
        const char* badge_name = c.uploads > 0 ? "MedalClipPrivacyBadge" : "ClipCardPartB";
        p.props.set_clips(clips.get());
        // Signed in for the clip case too, so an empty uploads section follows the long grid and
        // the last offsets scroll into it.
        p.medal.set_state(3);
        p.medal.set_uploads(uploads.get());
        p.medal.set_uploads_status(1);
        p.open_with_view_height(600);
        const int columns = 4;
        const double pitch = p.number("pitch");
        const double width = p.number("card_width");
        // The grid lines that can show at once, and one more on each side.
        const size_t room = columns * (static_cast<int>(std::ceil(600 / pitch)) + 3);
        // Where the first line of the tested list starts, measured from the top of the content.
        // The uploads begin 56 px below the grid: 466.5625 + 56 = 522.5625.
        const double top = c.uploads > 0 ? p.number("grid_height") + 56 : 0;
        // The largest offset that still fills the view with content.
        const double end = p.number("content_height") - 600;

        // Small moves around line edges come first. The 40 long steps then jump at least ten
        // lines, more than the six that have cards, so no card can simply stay on its row. The
        // last two offsets go back up.
        std::vector<double> offsets{0, 1, pitch, pitch + 1, 2 * pitch + 5};
        for (int step = 1; step <= 40; ++step) offsets.push_back(end * step / 40);
        offsets.push_back(end / 2);
        offsets.push_back(0);
        // Addresses of the cards seen at any offset. They are just counted, not followed, after
        // the step that found them.
        std::set<QQuickItem*> made;
        for (const double offset : offsets) {
            SCOPED_TRACE(offset);
            p.scroll_to(offset);
            const auto cards = p.all(c.card);
            EXPECT_LE(cards.size(), room);
            made.insert(cards.begin(), cards.end());
            // Every row whose card shows in the view, in its place.
            const int total = c.uploads > 0 ? c.uploads : c.clips;
            // Near the top of the page the upload list starts below the offset, which makes the
            // quotient negative; rows then start at 0.
            const int first_line = std::max(0, static_cast<int>(std::floor((offset - top) / pitch)));
            for (int row = first_line * columns; row < total; ++row) {
                const double y = top + (row / columns) * pitch;
                if (y >= offset + 600) break;
                // The last 18 px of a line are a gap. At offset 220 the first line's cards have
                // ended at 215.28, so they need not exist although their line still reaches into
                // the view.
                if (y + pitch - 18 <= offset) continue;
                // Looked up by index, because a reused card can stand for any row, whatever its
                // place among the found items.
                const auto card = std::find_if(cards.begin(), cards.end(), [&](QQuickItem* item) {
                    return item->property("index").toInt() == row;
                });
                ASSERT_NE(card, cards.end()) << "row " << row;
                EXPECT_EQ((*card)->x(), 28 + (row % columns) * (width + 18)) << row;
                EXPECT_EQ((*card)->y(), y) << row;
                EXPECT_EQ(testing::find_items(*card, "CardTitle").front()->property("text").toString(),
                          QString::fromUtf8(c.title).arg(row));
                EXPECT_EQ(testing::find_items(*card, "CardSubtitle").front()->property("text").toString(), day(row));
                const auto badges = testing::find_items(*card, badge_name);
                // A row without a badge must have no badge item at all, not one with an empty
                // text.
                if (badge(row).isEmpty()) {
                    EXPECT_TRUE(badges.empty()) << "row " << row << " has no badge";
                } else {
                    ASSERT_EQ(badges.size(), 1u) << "row " << row;
                    EXPECT_EQ(badges.front()->property("text").toString(), badge(row));
                    if (c.uploads > 0) {
                        EXPECT_EQ(badges.front()->property("color").value<QColor>(),
                                  row % 2 ? Theme::accent() : Theme::badge_dark())
                            << "row " << row;
                    }
                }
            }
        }
        // The bound for a single view holds over all 47 offsets together, so the cards of the
        // first views must have served the later ones.
        EXPECT_LE(made.size(), room) << "scrolling made cards instead of reusing them";
    }
}

// No model is set here. The range follows from the view and the pitch alone and is not cut to the
// number of clips, so whoever loads thumbnails from it has to limit it.
TEST(LibraryRows, AnEmptyLibraryStillReports) {
    PageScene p(1200);
    p.open_with_view_height(600);
    ASSERT_FALSE(p.reports.empty());
    EXPECT_EQ(p.reports.back(), (std::pair{0, 12})) << "the end lies beyond the clips";
}

struct AutoLoad : ::testing::Test {
    // Five clips and one upload with more to come at 1200 × 600: the content is 839.84375 high,
    // so the view's bottom is 200 px from the end at an offset of 39.84375.
    PageScene p{1200};
    std::unique_ptr<QStandardItemModel> clips = clip_model(5);
    std::unique_ptr<QStandardItemModel> uploads = upload_model(1);
    int loads = 0;

    void SetUp() override {
        p.props.set_clips(clips.get());
        p.medal.set_state(3);
        p.medal.set_uploads(uploads.get());
        p.medal.set_uploads_status(1);
        p.medal.set_uploads_has_more(true);
        // Installed before the page opens, so a load on opening would be counted too. Raising the
        // loading flag is what stops a second request while one is under way; without it each
        // further scroll near the end would ask again.
        p.medal.callbacks.load_more_uploads.install([this] {
            ++loads;
            p.medal.set_uploads_loading_more(true);
        });
        p.open_with_view_height(600);
        // Two lines of clips 466.5625, uploads header 56, one line of uploads 233.28125, footer 56
        // and margin 28.
        ASSERT_FLOAT_EQ(p.number("content_height"), 839.84375);
    }
};

TEST_F(AutoLoad, FiresWithinTwoHundredPixelsOfTheEndOnceUntilThePageArrives) {
    // The view's bottom is at 639, which leaves 200.84375 px.
    p.scroll_to(39);
    EXPECT_EQ(loads, 0) << "201 px from the end";
    p.scroll_to(39.84375);
    EXPECT_EQ(loads, 1) << "exactly 200 px counts";
    p.scroll_to(60);
    EXPECT_EQ(loads, 1) << "not while a page loads";
    // The offset stays at 60, within the 200 px, and the flag is cleared. Only a change of offset
    // starts a load, so one more pixel at 61 does.
    p.medal.set_uploads_loading_more(false);
    settle();
    EXPECT_EQ(loads, 1) << "the page's arrival alone requests nothing";
    p.scroll_to(61);
    EXPECT_EQ(loads, 2);
}

// Takes away one condition at a time, with the offset near enough to the end that the other
// conditions would allow a load.
TEST_F(AutoLoad, NeverWhileSignedOutOrWithNothingMore) {
    p.medal.set_uploads_has_more(false);
    p.scroll_to(60);
    EXPECT_EQ(loads, 0);
    p.medal.set_uploads_has_more(true);
    p.medal.set_state(0);
    // Has to differ from the 60 above: setting the same offset again would be no scroll, and the
    // check would prove nothing.
    p.scroll_to(70);
    EXPECT_EQ(loads, 0);
}

TEST(LibraryHeader, TitleSummaryAndLimits) {
    PageScene p(1200);
    p.props.set_clips_summary("12 clips · 1.4 GB");
    p.open();
    QQuickItem* title = p.s.item("LibraryTitle");
    QQuickItem* summary = p.s.item("LibrarySummary");
    ASSERT_TRUE(title && summary);
    EXPECT_EQ(title->property("text").toString(), "Clips");
    EXPECT_EQ(title->property("font_size").toDouble(), 22);
    EXPECT_EQ(title->property("font_weight").toInt(), 700);
    EXPECT_EQ(summary->property("text").toString(), "12 clips · 1.4 GB");
    EXPECT_EQ(testing::colour_of(summary, "colour"), QColor(0x66, 0x6c, 0x7a));
    const double header = p.number("header_height");
    // The taller of the two texts decides, with 6 px above it and 16 px below.
    EXPECT_EQ(header, std::max(title->implicitHeight(), summary->implicitHeight()) + 22);
    EXPECT_EQ(scene_rect(title), QRectF(28, 6, title->implicitWidth(), header - 22));
    const QRectF s = scene_rect(summary);
    EXPECT_EQ(s.x(), 28 + title->implicitWidth() + 12);
    // The summary's box reaches to the right margin however short its text is.
    EXPECT_EQ(s.right(), 1200 - 28);
    EXPECT_EQ(s.y(), 6);
    EXPECT_EQ(scene_rect(p.s.item("ClipArea")), QRectF(0, header, 1200, 700 - header));
    // 68 is both 28 px margins and the 12 px between title and summary, so neither text is cut at
    // this width.
    EXPECT_EQ(p.number("minimum_width"), title->implicitWidth() + summary->implicitWidth() + 68);
    EXPECT_EQ(p.number("minimum_height"), header + 50);
}

TEST(EmptyLibraryHint, PressTheHotkeyOrNoHotkey) {
    PageScene p(1200);
    p.props.set_hotkey_text("F8");
    p.open_with_view_height(600);
    QQuickItem* hint = p.s.item("EmptyLibraryHint");
    ASSERT_NE(hint, nullptr);
    const QRectF area = scene_rect(hint);
    // The hint is a block of 100 px: the 64 px tile, 14 px of space and a 22 px text row. It is
    // centred in the 572 px that the grid area has in a 600 px view.
    const double top = area.y() + (572 - 100) / 2.0;
    EXPECT_EQ(scene_rect(p.s.item("EmptyLibraryTile")), QRectF((1200 - 64) / 2, top, 64, 64));
    EXPECT_EQ(testing::colour_of(p.s.item("EmptyLibraryTile")), QColor(0xd9, 0x3f, 0x64, 31));
    const QRectF icon = scene_rect(p.s.item("EmptyLibraryIcon"));
    // The 30 px icon sits in the middle of the tile: (64 - 30) / 2 = 17.
    EXPECT_EQ(icon, QRectF((1200 - 64) / 2 + 17, top + 17, 30, 30));

    QQuickItem* press = p.s.item("SaveClipPress");
    QQuickItem* cap = p.s.item("HotkeyKeyCap");
    QQuickItem* key = p.s.item("HotkeyKeyCapText");
    QQuickItem* rest = p.s.item("SaveClipRest");
    ASSERT_TRUE(press && cap && key && rest);
    EXPECT_EQ(key->property("text").toString(), "F8");
    EXPECT_EQ(key->property("font_size").toDouble(), 11);
    EXPECT_EQ(key->property("font_weight").toInt(), 700);
    const QRectF rp = scene_rect(press), rc = scene_rect(cap), rr = scene_rect(rest);
    EXPECT_EQ(rp.y(), top + 78);
    // The key cap is as wide as its text plus 7 px on each side, and stands 6 px from the words
    // around it.
    EXPECT_EQ(rc, QRectF(rp.right() + 6, top + 78, key->width() + 14, 22));
    EXPECT_EQ(rr.x(), rc.right() + 6);
    EXPECT_DOUBLE_EQ(rp.x() - 0, 1200 - rr.right()) << "the row is centred";
    EXPECT_EQ(testing::colour_of(press, "colour"), QColor(0xa1, 0xa7, 0xb4));
    EXPECT_EQ(testing::colour_of(cap), QColor(0x23, 0x27, 0x32));

    // The hotkey can change while the hint shows, so the cap has to grow and the whole row has to
    // be centred again.
    const double short_cap = rc.width();
    p.props.set_hotkey_text("Ctrl+Alt+Shift+F12");
    settle();
    EXPECT_GT(scene_rect(cap).width(), short_cap);
    EXPECT_DOUBLE_EQ(scene_rect(press).x(), 1200 - scene_rect(rest).right()) << "still centred";
    p.props.set_hotkey_text("");
    settle();
    EXPECT_EQ(scene_rect(cap).width(), 14);

    // This replaces the row of press, cap and rest, so the pointers to them must not be used from
    // here on.
    p.props.set_hotkey_available(false);
    settle();
    EXPECT_EQ(p.s.item("SaveClipHint"), nullptr);
    QQuickItem* none = p.s.item("HotkeyUnavailableHint");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->property("text").toString(), "Hotkey unavailable");
    EXPECT_EQ(scene_rect(none), QRectF(0, top + 78, 1200, 22));
    p.props.set_hotkey_available(true);
    settle();
    EXPECT_NE(p.s.item("SaveClipHint"), nullptr);
}

TEST(EmptyLibraryHint, ComesAndGoesWithTheClips) {
    PageScene p(1200);
    auto clips = clip_model(1);
    p.props.set_clips(clips.get());
    p.medal.set_state(3);
    p.open();
    EXPECT_EQ(p.s.item("EmptyLibraryHint"), nullptr);
    // The model stays the same and loses its last row, so the page has to follow row changes, not
    // just a new model.
    clips->removeRow(0);
    settle();
    QQuickItem* hint = p.s.item("EmptyLibraryHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->height(), 200) << "signed in: the grid area is 200 px";
    // (200 - 100) / 2 = 50, the same centring as in the taller area.
    EXPECT_EQ(scene_rect(p.s.item("EmptyLibraryTile")).y() - scene_rect(hint).y(), 50);
    // A blank item is enough: the hint depends on the number of rows, not on their data. The model
    // takes ownership of the item.
    clips->appendRow(new QStandardItem);
    settle();
    EXPECT_EQ(p.s.item("EmptyLibraryHint"), nullptr);
}

struct MedalCase {
    const char* what;
    int state;
    // As the cases use it: 0 while the first page loads, 1 once it is there, 2 after a failure.
    int status;
    int rows;
    bool has_more;
    bool loading_more;
    bool header;
    const char* status_text;  // null: no status line
    const char* more_text;    // null: no footer
};

TEST(MedalUploads, WhatIsShownWhen) {
    // Signed out, more uploads are announced and still nothing shows. With old rows, the status
    // line and the cards show together.
    const MedalCase cases[] = {
        {"signed out", 0, 1, 0, true, false, false, nullptr, nullptr},
        {"first page loading", 3, 0, 0, false, false, true, "Loading\u2026", nullptr},
        {"loading with old rows", 3, 0, 2, false, false, true, "Loading\u2026", nullptr},
        {"empty", 3, 1, 0, false, false, true, "No uploads", nullptr},
        {"failed", 3, 2, 0, false, false, true, "server answered 500", nullptr},
        {"loaded", 3, 1, 3, false, false, true, nullptr, nullptr},
        {"loaded with more", 3, 1, 3, true, false, true, nullptr, "More"},
        {"loading more", 3, 1, 3, true, true, true, nullptr, "Loading\u2026"},
    };
    for (const MedalCase& c : cases) {
        SCOPED_TRACE(c.what);
        PageScene p(1200);
        auto uploads = upload_model(c.rows);
        p.medal.set_state(c.state);
        p.medal.set_uploads(uploads.get());
        p.medal.set_uploads_status(c.status);
        // Set in every case, so the cases that expect another text or no line also prove that a
        // stale error stays hidden.
        p.medal.set_uploads_error("server answered 500");
        p.medal.set_uploads_has_more(c.has_more);
        p.medal.set_uploads_loading_more(c.loading_more);
        p.open();
        const double grid = p.number("grid_height");
        const double top = scene_rect(p.s.item("ClipArea")).y();

        QQuickItem* header = p.s.item("MedalClipsHeader");
        EXPECT_EQ(header != nullptr, c.header);
        if (header) {
            // 8 px below the grid and 34 px high, so 14 px are left before the list starts at 56.
            EXPECT_EQ(scene_rect(header), QRectF(28, top + grid + 8, 1200 - 56, 34));
        }
        QQuickItem* refresh = p.s.item("MedalRefreshButton");
        if (refresh) {
            EXPECT_EQ(refresh->opacity(), c.status == 0 ? 0.5 : 1.0);
            EXPECT_EQ(scene_rect(refresh).right(), 1200 - 28);
            EXPECT_EQ(refresh->height(), 36);
            EXPECT_NE(p.s.item("MedalRefreshIcon"), nullptr);
        }

        QQuickItem* line = p.s.item("MedalUploadsPartA");
        EXPECT_EQ(line != nullptr, c.status_text != nullptr);
        if (line && c.status_text) {
            EXPECT_EQ(line->property("text").toString(), QString::fromUtf8(c.status_text));
            EXPECT_EQ(testing::colour_of(line, "colour"),
                      c.status == 2 ? QColor(0xe5, 0x48, 0x4d) : QColor(0xa1, 0xa7, 0xb4));
            EXPECT_EQ(scene_rect(line), QRectF(28, top + grid + 56, 1200 - 56, 30));
        }

        QQuickItem* footer = p.s.item("MedalUploadsPartB");
        EXPECT_EQ(footer != nullptr, c.more_text != nullptr);
        if (footer && c.more_text) {
            QQuickItem* more = p.s.item("MedalMoreButton");
            EXPECT_EQ(more->property("text").toString(), QString::fromUtf8(c.more_text));
            EXPECT_EQ(more->opacity(), c.loading_more ? 0.5 : 1.0);
            const QRectF r = scene_rect(more);
            EXPECT_EQ(r.x(), (1200 - r.width()) / 2) << "centred on the full width";
            // The list's height lies between the 56 px header block and the button.
            EXPECT_EQ(r.y(), top + grid + 56 + p.number("medal_list_height"));
        }
        EXPECT_EQ(p.all("MedalClipCard").size(), static_cast<size_t>(c.rows));
    }
}

TEST(MedalUploads, RefreshAndMoreInvokeTheirCallbacksOnlyWhenAllowed) {
    PageScene p(1200);
    auto uploads = upload_model(2);
    p.medal.set_state(3);
    p.medal.set_uploads(uploads.get());
    p.medal.set_uploads_status(1);
    p.medal.set_uploads_has_more(true);
    int loads = 0, mores = 0;
    p.medal.callbacks.load_uploads.install([&] { ++loads; });
    p.medal.callbacks.load_more_uploads.install([&] { ++mores; });
    // The content is about 573 px high and fits without scrolling, so no automatic load adds to
    // mores and both buttons lie within the window.
    p.open_with_view_height(1200);
    auto click = [&](const char* name) {
        // The button is looked up and its centre taken anew for each click, as a state change can
        // move or replace it.
        QTest::mouseClick(p.s.window, Qt::LeftButton, {}, testing::centre_of(p.s.item(name)));
        settle();
    };
    click("MedalRefreshButton");
    click("MedalMoreButton");
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(mores, 1);
    // Both buttons keep their place but must ignore the click.
    p.medal.set_uploads_status(0);
    p.medal.set_uploads_loading_more(true);
    settle();
    click("MedalRefreshButton");
    click("MedalMoreButton");
    EXPECT_EQ(loads, 1) << "no refresh while the first page loads";
    EXPECT_EQ(mores, 1) << "no second page while one loads";
}

// Centring gives (60 - width) / 2, which is negative for a button wider than the page; x must stop
// at 0 so the button's start stays visible.
TEST(MedalUploads, TheMoreButtonStartsAtTheLeftOfANarrowPage) {
    PageScene p(60);
    auto uploads = upload_model(1);
    p.medal.set_state(3);
    p.medal.set_uploads(uploads.get());
    p.medal.set_uploads_status(1);
    p.medal.set_uploads_has_more(true);
    p.open();
    QQuickItem* more = p.s.item("MedalMoreButton");
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(scene_rect(more).x(), 0);
    EXPECT_GT(more->width(), 60) << "keeps its width";
}

}  // namespace
}  // namespace galvony::ui
