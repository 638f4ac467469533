// The shared widgets on their own: TextLabel, PathIcon, Select, DangerButton, the card shadow and the
// corner mask.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "card_shadow.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::QmlScene;
using testing::scene_rect;
using testing::settle;

// The body is pasted into the braces of a Window, so it must be one or more complete QML objects.
// The imports come first and cover QtQuick, its layouts and the widgets' own module. The window is
// 700 by 200, so the coordinates the tests click or sample must stay within that.
QByteArray scene(const QByteArray& body) {
    return "import QtQuick\nimport QtQuick.Layouts\nimport Galvony.Ui\n"
           "Window { width: 700; height: 200; color: Theme.background\n" +
           body + "\n}";
}

// A label is a wrapper around an inner Text item, and font, colour and natural text size are read
// from that inner item. The search covers all descendants and gives null when there is none, which
// the callers here do not check before using the result.
QQuickItem* inner_text(QQuickItem* label) { return label->findChild<QQuickItem*>("TextLabelText"); }

TEST(TextLabel, DefaultsAndNaturalSize) {
    QmlScene s(scene(R"(TextLabel { objectName: "label"; text: "Recording 123" })"));
    QQuickItem* label = s.item("label");
    ASSERT_NE(label, nullptr);
    QQuickItem* text = inner_text(label);
    const QFont font = text->property("font").value<QFont>();
    EXPECT_EQ(font.family(), "Segoe UI");
    EXPECT_EQ(font.pixelSize(), 13);
    EXPECT_EQ(text->property("color").value<QColor>(), QColor(0xec, 0xee, 0xf3));
    EXPECT_EQ(text->property("verticalAlignment").toInt(), Qt::AlignVCenter);
    EXPECT_EQ(text->property("textFormat").toInt(), 0) << "Text.PlainText";
    // The wrapper rounds the text's natural size up to whole pixels: a text 84.3 wide would give a
    // label of 85. Rounding down instead would cut off part of the last glyph.
    EXPECT_EQ(label->width(), std::ceil(text->implicitWidth()));
    EXPECT_EQ(label->height(), std::ceil(text->implicitHeight()));
    EXPECT_EQ(label->width(), std::floor(label->width()));
    // "Segoe UI" stands in for Inter here.
    const QString resolved = QFontInfo(font).family();
    EXPECT_TRUE(resolved == "Inter" || resolved == "Segoe UI") << resolved.toStdString();
}

TEST(TextLabel, OutsideTextIsShownLiterally) {
    QmlScene s(scene(R"(Column {
        TextLabel { objectName: "markup"; text: "<b>x</b>" }
        TextLabel { objectName: "plain"; text: "x" }
        TextLabel { objectName: "literal"; text: "&lt;b&gt;x&lt;/b&gt;" } })"));
    // One character's width is the yardstick. Read as markup, "<b>x</b>" would be about one x
    // wide; shown as typed it has eight characters, hence more than four times. The entity version
    // has twenty, and would only match the markup label's width if its entities were decoded.
    const qreal x = s.item("plain")->implicitWidth();
    EXPECT_GT(s.item("markup")->implicitWidth(), 4 * x);
    EXPECT_GT(s.item("literal")->implicitWidth(), s.item("markup")->implicitWidth()) << "entities stay as typed";
}

TEST(TextLabel, ElidingLabelsMayBeSqueezedClippingOnesMayNot) {
    // Three layouts too narrow for their text. The first leaves room for some of it, the second is
    // narrower than even an ellipsis, so it shows the label's minimum width, and the third holds a
    // label with the default overflow.
    QmlScene s(scene(R"(Column {
        RowLayout { width: 40
            TextLabel { objectName: "eliding"; Layout.fillWidth: true; overflow: TextLabel.Elide; text: "A long game title" } }
        RowLayout { width: 1
            TextLabel { objectName: "squeezed"; Layout.fillWidth: true; overflow: TextLabel.Elide; text: "A long game title" } }
        RowLayout { width: 40
            TextLabel { objectName: "clipping"; Layout.fillWidth: true; text: "A long game title" } } })"));
    QQuickItem* eliding = s.item("eliding");
    EXPECT_EQ(eliding->width(), 40);
    EXPECT_TRUE(inner_text(eliding)->property("truncated").toBool());
    const QFontMetricsF metrics(inner_text(eliding)->property("font").value<QFont>());
    // U+2026 is the ellipsis. Its advance is measured with the label's own font, so the expected
    // width follows whatever font was resolved, and it is rounded up because label widths are
    // whole pixels. The layout asks for 1 pixel and the label stops at this minimum.
    EXPECT_EQ(s.item("squeezed")->width(), std::ceil(metrics.horizontalAdvance(QString(QChar(0x2026)))))
        << "down to the ellipsis, no further";
    QQuickItem* clipping = s.item("clipping");
    // The clipping label also has fillWidth, yet it sticks out of its 40 pixel layout rather than
    // shrinking, because its minimum is its full natural width.
    EXPECT_EQ(clipping->width(), clipping->implicitWidth()) << "a clipping label keeps its text's width";
}

TEST(TextLabel, AWrappingLabelReportsTheHeightOfItsWrappedText) {
    QmlScene s(scene(R"(Column {
        TextLabel { objectName: "one_line"; text: "Moved to Trash" }
        TextLabel { objectName: "wrapped"; width: 60; wrapping: true; text: "Moved to Trash and then some more" }
        TextLabel { objectName: "unwrapped"; width: 60; text: "Moved to Trash and then some more" } })"));
    const qreal line = s.item("one_line")->height();
    // The single line's height was already rounded up before being tripled, so a pixel of slack is
    // allowed. This is a lower bound only: wrapping into more than three lines passes too.
    EXPECT_GE(s.item("wrapped")->implicitHeight(), 3 * line - 1);
    EXPECT_EQ(s.item("unwrapped")->implicitHeight(), line) << "labels never wrap unless asked";
}

TEST(PathIcon, DefaultsAndFill) {
    QmlScene s(scene(R"(PathIcon { objectName: "icon"; commands: "M0 12 L24 12" })"));
    QQuickItem* icon = s.item("icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width(), 18);
    EXPECT_EQ(icon->height(), 18);
    EXPECT_EQ(icon->implicitWidth(), 0) << "no size preference of its own";
    QQuickItem* shape = icon->findChild<QQuickItem*>("PathIconShape");
    ASSERT_NE(shape, nullptr);
    EXPECT_TRUE(shape->antialiasing());
    // Paths are given on a grid of 24 units. The grid is scaled to the box less one stroke width,
    // so half a stroke fits on each side: (18 - 1.8) / 24 = 0.675 pixels per unit, starting 0.9
    // pixels in.
    const qreal unit = (18 - 1.8) / 24;
    EXPECT_NEAR(shape->property("unit").toReal(), unit, 1e-6);
    EXPECT_NEAR(shape->property("origin").toReal(), 0.9, 1e-6);
    // The shape holds its stroke width in grid units, about 2.667 here, so it is multiplied by the
    // unit to get back to 1.8 pixels.
    EXPECT_NEAR(shape->property("stroke_width").toReal() * unit, 1.8, 1e-6);
    EXPECT_EQ(shape->property("stroke_colour").value<QColor>(), QColor(0xec, 0xee, 0xf3));
    EXPECT_EQ(shape->property("fill_colour").value<QColor>().alpha(), 0);

    // Filling is exclusive: the icon's colour moves from the stroke to the fill, and the stroke
    // becomes both transparent and zero wide. Setting it on a live icon also checks that the shape
    // follows the change.
    icon->setProperty("filled", true);
    EXPECT_EQ(shape->property("fill_colour").value<QColor>(), QColor(0xec, 0xee, 0xf3));
    EXPECT_EQ(shape->property("stroke_colour").value<QColor>().alpha(), 0);
    EXPECT_EQ(shape->property("stroke_width").toReal(), 0);
}

TEST(PathIcon, AStrokeAlongTheGridsEdgeStaysInsideTheBox) {
    // The box covers pixels 10 to 39 both ways. With a stroke of 2.6 the line itself runs from
    // 11.3 to 38.7, and its round ends add 1.3 on each side, which reaches 10 and 40 exactly.
    QmlScene s(scene(R"(PathIcon { objectName: "icon"; x: 10; y: 10; width: 30; height: 30; stroke_width: 2.6
                                   colour: "white"; commands: "M0 12 L24 12" })"));
    settle();
    // Item coordinates are used directly as pixel positions in the grabbed image, which holds
    // while one logical pixel is one image pixel.
    const QImage image = s.window->grabWindow();
    // The line runs across the whole box at its middle: its round ends reach the box's edges, not past them.
    const int mid = 10 + 15;
    EXPECT_GT(qGray(image.pixel(10, mid)), 100) << "left end inside the box";
    EXPECT_GT(qGray(image.pixel(39, mid)), 100) << "right end inside the box";
    // Columns 9 and 40, right beside the box, are not sampled, which leaves room for antialiasing.
    // The first columns that must be dark are 8 and 41.
    EXPECT_LT(qGray(image.pixel(8, mid)), 40) << "nothing left of the box";
    EXPECT_LT(qGray(image.pixel(41, mid)), 40) << "nothing right of the box";
}

TEST(PathIcon, ANewPathIsDrawnWhetherOrNotTheIconMoves) {
    // The play button's icon turns to pause and shifts a pixel at once; other icons only change path.
    QmlScene s(scene(R"(Item { id: owner; objectName: "owner"; property bool flipped: false
        PathIcon { objectName: "moving"; x: owner.flipped ? 11 : 10; y: 10; width: 48; height: 48
                   stroke_width: 0; filled: true; colour: "white"
                   commands: owner.flipped ? "M14 0 H24 V24 H14 Z" : "M0 0 H10 V24 H0 Z" }
        PathIcon { objectName: "still"; x: 100; y: 10; width: 48; height: 48
                   stroke_width: 0; filled: true; colour: "white"
                   commands: owner.flipped ? "M14 0 H24 V24 H14 Z" : "M0 0 H10 V24 H0 Z" } })"));
    // The icons start unflipped, so each pass is a real change, and the last returns to a path
    // that was already drawn once.
    for (const bool flipped : {true, false, true}) {
        SCOPED_TRACE(flipped);
        s.item("owner")->setProperty("flipped", flipped);
        settle();
        const QImage image = s.window->grabWindow();
        for (const char* name : {"moving", "still"}) {
            // Read after the flip, because the moving icon goes from 10 to 11 while the other
            // stays at 100.
            const int x = static_cast<int>(s.item(name)->x());
            // With no stroke, 48 pixels over 24 units is 2 pixels per unit: the left bar covers 0
            // to 20 and the right one 28 to 48. Offsets 8 and 40 fall well inside them, and 34 is
            // the icon's middle row. Comparing with the flag checks both that the new bar is there
            // and that the old one is gone.
            EXPECT_EQ(qGray(image.pixel(x + 8, 34)) > 200, !flipped) << name << ": left half";
            EXPECT_EQ(qGray(image.pixel(x + 40, 34)) > 200, flipped) << name << ": right half";
        }
    }
}

// The select is linked both ways with a property of its owner: the binding carries the owner's
// value in, and the change handler writes the select's value back. Reported picks are collected
// separately, so a test can tell a change of value from a report by the user's click. Each test
// gets a new scene, starting at index 1 with no picks.
struct SelectTest : ::testing::Test {
    QmlScene s{scene(R"(
        Item { id: owner; objectName: "owner"; anchors.fill: parent
            property int linked: 1
            property var picks: []
            Select { objectName: "select"; x: 10; y: 10
                options: ["Native", "1440p", "1080p", "720p"]
                current: owner.linked
                onCurrentChanged: owner.linked = current
                onSelected: (index) => owner.picks = owner.picks.concat([index]) } })")};

    // Sorting by x makes the index mean the place from left to right, whatever order the search
    // returns. An index past the last option gives null, which click() and chosen() pass on
    // unchecked, so tests must keep to 0 to 3.
    QQuickItem* option(int index) {
        QList<QQuickItem*> options;
        for (QQuickItem* item : testing::find_items(s.window->contentItem(), "SelectOption")) options << item;
        std::sort(options.begin(), options.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
        return index < options.size() ? options[index] : nullptr;
    }
    void click(int index) { QTest::mouseClick(s.window, Qt::LeftButton, {}, testing::centre_of(option(index))); }
    // The indices in the order they were reported, so comparing the whole list checks how often a
    // report came as well as what it said.
    QList<int> picks() {
        QList<int> out;
        for (const QVariant& v : s.item("owner")->property("picks").toList()) out << v.toInt();
        return out;
    }
    int linked() { return s.item("owner")->property("linked").toInt(); }
    int current() { return s.item("select")->property("current").toInt(); }
    bool chosen(int index) { return option(index)->property("chosen").toBool(); }
};

TEST_F(SelectTest, ClickingAnotherOptionMovesTheLinkAndThenReports) {
    // Checked first with an assertion, since the helpers would dereference a null option if the
    // four had not been created.
    ASSERT_NE(option(3), nullptr);
    EXPECT_TRUE(chosen(1));
    click(2);
    EXPECT_EQ(current(), 2);
    EXPECT_EQ(linked(), 2);
    EXPECT_TRUE(chosen(2));
    EXPECT_FALSE(chosen(1));
    // Exactly one entry: the write back to the owner feeds the binding again, and that must not
    // cause a second report.
    EXPECT_EQ(picks(), QList<int>{2});
}

TEST_F(SelectTest, ClickingTheChosenOptionDoesNothing) {
    click(1);
    EXPECT_EQ(current(), 1);
    EXPECT_TRUE(picks().isEmpty());
}

TEST_F(SelectTest, SettingTheLinkedPropertyMovesTheHighlightWithoutReporting) {
    // The click comes first on purpose. A QML assignment to a bound property replaces its binding,
    // so a select that set its value that way would no longer follow the owner when 3 is written
    // next.
    click(0);
    s.item("owner")->setProperty("linked", 3);
    EXPECT_EQ(current(), 3) << "the link survives a click";
    EXPECT_TRUE(chosen(3));
    // Only the click's 0 is listed; the 3 set from outside moved the highlight but was not a pick.
    EXPECT_EQ(picks(), QList<int>{0});
}

TEST_F(SelectTest, AnOutOfRangeIndexHighlightsNothingAndAnyClickPicks) {
    // Nine is past the four options. A click on option 1 then counts as a change, although 1 was
    // the value before.
    s.item("owner")->setProperty("linked", 9);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(chosen(i)) << i;
    click(1);
    EXPECT_EQ(linked(), 1);
    EXPECT_EQ(picks(), QList<int>{1});
}

TEST_F(SelectTest, LayoutAndLook) {
    QQuickItem* select = s.item("select");
    EXPECT_EQ(select->height(), 36);
    for (int i = 0; i < 4; ++i) {
        QQuickItem* o = option(i);
        // Mapped into the select's own coordinates, so the check does not depend on what items lie
        // between the select and its options. The numbers add up to its height: 3 + 30 + 3 = 36.
        const QRectF r = o->mapRectToItem(select, QRectF(0, 0, o->width(), o->height()));
        EXPECT_EQ(r.y(), 3) << i;
        EXPECT_EQ(r.height(), 30) << i;
    }
    // The options' backgrounds: chosen, hovered, plain.
    auto background = [&](int i) {
        return option(i)->findChild<QQuickItem*>("SelectOptionBackground")->property("color").value<QColor>();
    };
    // Backgrounds fade between colours, so the checks here wait for the final colour instead of
    // comparing at once.
    EXPECT_ENDS_AT(background(1), QColor(0x23, 0x27, 0x32));
    EXPECT_ENDS_AT(background(2).alpha(), 0);
    QTest::mouseMove(s.window, testing::centre_of(option(2)));
    EXPECT_ENDS_AT(background(2), QColor(255, 255, 255, 8));
    QTest::mouseMove(s.window, testing::centre_of(option(1)));
    // The option left fades out over the same time as a change on the chosen one would take.
    EXPECT_ENDS_AT(background(2), QColor(0, 0, 0, 0));
    EXPECT_EQ(background(1), QColor(0x23, 0x27, 0x32)) << "hovering the chosen one changes nothing";
}

TEST(SelectWidths, EveryOptionIsAtLeastAsWideAsItsTextAndCentresIt) {
    QmlScene s(
        scene(R"(Select { objectName: "select"; x: 10; y: 10; options: ["A", "A much longer option", "Mid"] })"));
    QQuickItem* select = s.item("select");
    qreal sum = 0;
    int count = 0;
    for (QQuickItem* o : testing::find_items(s.window->contentItem(), "SelectOption")) {
        QQuickItem* label = nullptr;
        for (QQuickItem* child : o->childItems()) {
            // The option's label is the direct child that contains the inner text item; the
            // background has none and is passed over.
            if (child->findChild<QQuickItem*>("TextLabelText")) label = child;
        }
        ASSERT_NE(label, nullptr);
        EXPECT_GE(o->width(), label->width());
        EXPECT_EQ(label->x(), (o->width() - label->width()) / 2);
        EXPECT_EQ(label->y(), (30 - label->height()) / 2);
        sum += label->width();
        ++count;
    }
    EXPECT_EQ(count, 3);
    // No width is given, so this is the natural size. Labels of 8, 120 and 22 pixels would make
    // 150 + 6 + 6 = 162.
    EXPECT_EQ(select->width(), sum + 2 * 3 + 6) << "texts, two gaps and the padding";
}

TEST(SelectWidths, GivenTheRoomTheOptionsShareTheWidthEqually) {
    struct Case {
        const char* options;
        int width;
    };
    const Case cases[] = {
        {R"(["Unlisted", "Public", "Private"])", 412},
        {R"(["Authenticator", "Recovery code"])", 300},
        {R"(["15 s", "30 s", "1 min", "2 min", "5 min"])", 300},
    };
    for (const Case& c : cases) {
        QmlScene s(scene(QByteArray(R"(Select { objectName: "select"; x: 10; y: 10; width: )") +
                         QByteArray::number(c.width) + "; options: " + c.options + " }"));
        QQuickItem* select = s.item("select");
        ASSERT_NE(select, nullptr) << c.options;
        settle();
        QList<QQuickItem*> options;
        for (QQuickItem* item : testing::find_items(select, "SelectOption")) options << item;
        std::sort(options.begin(), options.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
        const auto n = static_cast<double>(options.size());
        // 3 px padding at both ends and 3 px between options; the rest in equal shares of whole
        // pixels.
        const double share = (c.width - 6 - 3 * (n - 1)) / n;
        // The place where the next option has to start. Each right edge plus the gap of 3 gives
        // the next one, so a gap, an overlap or a lost pixel shows up at the option where it
        // happens.
        double x = 3;
        for (int i = 0; i < options.size(); ++i) {
            const QRectF r = options[i]->mapRectToItem(select, QRectF(0, 0, options[i]->width(), 30));
            EXPECT_LT(std::abs(r.width() - share), 1) << c.options << " option " << i;
            EXPECT_EQ(r.x(), x) << c.options << " option " << i;
            x = r.right() + 3;
        }
        // After the last option the added 3 stands for the end padding, so the walk must land on
        // the full width. If no options were found, x would still be 3 and this would fail.
        EXPECT_EQ(x, c.width) << c.options << ": the last option ends at the padding";
    }
}

TEST(DangerButton, SizeLookAndClicks) {
    QmlScene s(scene(R"(DangerButton { objectName: "danger"; x: 20; y: 20; text: "Delete"
                                       property int clicks: 0; onClicked: clicks++ })"));
    QQuickItem* button = s.item("danger");
    ASSERT_NE(button, nullptr);
    QQuickItem* label = nullptr;
    for (QQuickItem* child : button->childItems()) {
        if (child->findChild<QQuickItem*>("TextLabelText")) label = child;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(button->height(), 36);
    // The text has 18 pixels on each side, so the button grows with its label.
    EXPECT_EQ(button->width(), label->width() + 36);
    EXPECT_EQ(label->x(), 18);
    EXPECT_EQ(label->y(), (36 - label->height()) / 2);
    // Reads the property afresh at each call. The checks compare straight after each mouse event,
    // so the button's colour has to change at once, without a fade.
    auto colour = [&] { return button->property("color").value<QColor>(); };
    EXPECT_EQ(colour(), QColor(0xe5, 0x48, 0x4d));
    const QPoint centre = testing::centre_of(button);
    QTest::mouseMove(s.window, centre);
    EXPECT_EQ(colour(), QColor(0xee, 0x5a, 0x5f));
    QTest::mousePress(s.window, Qt::LeftButton, {}, centre);
    EXPECT_EQ(colour(), QColor(0xc6, 0x3a, 0x3f));
    QTest::mouseRelease(s.window, Qt::LeftButton, {}, centre);
    EXPECT_EQ(button->property("clicks").toInt(), 1);
    // Released outside: no click.
    QTest::mousePress(s.window, Qt::LeftButton, {}, centre);
    // This point is inside the window but well away from the button. The press began on the
    // button, and the release elsewhere has to cancel it.
    QTest::mouseMove(s.window, QPoint(400, 150));
    QTest::mouseRelease(s.window, Qt::LeftButton, {}, QPoint(400, 150));
    // Still the 1 from the first, completed click.
    EXPECT_EQ(button->property("clicks").toInt(), 1);
    // Back to the resting colour, so neither the pressed nor the hovered look is left behind.
    EXPECT_EQ(colour(), QColor(0xe5, 0x48, 0x4d));
}

TEST(CardShadow, SoftAroundTheCardAndFullBehindIt) {
    const QImage image = shadow_image(QSizeF(100, 40), 20, 18, QColor(0, 0, 0, 128));
    // The image is the card plus the blur's reach of 18 on every side: 100 + 36 by 40 + 36. The
    // card's corner is therefore at (18, 18) and its middle at (68, 38). This is an assertion
    // because the checks below read fixed positions.
    ASSERT_EQ(image.size(), QSize(136, 76));
    auto alpha = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
    EXPECT_NEAR(alpha(68, 38), 128, 20) << "behind the card's middle";
    EXPECT_LT(alpha(0, 38), 8) << "faded out at the blur's reach";
    EXPECT_LT(alpha(0, 0), 2) << "corners are clear";
    EXPECT_GT(alpha(18, 38), 20) << "soft at the card's edge";
    EXPECT_LT(alpha(18, 38), alpha(30, 38));
    // Columns 10 and 125 mirror each other in an image 136 wide, since 10 + 125 = 135, its last
    // column.
    EXPECT_EQ(alpha(10, 38), alpha(125, 38)) << "symmetric";
    // A card without width has no shadow, and the result is a null image rather than a bare blur.
    EXPECT_TRUE(shadow_image(QSizeF(0, 40), 20, 18, Qt::black).isNull());
}

// A corner mask paints what lies outside its rounding in its colour, and a new colour, radius or size
// is drawn where the mask stands in the next frame, though nothing above it has moved.
TEST(CornerMask, ANewColourRadiusOrSizeIsDrawnWhereTheMaskStands) {
    // Built without the scene helper because the pixel checks need three plain colours that cannot
    // be confused: black for the window, lime for the box and the mask's own.
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\n"
        "Window { width: 300; height: 200; color: \"black\"\n"
        "  Rectangle { objectName: \"box\"; x: 40; y: 30; width: 200; height: 120; color: \"lime\"\n"
        "    CornerMask { objectName: \"mask\"; anchors.fill: parent; radius: 12; colour: \"red\" } } }");
    QQuickItem* box = s.item("box");
    QQuickItem* mask = s.item("mask");
    struct Step {
        const char* what;
        QColor colour;
        qreal radius;
        QSizeF size;
    };
    // Each step after the first changes one thing only, so a failure names the change that was not
    // redrawn. The first repeats the values the scene was made with.
    const Step steps[] = {
        {"made", Qt::red, 12, {200, 120}},
        {"new colour", Qt::blue, 12, {200, 120}},
        {"new radius", Qt::blue, 20, {200, 120}},
        {"new size", Qt::blue, 20, {161, 101}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        mask->setProperty("colour", step.colour);
        mask->setProperty("radius", step.radius);
        // Only the box is resized; the mask follows through its anchors.
        box->setSize(step.size);
        settle();
        const QImage shot = s.window->grabWindow();
        const QRect at = scene_rect(box).toRect();
        // A pixel in from each corner lies outside the rounding; the rounding's centre inside it.
        const int in = int(step.radius);
        const struct {
            QPoint corner;
            QPoint inward;
        } corners[] = {
            {at.topLeft(), {1, 1}}, {at.topRight(), {-1, 1}}, {at.bottomLeft(), {1, -1}}, {at.bottomRight(), {-1, -1}}};
        for (const auto& c : corners) {
            // QRect's right and bottom corners are the last pixels inside, such as x = 40 + 200 -
            // 1 = 239, so stepping inward by one works alike for all four.
            EXPECT_EQ(QColor(shot.pixel(c.corner + c.inward)), step.colour) << c.corner.x() << ", " << c.corner.y();
            // Qt::green is pure green, the same colour QML calls "lime"; QML's own "green" is
            // darker.
            EXPECT_EQ(QColor(shot.pixel(c.corner + in * c.inward)), QColor(Qt::green));
        }
        // Nothing of the mask anywhere else.
        int stray = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                // The box's rectangle is taken anew in each step, so after it shrinks to 161 by
                // 101 this also catches anything left from the larger size.
                if (!at.contains(x, y) && QColor(shot.pixel(x, y)) != QColor(Qt::black)) ++stray;
            }
        }
        EXPECT_EQ(stray, 0) << "pixels drawn outside the box";
    }
}

}  // namespace
}  // namespace galvony::ui
