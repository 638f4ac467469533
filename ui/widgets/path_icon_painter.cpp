/*
 * Draws an icon by wrapping its path commands in a small SVG document and letting the SVG renderer
 * paint it. Setters that change the document (commands, stroke, fill) go through restyle, which
 * marks the parsed document stale; the next paint builds and loads it anew. Unit and origin only
 * place the finished drawing, so their setters just ask for a repaint.
 */
#include "path_icon_painter.h"

#include <QPainter>

namespace galvony::ui {

namespace {

// An SVG paint and its opacity: "none" for a colour that shows nothing.
QString paint_of(const QColor& colour) {
    if (!colour.isValid() || colour.alpha() == 0) return QStringLiteral("none");
    return colour.name(QColor::HexRgb);
}

// QString::number ignores the locale, so the decimal separator is a point, as SVG needs.
QString number(qreal value) { return QString::number(value, 'g', 9); }

}  // namespace

PathIconPainter::PathIconPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // The painter's hint and the item's own property, which QML reads.
    setAntialiasing(true);
    QQuickItem::setAntialiasing(true);
}

// The commands are escaped because they land inside a quoted attribute, where a bare quote would
// end it and break the document.
QByteArray PathIconPainter::svg_document(const QString& commands, qreal stroke_width, const QColor& stroke,
                                         const QColor& fill) {
    const bool stroked = stroke_width > 0 && paint_of(stroke) != QLatin1String("none");
    // Mitre joins cut at twice the stroke width and round caps, as Qt Quick's own path items draw.
    const QString path =
        QStringLiteral(
            "<path d=\"%1\" fill=\"%2\" fill-opacity=\"%3\" stroke=\"%4\" stroke-opacity=\"%5\" stroke-width=\"%6\" "
            "stroke-linecap=\"round\" stroke-linejoin=\"miter\" stroke-miterlimit=\"2\" fill-rule=\"nonzero\"/>")
            .arg(commands.toHtmlEscaped(), paint_of(fill), number(fill.alphaF()),
                 stroked ? paint_of(stroke) : QStringLiteral("none"), number(stroke.alphaF()),
                 number(stroked ? stroke_width : 0));
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">%1</svg>")
        .arg(path)
        .toUtf8();
}

void PathIconPainter::set_commands(const QString& commands) {
    if (commands == commands_) return;
    commands_ = commands;
    emit commands_changed();
    restyle();
}

void PathIconPainter::set_unit(qreal unit) {
    if (unit == unit_) return;
    unit_ = unit;
    emit unit_changed();
    update();
}

void PathIconPainter::set_origin(qreal origin) {
    if (origin == origin_) return;
    origin_ = origin;
    emit origin_changed();
    update();
}

void PathIconPainter::set_stroke_width(qreal width) {
    if (width == stroke_width_) return;
    stroke_width_ = width;
    emit stroke_width_changed();
    restyle();
}

void PathIconPainter::set_stroke_colour(const QColor& colour) {
    if (colour == stroke_colour_) return;
    stroke_colour_ = colour;
    emit stroke_colour_changed();
    restyle();
}

void PathIconPainter::set_fill_colour(const QColor& colour) {
    if (colour == fill_colour_) return;
    fill_colour_ = colour;
    emit fill_colour_changed();
    restyle();
}

void PathIconPainter::restyle() {
    // Parsing waits for paint, so several properties changed together cost one parse.
    parsed_ = false;
    update();
}

void PathIconPainter::paint(QPainter* painter) {
    // Written as a negation so that a NaN unit is turned away too.
    if (commands_.isEmpty() || !(unit_ > 0)) return;
    if (!parsed_) {
        renderer_.load(svg_document(commands_, stroke_width_, stroke_colour_, fill_colour_));
        // Set even when loading failed, so bad commands are not parsed again on every paint, only
        // after the next restyle.
        parsed_ = true;
    }
    if (!renderer_.isValid()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The view box is 24 units wide, so with unit 2 and origin 3 the icon fills 48 by 48 from (3,
    // 3), and grid point (12, 12) lands at 27 on both axes.
    renderer_.render(painter, QRectF(origin_, origin_, 24 * unit_, 24 * unit_));
}

}  // namespace galvony::ui
