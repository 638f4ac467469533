// The clip cards and the delete confirmations in the main window: look, hover, and which
// callback each click raises with which value.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_item.h"
#include "library_test_support.h"
#include "ui_names.h"

namespace galvony::ui {
namespace {

using testing::centre_of;
using testing::clip_model;
using testing::colour_of;
using testing::scene_rect;
using testing::set_field;
using testing::settle;
using testing::TestWindow;
using testing::upload_model;

// The first item found under root by that name, or null when there is none. The tests use the null
// to show that an optional part, such as a badge, has not been made, so a part that must exist is
// checked before it is read.
QQuickItem* child(QQuickItem* root, const char* name) {
    auto found = testing::find_items(root, name);
    return found.empty() ? nullptr : found.front();
}

// Picks the card by its `index` property, not by its place among the items found, so the result
// does not hang on the order in which delegates were made. Null if no such card exists at the
// moment.
QQuickItem* card_at(TestWindow& t, const char* type, int index) {
    for (QQuickItem* card : testing::find_items(t.quick().contentItem(), type)) {
        if (card->property("index").toInt() == index) return card;
    }
    return nullptr;
}

void hover(TestWindow& t, QPoint at) {
    // A move to where the pointer already is would not count as one.
    QTest::mouseMove(&t.quick(), QPoint(0, 0));
    QTest::mouseMove(&t.quick(), at);
}

// Settles after the click, so that an expectation on the next line sees the callback's record and
// any dialog the click opened or closed.
void click(TestWindow& t, QPoint at) {
    QTest::mouseClick(&t.quick(), Qt::LeftButton, {}, at);
    settle();
}

// Six clips in the main window, with each callback recording the row it was given. A test compares
// the whole vector, which catches a callback raised twice as well as one raised with the wrong
// row.
struct ClipCards : ::testing::Test {
    TestWindow t;
    std::unique_ptr<QStandardItemModel> clips = clip_model(6);
    std::vector<int> opened, revealed, deleted;

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so the tests can use the window
        // without checking it again.
        ASSERT_TRUE(t.window);
        auto& c = t.props().callbacks;
        c.open_in_editor.install([this](int row) { opened.push_back(row); });
        c.show_in_folder.install([this](int row) { revealed.push_back(row); });
        c.delete_clip.install([this](int row) { deleted.push_back(row); });
        // The window gets a plain pointer; the fixture's unique_ptr keeps the model alive while
        // the test runs.
        t.props().set_clips(clips.get());
        settle();
    }
    QQuickItem* card(int index) { return card_at(t, "ClipCard", index); }
    // Every row with a thumbnail of plain green.
    void show_green_thumbnails() {
        // 320 × 180 is 16:9 already, and a single colour looks the same however it is scaled or
        // cropped, so pixels can be compared with exact green.
        QImage picture(320, 180, QImage::Format_RGB32);
        picture.fill(Qt::green);
        for (int row = 0; row < clips->rowCount(); ++row) {
            set_field(*clips, row, testing::clip_thumbnail, picture);
            // The picture shows only while this flag is set; setting the image alone is not what
            // the card goes by.
            set_field(*clips, row, testing::clip_has_thumbnail, true);
        }
    }
};

TEST_F(ClipCards, ANewRowShowsThePlaceholderAndNoBadges) {
    QQuickItem* c = card(1);
    ASSERT_NE(c, nullptr);
    const double w = c->width();
    // At the window's width of 1180, four columns share what two margins of 28 and three gaps of
    // 18 leave: (1180 − 56 − 54) / 4 = 267.5.
    EXPECT_EQ(w, 267.5);
    // The 16:9 height comes from the card's full width, 150.46875 here, although the thumbnail
    // itself is 2 px narrower for the border on both sides.
    const double t9 = w * 9 / 16;
    const QRectF box = scene_rect(c);
    EXPECT_EQ(scene_rect(child(c, "CardThumbnail")), QRectF(box.x() + 1, box.y() + 1, w - 2, t9));
    QQuickItem* film = child(c, "ClipCardFilmIcon");
    ASSERT_NE(film, nullptr);
    // The 28 px icon is centred in the thumbnail: (265.5 − 28) / 2 = 118.75 px from its left edge.
    EXPECT_EQ(scene_rect(film), QRectF(box.x() + 1 + (w - 2 - 28) / 2, box.y() + 1 + (t9 - 28) / 2, 28, 28));
    EXPECT_EQ(colour_of(film, "colour"), QColor(0x66, 0x6c, 0x7a));
    EXPECT_EQ(child(c, "ClipCardPartA"), nullptr);
    EXPECT_EQ(child(c, "ClipCardPartB"), nullptr);
    EXPECT_FALSE(child(c, "CardImage")->isVisible());
    EXPECT_EQ(child(c, "CardTitle")->property("text").toString(), "Clip 1");
    EXPECT_EQ(child(c, "CardSubtitle")->property("text").toString(), "Today 14:01 · 42 MB");
    EXPECT_EQ(colour_of(child(c, "CardSubtitle"), "colour"), QColor(0x66, 0x6c, 0x7a));
    // The info row: text from 14 to w − 76, folder at w − 74, delete at w − 40, both centred in 61 px.
    const QRectF text = scene_rect(child(c, "CardText"));
    EXPECT_EQ(text.x() - box.x(), 14);
    EXPECT_EQ(text.width(), w - 90);
    const QRectF folder = scene_rect(child(c, "ClipCardFolderButton"));
    const QRectF trash = scene_rect(child(c, "ClipCardDeleteButton"));
    // 14.5 is (61 − 32) / 2, the space above a 32 px button in the info row. The folder button
    // ends at w − 42, which leaves 2 px before the delete button.
    EXPECT_EQ(folder, QRectF(box.x() + w - 74, box.y() + t9 + 1 + 14.5, 32, 32));
    EXPECT_EQ(trash, QRectF(box.x() + w - 40, box.y() + t9 + 1 + 14.5, 32, 32));
    EXPECT_EQ(box.height() - t9 - 1, 61);
}

// Badges are made and dropped as the row's fields change while the card stays. Their places are
// measured from the thumbnail and not from the card: 8 px in from the bottom right for the
// duration, 8 px in from the top left for the other.
TEST_F(ClipCards, BadgesFollowTheRow) {
    set_field(*clips, 0, testing::clip_duration, "1:05");
    set_field(*clips, 0, testing::clip_badge, "EDIT");
    settle();
    QQuickItem* c = card(0);
    const QRectF area = scene_rect(child(c, "CardThumbnail"));
    QQuickItem* duration = child(c, "ClipCardPartA");
    QQuickItem* edit = child(c, "ClipCardPartB");
    ASSERT_TRUE(duration && edit);
    const QRectF d = scene_rect(duration), e = scene_rect(edit);
    EXPECT_EQ(d.height(), 20);
    EXPECT_EQ(d.right(), area.right() - 8);
    EXPECT_EQ(d.bottom(), area.bottom() - 8);
    EXPECT_EQ(colour_of(duration), QColor(0, 0, 0, 0xb8));
    EXPECT_EQ(e.topLeft(), area.topLeft() + QPointF(8, 8));
    EXPECT_EQ(colour_of(edit), QColor(0xf2, 0xc1, 0x4e));
    QQuickItem* edit_label = child(edit, "CardBadgeLabel");
    // The label decides the width, with 12 px of padding in all, so the check holds for whatever
    // font the machine uses.
    EXPECT_EQ(e.width(), edit_label->width() + 12);
    EXPECT_EQ(colour_of(edit_label, "colour"), QColor(0x24, 0x1a, 0x02));
    EXPECT_EQ(edit_label->property("font_size").toDouble(), 10);

    // Both stay above the hover overlay.
    hover(t, centre_of(c));
    EXPECT_ENDS_AT(child(c, "CardOverlay")->opacity(), 1);
    const QImage shot = t.quick().grabWindow();
    // The badge's own red is 0xf2. An overlay drawn over it would darken that, so anything above
    // 0xd0 shows that the badge is on top; the sample lies just inside its left edge at
    // mid-height, away from the corners.
    EXPECT_GT(qRed(shot.pixel(int(e.x()) + 2, int(e.center().y()))), 0xd0) << "the amber badge is not dimmed";

    set_field(*clips, 0, testing::clip_duration, "");
    settle();
    // The badge item itself is gone, not merely hidden, which is why the lookup gives null.
    EXPECT_EQ(child(c, "ClipCardPartA"), nullptr);
}

TEST_F(ClipCards, AThumbnailCoversTheAreaAndIsCroppedNotLetterboxed) {
    // A wide picture: red and blue ends, green in the middle; only the middle fits 16:9.
    QImage image(400, 100, QImage::Format_RGB32);
    image.fill(Qt::green);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            // One pass paints both ends: x from 0 to 99 is red and its mirror, 399 down to 300, is
            // blue, which leaves green from 100 to 299.
            image.setPixel(x, y, qRgb(255, 0, 0));
            image.setPixel(399 - x, y, qRgb(0, 0, 255));
        }
    }
    set_field(*clips, 0, testing::clip_thumbnail, image);
    set_field(*clips, 0, testing::clip_has_thumbnail, true);
    settle();
    QQuickItem* c = card(0);
    EXPECT_EQ(child(c, "ClipCardFilmIcon"), nullptr);
    EXPECT_TRUE(child(c, "CardImage")->isVisible());
    const QRectF area = scene_rect(child(c, "CardThumbnail"));
    const QImage shot = t.quick().grabWindow();
    // Samples near the sides, the bottom and the centre. Stretching the picture would bring red or
    // blue to the sides, and letterboxing would leave a bar at the bottom, so green at all four
    // points rules out both.
    for (QPointF at :
         {area.topLeft() + QPointF(14, area.height() / 2), area.topRight() + QPointF(-14, area.height() / 2),
          area.bottomLeft() + QPointF(14, -4), area.center()}) {
        EXPECT_EQ(QColor(shot.pixel(at.toPoint())), QColor(Qt::green)) << at.x() << "," << at.y();
    }
    // A full height of 100 needs a width of 100 × 16 / 9 = 177.8, centred on 200. That takes x
    // from 111.1 to 288.9, well inside the green. The tall picture below keeps its full width of
    // 100 instead and gives up height, down to 56.25 centred on 200.
    EXPECT_EQ(ImageItem::cover_source(QSizeF(400, 100), QSizeF(16, 9)), QRectF(200 - 800.0 / 9, 0, 1600.0 / 9, 100));
    EXPECT_EQ(ImageItem::cover_source(QSizeF(100, 400), QSizeF(16, 9)), QRectF(0, 200 - 28.125, 100, 56.25));

    // Dropping the thumbnail brings the placeholder back.
    set_field(*clips, 0, testing::clip_has_thumbnail, false);
    settle();
    EXPECT_NE(child(c, "ClipCardFilmIcon"), nullptr);
    EXPECT_FALSE(child(c, "CardImage")->isVisible());
}

TEST_F(ClipCards, HoverLightsTheCardAndItsButtons) {
    QQuickItem* c = card(0);
    QQuickItem* frame = child(c, "CardFrame");
    QQuickItem* border = child(c, "CardBorder");
    QQuickItem* overlay = child(c, "CardOverlay");
    // The colour belongs to the grouped `border` object and not to the item, so it takes two
    // reads. As a lambda it fetches the current value at each call.
    auto border_colour = [&] {
        return border->property("border").value<QObject*>()->property("color").value<QColor>();
    };
    EXPECT_EQ(colour_of(frame), QColor(0x15, 0x17, 0x1d));
    EXPECT_EQ(border_colour(), QColor(0x25, 0x29, 0x33));
    EXPECT_EQ(overlay->opacity(), 0);

    hover(t, centre_of(c));
    EXPECT_TRUE(c->property("hovered").toBool());
    EXPECT_ENDS_AT(colour_of(frame), QColor(0x1b, 0x1e, 0x26));
    // The lit border is the accent colour at an alpha of 140 out of 255; the disc below has the
    // same colour at full strength.
    EXPECT_ENDS_AT(border_colour(), QColor(0xd9, 0x3f, 0x64, 140));
    EXPECT_ENDS_AT(overlay->opacity(), 1);
    EXPECT_EQ(colour_of(child(c, "CardDisc")), QColor(0xd9, 0x3f, 0x64));

    QQuickItem* folder = child(c, "ClipCardFolderButton");
    auto icon_colour = [&](QQuickItem* button) { return colour_of(button, "icon_colour"); };
    EXPECT_EQ(icon_colour(folder), QColor(0xa1, 0xa7, 0xb4));
    // The buttons lie on top of the card, so this checks that moving onto one does not count as
    // leaving the card.
    hover(t, centre_of(folder));
    EXPECT_TRUE(c->property("hovered").toBool()) << "a button keeps the card lit";
    EXPECT_ENDS_AT(overlay->opacity(), 1);
    EXPECT_ENDS_AT(icon_colour(folder), QColor(0xec, 0xee, 0xf3));
    EXPECT_ENDS_AT(colour_of(folder), QColor(255, 255, 255, 16));
    QTest::mousePress(&t.quick(), Qt::LeftButton, {}, centre_of(folder));
    // Pressing nearly doubles the white tint of the hover, from an alpha of 16 to 28.
    EXPECT_ENDS_AT(colour_of(folder), QColor(255, 255, 255, 28));
    // Released before the next move, because a pressed item goes on holding the mouse and the
    // delete button would not see the hover.
    QTest::mouseRelease(&t.quick(), Qt::LeftButton, {}, centre_of(folder));

    QQuickItem* trash = child(c, "ClipCardDeleteButton");
    hover(t, centre_of(trash));
    EXPECT_ENDS_AT(icon_colour(trash), QColor(0xe5, 0x48, 0x4d));
    // Leaving the folder button puts its own colour back while the card stays lit, so a button's
    // state is separate from the card's.
    EXPECT_ENDS_AT(icon_colour(folder), QColor(0xa1, 0xa7, 0xb4));

    // The first column starts at x = 28, so x = 5 is in the page's margin, off every card.
    hover(t, QPoint(5, 740));
    EXPECT_FALSE(c->property("hovered").toBool());
    EXPECT_ENDS_AT(colour_of(frame), QColor(0x15, 0x17, 0x1d));
    EXPECT_ENDS_AT(overlay->opacity(), 0);
}

// Row 5 is the last card, in the second line of the grid, so a callback that passed a column or a
// default of 0 would show up here.
TEST_F(ClipCards, ClicksRaiseTheRightCallbackWithTheRow) {
    QQuickItem* c = card(5);
    click(t, centre_of(child(c, "CardDisc")));
    click(t, centre_of(child(c, "CardTitle")));
    click(t, centre_of(child(c, "ClipCardFolderButton")));
    // The disc and the title each open the clip, hence two entries; the folder button adds none.
    EXPECT_EQ(opened, (std::vector<int>{5, 5}));
    EXPECT_EQ(revealed, (std::vector<int>{5}));
    EXPECT_EQ(t.props().delete_index(), -1);

    click(t, centre_of(child(card(0), "ClipCardDeleteButton")));
    // −1 stands for no pending row, so row 0 must be told apart from it and still bring up the
    // dialog.
    EXPECT_EQ(t.props().delete_index(), 0) << "row 0 counts";
    EXPECT_NE(t.item(names::delete_clip_dialog), nullptr);
    EXPECT_TRUE(deleted.empty()) << "nothing is deleted before the confirmation";
    EXPECT_EQ(opened.size(), 2u) << "a button click does not open the clip";
}

// The shading is checked against a straight blend of two colours at seven points. (60, 20) and
// (20, 60) have the same sum of 80 and so the same expected colour, which a gradient running
// straight across or straight down would not give them.
TEST_F(ClipCards, WithoutAThumbnailTheAreaShadesAt135Degrees) {
    const QRectF area = scene_rect(child(card(0), "CardThumbnail"));
    const QImage shot = t.quick().grabWindow();
    const QColor from(0x1e, 0x22, 0x30), to(0x15, 0x17, 0x1d);
    // Along the line from the top-left corner to the bottom-right one, by x + y: lines at 45° share
    // a colour. Points clear of the rounded corners and of the film icon in the middle.
    for (const QPointF at : {QPointF(14, 14), QPointF(60, 20), QPointF(20, 60), QPointF(200, 30), QPointF(30, 130),
                             QPointF(240, 120), QPointF(area.width() - 14, area.height() - 14)}) {
        // 0 at the top-left corner and 1 at the bottom-right one. With an area of 265.5 × 150.47
        // the point (14, 14) gives 28 / 415.97 = 0.067.
        const double along = (at.x() + at.y()) / (area.width() + area.height());
        const QColor seen(shot.pixel((area.topLeft() + at).toPoint()));
        // Left unrounded; the tolerance of 2 takes up the rounding of the drawn pixel. At 0.067
        // red should be 30 − 9 × 0.067 = 29.4.
        const auto channel = [&](int a, int b) { return a + (b - a) * along; };
        SCOPED_TRACE(along);
        EXPECT_NEAR(seen.red(), channel(from.red(), to.red()), 2);
        EXPECT_NEAR(seen.green(), channel(from.green(), to.green()), 2);
        EXPECT_NEAR(seen.blue(), channel(from.blue(), to.blue()), 2);
    }
}

// The pixels at each corner of a card: well outside its rounded outline the page shows, well inside
// its inner outline (inset by the border) its content does. A card between pixels may be drawn up
// to a pixel off its place; a margin of 2 px keeps clear of that and of the antialiased edge.
void expect_rounded_corners(const QImage& shot, const QRectF& box, const QColor& top, const QColor& bottom) {
    // The page's colour, which must show wherever the card's rounding cuts a corner away.
    const QColor background(0x0d, 0x0e, 0x12);
    const struct {
        const char* what;
        QPointF centre;
        QPointF outward;
        QColor inside;
    } corners[] = {
        {"top left", box.topLeft() + QPointF(12, 12), {-1, -1}, top},
        {"top right", box.topRight() + QPointF(-12, 12), {1, -1}, top},
        {"bottom left", box.bottomLeft() + QPointF(12, -12), {-1, 1}, bottom},
        {"bottom right", box.bottomRight() + QPointF(-12, -12), {1, 1}, bottom},
    };
    for (const auto& c : corners) {
        // Coordinates are collected and compared once per corner, so a failure lists every wrong
        // pixel in one message.
        std::string showing_outside, masked_inside;
        // From the rounding's centre, 12 px inside the corner, 15 px outwards reaches 3 px beyond
        // the card. normalized() is needed because the offset is negative for the left and top
        // corners, and the aligned rectangle takes in pixels that are only partly covered.
        const QRect square = QRectF(c.centre, c.centre + 15 * c.outward).normalized().toAlignedRect();
        for (int y = square.top(); y <= square.bottom(); ++y) {
            for (int x = square.left(); x <= square.right(); ++x) {
                // Measured from the middle of the pixel, hence the 0.5.
                const QPointF off = QPointF(x + 0.5, y + 0.5) - c.centre;
                // Only the quarter beyond the rounding's centre.
                if (off.x() * c.outward.x() < 0 || off.y() * c.outward.y() < 0) continue;
                const double distance = std::hypot(off.x(), off.y());
                const QColor seen(shot.pixel(x, y));
                const std::string at = " " + std::to_string(x) + "," + std::to_string(y);
                // The outline has a radius of 12 and the border is 1 px wide, so the content's
                // radius is 11. Pixels further out than 14 must be page and pixels closer than 9
                // must be content; the ring between them is not judged. A pixel 11.5 px out both
                // ways is at 16.3 and must be page.
                if (distance > 12 + 2 && seen != background) showing_outside += at;
                if (distance < 11 - 2 && seen != c.inside) masked_inside += at;
            }
        }
        EXPECT_EQ(showing_outside, "") << c.what << ": the card shows outside its rounding";
        EXPECT_EQ(masked_inside, "") << c.what << ": the content is covered inside the rounding";
    }
}

// Looks first at two pixels per corner of one card that lies on whole pixels across, then at whole
// corners of every card, including those that stand between pixels.
TEST_F(ClipCards, EachCornerIsRoundedOverTheThumbnailAndTheInfoRow) {
    show_green_thumbnails();
    settle();
    const QRect box = scene_rect(card(0)).toRect();
    const QImage shot = t.quick().grabWindow();
    const QColor background(0x0d, 0x0e, 0x12);
    const QColor info(0x15, 0x17, 0x1d);
    // Two pixels in from each corner lies outside the rounding (12 px); six in along the diagonal, the
    // card: the thumbnail above, the info row below.
    const struct {
        const char* what;
        QPoint corner;
        QPoint inward;
        QColor inside;
    } corners[] = {
        {"top left", box.topLeft(), {1, 1}, Qt::green},
        {"top right", box.topRight(), {-1, 1}, Qt::green},
        {"bottom left", box.bottomLeft(), {1, -1}, info},
        {"bottom right", box.bottomRight(), {-1, -1}, info},
    };
    for (const auto& c : corners) {
        SCOPED_TRACE(c.what);
        // For the top-left corner, the middle of this pixel is 9.5 px from the rounding's centre
        // both ways, a distance of 13.4 and so outside 12. The pixel six in is 5.5 px away both
        // ways, a distance of 7.8 and so inside.
        EXPECT_EQ(QColor(shot.pixel(c.corner + 2 * c.inward)), background);
        EXPECT_EQ(QColor(shot.pixel(c.corner + 6 * c.inward)), c.inside);
    }

    // The cards of the second and fourth columns stand at half a pixel across, the second row between
    // pixels down, and every card half a pixel higher once the list scrolls by half a pixel.
    ASSERT_EQ(scene_rect(card(1)).x(), 313.5);
    // Half a pixel of scroll moves each card to another fraction of a pixel down the screen, so
    // the same cards are checked in two alignments.
    for (const double scroll : {0.0, 0.5}) {
        t.item("ClipAreaFlickable")->setProperty("contentY", scroll);
        settle();
        const QImage scrolled = t.quick().grabWindow();
        // Positions are read again for each scroll, since they are scene coordinates and move with
        // the list.
        for (int index = 0; index < 6; ++index) {
            const QRectF at = scene_rect(card(index));
            SCOPED_TRACE(::testing::Message() << "card at " << at.x() << ", " << at.y());
            expect_rounded_corners(scrolled, at, Qt::green, info);
        }
    }
}

// A resize gives every card a new width, the first one at the same place: each stays rounded at
// every size, as the window draws it after the resize, without a scroll.
TEST_F(ClipCards, CornersStayRoundedAfterTheWindowIsResized) {
    show_green_thumbnails();
    t.quick().resize(1180, 760);
    settle();
    const QColor info(0x15, 0x17, 0x1d);
    // Odd and even widths give the cards different fractions of a pixel, and the last one returns
    // to the starting width after five others.
    for (const int width : {1181, 1183, 1000, 820, 1200, 1180}) {
        SCOPED_TRACE(width);
        t.quick().resize(width, 760);
        settle();
        const QImage shot = t.quick().grabWindow();
        const QRectF view = scene_rect(t.item("ClipArea"));
        // Makes sure that at least one card is checked at each width, as the loop below passes
        // over cards that the view cuts off.
        ASSERT_TRUE(view.contains(scene_rect(card(0))));
        for (int index = 0; index < 6; ++index) {
            const QRectF at = scene_rect(card(index));
            // A card partly outside the view has its corners clipped there, and the pixels would
            // belong to something else.
            if (!view.contains(at)) continue;
            SCOPED_TRACE(::testing::Message() << "card " << index << " at " << at.x() << ", " << at.y());
            expect_rounded_corners(shot, at, Qt::green, info);
        }
    }
}

// Long text must be cut to the column beside the buttons. Wrapping would make the card taller, and
// growing sideways would run under the buttons, so both the width and the height are pinned.
TEST_F(ClipCards, ALongTitleIsElidedAndTheRowKeepsItsHeight) {
    set_field(*clips, 2, testing::clip_title, QString("Roblox - Natural Disaster Survival ").repeated(4));
    settle();
    QQuickItem* c = card(2);
    QQuickItem* title = child(c, "CardTitle");
    EXPECT_TRUE(title->findChild<QQuickItem*>("TextLabelText")->property("truncated").toBool());
    EXPECT_EQ(title->width(), c->width() - 90);
    // The thumbnail's 16:9 height, 1 px of border above it and the info row of 61 px: 150.47 + 62
    // = 212.47 for a card 267.5 wide.
    EXPECT_EQ(c->height(), c->width() * 9 / 16 + 62);
}

// The icon is scrolled above the list's view while its card is still partly visible, so the card
// cannot be left out as a whole and only clipping can keep the icon off the header.
TEST_F(ClipCards, IconsScrolledOutOfViewDoNotShowOverTheHeader) {
    QQuickItem* c = card(0);
    QQuickItem* film = child(c, "ClipCardFilmIcon");
    ASSERT_NE(film, nullptr);
    const QRectF view = scene_rect(t.item("ClipArea"));
    const QRectF before = scene_rect(film);
    // Far enough that the whole icon lies above the view, while the card's text row still shows.
    t.item("ClipAreaFlickable")->setProperty("contentY", before.bottom() - view.y() + 4);
    settle();
    const QRectF after = scene_rect(film);
    // These two check the setup: without them a change of layout could leave the icon in view, or
    // the card entirely out of it, and the pixel check would no longer test clipping.
    ASSERT_LT(after.bottom(), view.y());
    ASSERT_GT(scene_rect(c).bottom(), view.y());
    const QImage shot = t.quick().grabWindow();
    // Follows the column through the middle of where the icon would be. The start is held at 0
    // because the icon may reach above the window, where the image has no pixels.
    for (int y = std::max(0, int(after.y())); y < int(after.bottom()); ++y) {
        EXPECT_EQ(QColor(shot.pixel(int(after.center().x()), y)), QColor(0x0d, 0x0e, 0x12)) << y;
    }
}

// Here the card is already scrolled up when its badge is created, unlike the icon above, which was
// made in view and then moved. The header is compared before and after the badge appears at an
// unchanged scroll position.
TEST(ClipCardBadges, ABadgeMadeAboveTheViewDoesNotShowOverTheHeaders) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    // Forty clips in four columns make ten lines of cards, far taller than the window, so there is
    // room to scroll.
    auto clips = clip_model(40);
    t.props().set_clips(clips.get());
    t.props().set_clips_summary(QStringLiteral("40 clips"));
    settle();
    QQuickItem* c = card_at(t, "ClipCard", 1);
    ASSERT_NE(c, nullptr);
    const QRectF view = scene_rect(t.item("ClipArea"));
    QQuickItem* flick = t.item("ClipAreaFlickable");
    // The badge sits 8 px in from the thumbnail's bottom right and is 20 px high.
    const double badge_middle = scene_rect(child(c, "CardThumbnail")).bottom() - 18;
    // Once over the page's header, once over the window's.
    for (const double over : {(68 + view.y()) / 2, 34.0}) {
        SCOPED_TRACE(over);
        // Each pass starts without the duration badge, so that it is made only after the scroll.
        set_field(*clips, 1, testing::clip_duration, "");
        flick->setProperty("contentY", 0);
        settle();
        // Scrolling by the difference brings the middle of the badge to `over`: a middle at 300
        // and a target of 34 need a scroll of 266. The target 34 is half of 68, and the other
        // target lies midway between 68 and the top of the view.
        flick->setProperty("contentY", badge_middle - over);
        settle();
        // Taken after the scroll, so the badges are the only thing that differs between the two
        // pictures.
        const QImage before = t.quick().grabWindow();
        set_field(*clips, 1, testing::clip_duration, "0:01");
        set_field(*clips, 1, testing::clip_badge, "EDIT");
        settle();
        QQuickItem* badge = child(c, "ClipCardPartA");
        ASSERT_NE(badge, nullptr);
        // Confirms that the badge exists and lies where the header is; otherwise an unchanged
        // header would prove nothing.
        ASSERT_LT(scene_rect(badge).bottom(), view.y());
        ASSERT_NEAR(scene_rect(badge).center().y(), over, 1);
        const QImage after = t.quick().grabWindow();
        int changed = 0;
        // Compares the full width of every line above the view, so a badge drawn at an unexpected
        // place across the header is found too.
        for (int y = 0; y < int(view.y()); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                if (before.pixel(x, y) != after.pixel(x, y)) ++changed;
            }
        }
        EXPECT_EQ(changed, 0) << "header pixels changed by badges lying above the view";
    }
}

// Three uploads in the same window. Their callbacks pass an id string where the clip cards pass a
// row number, so the records are string lists.
struct MedalCards : ::testing::Test {
    TestWindow t;
    std::unique_ptr<QStandardItemModel> uploads = upload_model(3);
    QStringList opened, copied, deleted;

    void SetUp() override {
        ASSERT_TRUE(t.window);
        auto& c = t.window->medal().callbacks;
        c.open_link.install([this](const QString& id) { opened << id; });
        c.copy_link.install([this](const QString& id) { copied << id; });
        c.delete_upload.install([this](const QString& id) { deleted << id; });
        t.window->medal().set_state(3);
        t.window->medal().set_uploads(uploads.get());
        t.window->medal().set_uploads_status(1);
        settle();
    }
    QQuickItem* card(int index) { return card_at(t, "MedalClipCard", index); }
};

// The three rows are given different fields so that each optional part is seen both ways: one
// public and two not, one without a duration and two with.
TEST_F(MedalCards, PlacedBelowTheLocalGridWithTheirBadges) {
    set_field(*uploads, 1, testing::upload_privacy, "Public");
    set_field(*uploads, 1, testing::upload_is_public, true);
    set_field(*uploads, 2, testing::upload_duration, "");
    settle();
    QQuickItem* page = t.item(names::library_page);
    // Grid height and card width are read from the page, so the expectations follow the layout
    // instead of repeating its sums.
    const double grid = page->property("grid_height").toDouble();
    const double w = page->property("card_width").toDouble();
    QQuickItem* c = card(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->x(), 28);
    EXPECT_EQ(c->y(), grid + 56);
    EXPECT_EQ(card(2)->x(), 28 + 2 * (w + 18));
    EXPECT_EQ(colour_of(child(c, "MedalClipPrivacyBadge")), QColor(0, 0, 0, 0xb8));
    EXPECT_EQ(colour_of(child(card(1), "MedalClipPrivacyBadge")), QColor(0xd9, 0x3f, 0x64));
    EXPECT_EQ(child(card(1), "MedalClipPrivacyBadge")->property("text").toString(), "Public");
    EXPECT_NE(child(c, "MedalClipCardPart"), nullptr);
    EXPECT_EQ(child(card(2), "MedalClipCardPart"), nullptr);
    EXPECT_NE(child(c, "MedalClipFilmIcon"), nullptr);
    // Title column and the three buttons.
    const QRectF box = scene_rect(c);
    // 34 px less than a clip card's w − 90, which is the room for a third button: the buttons
    // start 34 px apart, at w − 108, w − 74 and w − 40.
    EXPECT_EQ(scene_rect(child(c, "CardText")).width(), w - 124);
    EXPECT_EQ(scene_rect(child(c, "MedalClipOpenButton")).x() - box.x(), w - 108);
    EXPECT_EQ(scene_rect(child(c, "MedalClipCopyButton")).x() - box.x(), w - 74);
    EXPECT_EQ(scene_rect(child(c, "MedalClipDeleteButton")).x() - box.x(), w - 40);
}

// The title and the open button both open the upload. Copy and delete must not open it as well,
// which the size check at the end covers.
TEST_F(MedalCards, ClicksPassTheContentId) {
    click(t, centre_of(child(card(1), "CardTitle")));
    click(t, centre_of(child(card(1), "MedalClipOpenButton")));
    click(t, centre_of(child(card(2), "MedalClipCopyButton")));
    EXPECT_EQ(opened, (QStringList{"cid-1", "cid-1"}));
    EXPECT_EQ(copied, QStringList{"cid-2"});
    click(t, centre_of(child(card(0), "MedalClipDeleteButton")));
    // As with clips, the click only records what is to be deleted and brings up the dialog; the
    // callback waits for the confirmation.
    EXPECT_EQ(t.props().delete_upload_id(), "cid-0");
    EXPECT_NE(t.item(names::delete_from_medal_dialog), nullptr);
    EXPECT_TRUE(deleted.isEmpty());
    EXPECT_EQ(opened.size(), 2);
}

TEST_F(MedalCards, WithoutALinkTheButtonsHideButKeepTheirCells) {
    set_field(*uploads, 0, testing::upload_has_link, false);
    settle();
    QQuickItem* c = card(0);
    EXPECT_FALSE(child(c, "MedalClipOpenButton")->isVisible());
    EXPECT_FALSE(child(c, "MedalClipCopyButton")->isVisible());
    EXPECT_TRUE(child(c, "MedalClipDeleteButton")->isVisible());
    // The text keeps the width it has beside three visible buttons, so titles stay aligned with
    // those of the other cards.
    EXPECT_EQ(scene_rect(child(c, "CardText")).width(), c->width() - 124);
    EXPECT_EQ(child(c, "CardTouch")->property("cursorShape").toInt(), Qt::ArrowCursor);
    hover(t, centre_of(c));
    EXPECT_TRUE(c->property("hovered").toBool());
    EXPECT_ENDS_AT(colour_of(child(c, "CardFrame")), QColor(0x1b, 0x1e, 0x26)) << "the frame still lights";
    // Checked after the frame has reached its lit colour, since an overlay that was going to fade
    // in would have had the same hover to start from.
    EXPECT_EQ(child(c, "CardOverlay")->opacity(), 0) << "no overlay without a link";
    click(t, centre_of(c));
    // The click still reaches the callback without a link, so dealing with that case is up to the
    // receiver.
    EXPECT_EQ(opened, QStringList{"cid-0"});
}

// The confirmations in the window.
struct Confirmations : ::testing::Test {
    TestWindow t;
    std::vector<int> deleted;
    QStringList deleted_uploads;

    void SetUp() override {
        ASSERT_TRUE(t.window);
        t.props().callbacks.delete_clip.install([this](int row) { deleted.push_back(row); });
        t.window->medal().callbacks.delete_upload.install([this](const QString& id) { deleted_uploads << id; });
    }
    QQuickItem* dialog(const char* name) { return t.item(name); }
    // Looks the dialog up anew at each call, because it is gone once closed and a kept pointer
    // would dangle. Null when the dialog or the part is not there.
    QQuickItem* in(const char* dialog_name, const char* part) {
        QQuickItem* d = dialog(dialog_name);
        return d ? child(d, part) : nullptr;
    }
};

TEST_F(Confirmations, GeometryAndLook) {
    t.props().set_delete_index(0);
    settle();
    QQuickItem* d = dialog(names::delete_clip_dialog);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(scene_rect(d), QRectF(0, 0, 1180, 760));
    EXPECT_EQ(colour_of(d), QColor(0, 0, 0, 0xa0));
    QQuickItem* title = in(names::delete_clip_dialog, "ConfirmDialogTitle");
    EXPECT_EQ(title->property("text").toString(), "Delete clip?");
    EXPECT_EQ(title->property("font_size").toDouble(), 17);
    EXPECT_EQ(title->property("font_weight").toInt(), 700);
    // Everything but the title adds up to 106: 24 of padding, 14 below the title, 8 above the
    // buttons, 36 for the buttons and 24 of padding. The title's height is left to the font.
    const double c = title->height() + 106;
    const QRectF card = scene_rect(in(names::delete_clip_dialog, "ConfirmDialogCard"));
    EXPECT_EQ(card, QRectF((1180 - 340) / 2.0, (760 - c) / 2, 340, c));
    EXPECT_EQ(scene_rect(title), QRectF(card.x() + 24, card.y() + 24, 292, title->height()));
    const QRectF cancel = scene_rect(in(names::delete_clip_dialog, "ConfirmDialogCancel"));
    const QRectF confirm = scene_rect(in(names::delete_clip_dialog, "ConfirmDialogDelete"));
    const double row_y = card.y() + 24 + title->height() + 14;
    // The title and the buttons share a column 292 px wide, which is the card's 340 less 24 on
    // each side. The buttons are set from its right edge, with 10 px between them.
    EXPECT_EQ(confirm.right(), card.x() + 24 + 292);
    EXPECT_EQ(confirm.y(), row_y + 8);
    EXPECT_EQ(confirm.height(), 36);
    EXPECT_EQ(cancel.right(), confirm.x() - 10);
    EXPECT_EQ(cancel.y(), row_y + 8);
    EXPECT_EQ(cancel.width(), in(names::delete_clip_dialog, "SecondaryButtonLabel")->width() + 32);

    // Resizing keeps the card centred.
    t.quick().resize(1400, 900);
    settle();
    const QRectF moved = scene_rect(in(names::delete_clip_dialog, "ConfirmDialogCard"));
    // The card keeps its size and only moves: its left edge goes from 420 to (1400 − 340) / 2 =
    // 530.
    EXPECT_EQ(moved.topLeft(), QPointF((1400 - 340) / 2.0, (900 - c) / 2));
}

TEST_F(Confirmations, CancelLooksAndFeel) {
    t.props().set_delete_index(3);
    settle();
    QQuickItem* cancel = in(names::delete_clip_dialog, "ConfirmDialogCancel");
    EXPECT_EQ(colour_of(cancel), QColor(0x1b, 0x1e, 0x26));
    hover(t, centre_of(cancel));
    EXPECT_ENDS_AT(colour_of(cancel), QColor(0x23, 0x27, 0x32));
    QTest::mousePress(&t.quick(), Qt::LeftButton, {}, centre_of(cancel));
    // Pressed, the button goes back to its resting colour, so the expectation is the same as
    // before the hover.
    EXPECT_ENDS_AT(colour_of(cancel), QColor(0x1b, 0x1e, 0x26));
    // Released outside: no click.
    QTest::mouseMove(&t.quick(), QPoint(590, 100));
    QTest::mouseRelease(&t.quick(), Qt::LeftButton, {}, QPoint(590, 100));
    settle();
    // The pending row survives, so the release counted neither as a click on Cancel nor as one on
    // the scrim beneath the pointer.
    EXPECT_EQ(t.props().delete_index(), 3);
}

// The pending row changes from 0 to 4 while the dialog is open. A dialog that remembered the row
// it was opened with would delete 0.
TEST_F(Confirmations, DeleteUsesTheValueAtTheClickAndCloses) {
    t.props().set_delete_index(0);
    settle();
    t.props().set_delete_index(4);
    settle();
    click(t, centre_of(in(names::delete_clip_dialog, "ConfirmDialogDelete")));
    EXPECT_EQ(deleted, std::vector<int>{4});
    // Confirming also resets the pending row, and that is what takes the dialog away.
    EXPECT_EQ(t.props().delete_index(), -1);
    EXPECT_EQ(dialog(names::delete_clip_dialog), nullptr);

    t.props().set_delete_upload_id("cid-7");
    settle();
    EXPECT_EQ(in(names::delete_from_medal_dialog, "ConfirmDialogTitle")->property("text").toString(),
              "Delete from Medal?");
    click(t, centre_of(in(names::delete_from_medal_dialog, "ConfirmDialogDelete")));
    EXPECT_EQ(deleted_uploads, QStringList{"cid-7"});
    EXPECT_EQ(t.props().delete_upload_id(), "");
    EXPECT_EQ(dialog(names::delete_from_medal_dialog), nullptr);
}

// A double-click on what closes a confirmation closes it, and its second click reaches nothing on
// the page; the user's next click, after the double-click time, does.
TEST_F(Confirmations, TheSecondClickOfADoubleClickThatClosesOneStaysOffThePage) {
    // The probe counts the clicks that get through to the page area beneath the dialogs.
    auto probe = testing::add_click_probe(t.window->engine(), t.item(names::page_area));
    struct Case {
        const char* dialog;
        const char* closing;  // none: the scrim
    };
    for (const Case& c :
         {Case{names::delete_clip_dialog, "ConfirmDialogCancel"},
          Case{names::delete_clip_dialog, "ConfirmDialogDelete"}, Case{names::delete_clip_dialog, nullptr},
          Case{names::delete_from_medal_dialog, "ConfirmDialogDelete"}}) {
        SCOPED_TRACE(std::string(c.dialog) + " " + (c.closing ? c.closing : "scrim"));
        // Compares the text, not the pointers, as the case holds a plain const char*.
        if (std::string_view(c.dialog) == names::delete_clip_dialog) {
            t.props().set_delete_index(1);
        } else {
            t.props().set_delete_upload_id("cid-1");
        }
        settle();
        // Taken while the dialog is still there, since its buttons are gone once the first click
        // lands. (20, 740) is on the scrim, far from the centred card.
        const QPoint at = c.closing ? centre_of(in(c.dialog, c.closing)) : QPoint(20, 740);
        // No click on the page from the double-click itself, then one from the single click that
        // follows.
        EXPECT_EQ(testing::probe_clicks_after_double_click(&t.quick(), at, probe.get()), std::make_pair(0, 1));
        EXPECT_EQ(dialog(c.dialog), nullptr);
    }
    // Two of the four cases confirm a deletion, one for each kind. One entry in each list shows
    // that the second click did not delete again.
    EXPECT_EQ(deleted, std::vector<int>{1});
    EXPECT_EQ(deleted_uploads, QStringList{"cid-1"});
}

// First the places and keys that must leave the dialog open, then the two ways of closing it
// without deleting.
TEST_F(Confirmations, WaysOutThatDeleteNothing) {
    t.props().set_delete_index(2);
    settle();
    const QRectF card = scene_rect(in(names::delete_clip_dialog, "ConfirmDialogCard"));
    // The card's background, the title and the gap between the buttons do nothing.
    click(t, (card.topLeft() + QPointF(8, 8)).toPoint());
    click(t, centre_of(in(names::delete_clip_dialog, "ConfirmDialogTitle")));
    const QRectF cancel = scene_rect(in(names::delete_clip_dialog, "ConfirmDialogCancel"));
    // The gap is 10 px wide, so 5 px past Cancel is its middle.
    click(t, QPointF(cancel.right() + 5, cancel.center().y()).toPoint());
    // Keys do nothing either.
    QTest::keyClick(&t.quick(), Qt::Key_Escape);
    QTest::keyClick(&t.quick(), Qt::Key_Return);
    settle();
    // One check covers all five inputs above, since any of them closing the dialog would have
    // reset the row.
    EXPECT_EQ(t.props().delete_index(), 2);

    click(t, centre_of(in(names::delete_clip_dialog, "ConfirmDialogCancel")));
    EXPECT_EQ(t.props().delete_index(), -1);
    t.props().set_delete_index(1);
    settle();
    click(t, QPoint(20, 740));
    EXPECT_EQ(t.props().delete_index(), -1) << "a click on the scrim closes";
    EXPECT_TRUE(deleted.empty());
}

// Both confirmations can be pending at once. They are centred alike, so the buttons of one lie
// over the other, and the click shows which is on top.
TEST_F(Confirmations, StackingAndPages) {
    t.props().set_delete_index(1);
    t.props().set_delete_upload_id("cid-1");
    settle();
    QQuickItem* clip = dialog(names::delete_clip_dialog);
    QQuickItem* medal = dialog(names::delete_from_medal_dialog);
    ASSERT_TRUE(clip && medal);
    // The Medal confirmation lies above: its "Cancel" is what a click there reaches.
    click(t, centre_of(in(names::delete_from_medal_dialog, "ConfirmDialogCancel")));
    EXPECT_EQ(t.props().delete_upload_id(), "");
    EXPECT_EQ(t.props().delete_index(), 1) << "the clip confirmation shows again";
    EXPECT_NE(dialog(names::delete_clip_dialog), nullptr);

    // A pending clip row is asked about on any page.
    t.props().set_view_state(2);
    settle();
    EXPECT_NE(dialog(names::delete_clip_dialog), nullptr);
    // Confirms that the page did change, so the dialog does not depend on the library page being
    // there.
    EXPECT_EQ(t.item(names::library_page), nullptr);
}

}  // namespace
}  // namespace galvony::ui
