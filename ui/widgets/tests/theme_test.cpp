// The colour table. The look is written in three alpha notations (#rrggbb, #aarrggbb with the
// alpha first, and alpha in words); each entry is checked against the notation it was given in.
#include "theme.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QMetaProperty>
#include <QQmlComponent>
#include <cstdint>
#include <memory>
#include <string>

#include "ui_test_support.h"

namespace galvony::ui {
namespace {

// Checks the Theme colours from C++ and from QML. Expected channels are built by from_hex and
// with_alpha while the static table initialises, before the tests run. The first test walks
// Theme's Qt properties by reflection, compares their number with the table, then reads each row's
// colour by name from a live Theme. The second pins how QColor itself parses eight digits, the
// rule from_hex relies on. The last reads a few values through a QML engine, so the QML route is
// covered as well as the C++ one.
struct Rgba {
    std::uint8_t r, g, b, a;
};

// "#rrggbb" is opaque; "#aarrggbb" puts the alpha first, as QML reads an eight-digit colour.
Rgba from_hex(std::string_view hex) {
    // The offset counts the leading '#', so the first pair of digits is at 1: in "#0d0e12",
    // byte(3) reads "0e" and gives 14. A pair that does not start with a hex digit makes std::stoi
    // throw, and during the table's static initialisation that ends the program before a test
    // runs.
    auto byte = [&](size_t at) {
        return static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
    };
    // Seven characters means '#' plus six digits. Every other length falls through to the
    // alpha-first form below, so the length is the only thing that picks the notation.
    if (hex.size() == 7) return {byte(1), byte(3), byte(5), 0xff};
    return {byte(3), byte(5), byte(7), byte(1)};
}

// For colours whose alpha is given in words or written last. "#d93f6412" with trailing alpha has
// to be split into "#d93f64" and 0x12; passed whole to from_hex it would give red 0x3f, green
// 0x64, blue 0x12 and alpha 0xd9.
Rgba with_alpha(std::string_view rgb_hex, std::uint8_t alpha) {
    Rgba c = from_hex(rgb_hex);
    c.a = alpha;
    return c;
}

struct Entry {
    // Must equal the Qt property name exactly, since the lookup is by string at run time and not
    // checked by the compiler.
    const char* name;
    // Only printed in the failure trace; it is never parsed or compared, so a changed colour needs
    // expected updated too.
    const char* as_written;
    Rgba expected;
};

// Fractional opacities are scaled by 255 and rounded to the nearest integer: 12 % is 30.6, hence
// 31, and 0.35 is 89.25, hence 89.
const Entry k_table[] = {
    {"background", "#0d0e12", from_hex("#0d0e12")},
    {"surface", "#232732", from_hex("#232732")},
    {"surface_border", "#343947", from_hex("#343947")},
    {"pill", "#15171d", from_hex("#15171d")},
    {"pill_border", "#252933", from_hex("#252933")},
    {"separator", "#343947", from_hex("#343947")},
    {"chip_hover", "#343947", from_hex("#343947")},
    {"chip_hover_border", "#4a5162", from_hex("#4a5162")},
    {"badge_info", "#343947", from_hex("#343947")},
    {"card", "#15171d", from_hex("#15171d")},
    {"card_hover", "#1b1e26", from_hex("#1b1e26")},
    {"card_border", "#252933", from_hex("#252933")},
    {"card_border_hover", "#d93f64 at 55 % opacity (alpha 140)", with_alpha("#d93f64", 140)},
    {"thumbnail_top", "#1e2230", from_hex("#1e2230")},
    {"thumbnail_scrim", "#000000 at 40 % (alpha 0x66)", with_alpha("#000000", 0x66)},
    {"badge_dark", "#000000 at 72 % (alpha 0xb8)", with_alpha("#000000", 0xb8)},
    {"badge_edit", "#f2c14e", from_hex("#f2c14e")},
    {"badge_edit_text", "#241a02", from_hex("#241a02")},
    {"dialog_scrim", "#000000 at alpha 0xa0", with_alpha("#000000", 0xa0)},
    {"dialog_shadow", "#000000 at alpha 0x90", with_alpha("#000000", 0x90)},
    {"text", "#eceef3", from_hex("#eceef3")},
    {"text_muted", "#a1a7b4", from_hex("#a1a7b4")},
    {"text_faint", "#666c7a", from_hex("#666c7a")},
    {"white", "#ffffff", from_hex("#ffffff")},
    {"accent", "#d93f64", from_hex("#d93f64")},
    {"accent_hover", "#e65a7d", from_hex("#e65a7d")},
    {"accent_pressed", "#bf3356", from_hex("#bf3356")},
    {"accent_tint", "#d93f64 at 12 % opacity", with_alpha("#d93f64", 31)},
    {"accent_selected", "#d93f6412 (the accent at alpha 0.07)", with_alpha("#d93f64", 0x12)},
    {"accent_badge", "#d93f6429 (the accent at alpha 0.16)", with_alpha("#d93f64", 0x29)},
    {"accent_locked", "#d93f6466 (the accent at alpha 0.4)", with_alpha("#d93f64", 0x66)},
    {"danger", "#e5484d", from_hex("#e5484d")},
    {"danger_hover", "#ee5a5f", from_hex("#ee5a5f")},
    {"danger_pressed", "#c63a3f", from_hex("#c63a3f")},
    {"option_hover", "#08ffffff (white at alpha 8 of 255)", from_hex("#08ffffff")},
    {"icon_button_hover", "#ffffff at alpha 0x10", with_alpha("#ffffff", 0x10)},
    {"icon_button_pressed", "#1cffffff (white at alpha 28)", from_hex("#1cffffff")},
    {"shadow", "#80000000 (black at alpha 128)", from_hex("#80000000")},
    {"button_fill", "#1b1e26", from_hex("#1b1e26")},
    {"accent_disabled", "#d93f64 at alpha 0.35", with_alpha("#d93f64", 89)},
    {"accent_focus", "#d93f64 at alpha 0.8", with_alpha("#d93f64", 204)},
    {"accent_selection", "#d93f64 at alpha 0.45", with_alpha("#d93f64", 115)},
    {"white_disabled", "#a0ffffff (white with alpha 160)", from_hex("#a0ffffff")},
    {"provider_hover", "#232732 at 60 % alpha", with_alpha("#232732", 153)},
    {"knob_shadow", "#000000 at alpha 0x60", with_alpha("#000000", 0x60)},
    {"transparent", "transparent", {0, 0, 0, 0}},
    {"preview_fill", "#07080a", from_hex("#07080a")},
    {"lane_fill", "#181b22", from_hex("#181b22")},
    {"video_lane_border", "#3a2a35", from_hex("#3a2a35")},
    {"video_lane_left", "#2a1d26", from_hex("#2a1d26")},
    {"video_lane_right", "#22202c", from_hex("#22202c")},
    {"timeline_shade", "#0b0c10 at 200/255", with_alpha("#0b0c10", 200)},
    {"selection", "#f2c14e", from_hex("#f2c14e")},
    {"selection_hover", "#ffd877", from_hex("#ffd877")},
    {"selection_tint", "#f2c14e at 12 % opacity", with_alpha("#f2c14e", 31)},
    {"handle_grip", "#000000 at 112/255", with_alpha("#000000", 112)},
    {"track_mic", "#8fb0ff", from_hex("#8fb0ff")},
    {"track_call", "#9b8cff", from_hex("#9b8cff")},
    {"lane_centre", "white at alpha 16", with_alpha("#ffffff", 16)},
    {"slider_track", "white at alpha 24", with_alpha("#ffffff", 24)},
    {"slider_mark", "white at alpha 48", with_alpha("#ffffff", 48)},
    {"overlay_frame", "#ffffffa0", with_alpha("#ffffff", 0xa0)},
    {"progress_track", "#0d0e12", from_hex("#0d0e12")},
};

TEST(Theme, ColoursMatchTheTable) {
    const QMetaObject& meta = Theme::staticMetaObject;
    Theme theme;
    int colours = 0;
    // Starting at propertyOffset skips what Theme inherits, such as QObject's objectName.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        // Properties of other types, such as the font_family string, are not counted and need no
        // row.
        if (meta.property(i).metaType() == QMetaType::fromType<QColor>()) ++colours;
    }
    // Catches a colour added to Theme without a row; the lookup in the loop catches a row whose
    // property is gone. A mismatch here does not stop the rows from being checked.
    EXPECT_EQ(colours, static_cast<int>(std::size(k_table))) << "every theme colour has a row";

    for (const Entry& e : k_table) {
        SCOPED_TRACE(std::string(e.name) + " = " + e.as_written);
        const int index = meta.indexOfProperty(e.name);
        // indexOfProperty returns -1 for an unknown name, which must not reach property(). The
        // assertion leaves the whole test, so later rows go unchecked until the name is fixed.
        ASSERT_GE(index, 0);
        const QColor c = meta.property(index).read(&theme).value<QColor>();
        EXPECT_EQ(c.red(), e.expected.r);
        EXPECT_EQ(c.green(), e.expected.g);
        EXPECT_EQ(c.blue(), e.expected.b);
        EXPECT_EQ(c.alpha(), e.expected.a);
    }
}

TEST(Theme, EightDigitLiteralsPutTheAlphaFirst) {
    // The trap the theme avoids: an eight-digit literal is read alpha first, not last.
    EXPECT_EQ(QColor("#80000000").alpha(), 0x80);
    // Tells the two orders apart: read alpha last, this literal would have red 0x80 and alpha 0.
    EXPECT_EQ(QColor("#80000000").red(), 0);
    EXPECT_EQ(QColor("#08ffffff").alpha(), 8);
}

TEST(Theme, QmlSeesTheSameColours) {
    // Declared first so that it is destroyed last: the component and the object made from it use
    // this window's engine.
    testing::TestWindow t;
    ASSERT_TRUE(t.window);
    QQmlComponent component(&t.window->engine());
    component.setData(
        "import QtQuick\nimport Galvony.Ui\n"
        "QtObject { property color shadow: Theme.shadow; property color tint: Theme.accent_tint;"
        " property string family: Theme.font_family }",
        QUrl("qrc:/theme.qml"));
    // create() hands ownership to the caller. It returns null when the QML fails to compile, for
    // instance on an unresolved import, and the assertion then prints the component's error text.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    const QColor shadow = object->property("shadow").value<QColor>();
    // The same values as the table's shadow and accent_tint rows, so a change to either colour has
    // to be made in both places.
    EXPECT_EQ(shadow, QColor(0, 0, 0, 128));
    EXPECT_EQ(object->property("tint").value<QColor>(), QColor(0xd9, 0x3f, 0x64, 31));
    EXPECT_EQ(object->property("family").toString(), "Segoe UI");
}

}  // namespace
}  // namespace galvony::ui
