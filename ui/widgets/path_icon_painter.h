#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QSvgRenderer>

namespace galvony::ui {

// Draws a PathIcon's SVG path data on the CPU into the item's own picture. The software scene
// graph paints that picture like any other, inside every clip. A Shape would need a layer to be
// clipped, and a layer's picture made in a busy frame may never reach the screen.
class PathIconPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString commands READ commands WRITE set_commands NOTIFY commands_changed)
    // Pixels per unit of the 24-unit grid, and where the grid's origin lies in the item (both axes).
    Q_PROPERTY(qreal unit READ unit WRITE set_unit NOTIFY unit_changed)
    Q_PROPERTY(qreal origin READ origin WRITE set_origin NOTIFY origin_changed)
    // In grid units; 0 draws no stroke.
    Q_PROPERTY(qreal stroke_width READ stroke_width WRITE set_stroke_width NOTIFY stroke_width_changed)
    Q_PROPERTY(QColor stroke_colour READ stroke_colour WRITE set_stroke_colour NOTIFY stroke_colour_changed)
    Q_PROPERTY(QColor fill_colour READ fill_colour WRITE set_fill_colour NOTIFY fill_colour_changed)

public:
    explicit PathIconPainter(QQuickItem* parent = nullptr);

    QString commands() const { return commands_; }
    void set_commands(const QString& commands);
    qreal unit() const { return unit_; }
    void set_unit(qreal unit);
    qreal origin() const { return origin_; }
    void set_origin(qreal origin);
    qreal stroke_width() const { return stroke_width_; }
    void set_stroke_width(qreal width);
    QColor stroke_colour() const { return stroke_colour_; }
    void set_stroke_colour(const QColor& colour);
    QColor fill_colour() const { return fill_colour_; }
    void set_fill_colour(const QColor& colour);

    void paint(QPainter* painter) override;

    // The one-path SVG document that draws `commands` on the 24-unit grid in these colours.
    static QByteArray svg_document(const QString& commands, qreal stroke_width, const QColor& stroke,
                                   const QColor& fill);

signals:
    void commands_changed();
    void unit_changed();
    void origin_changed();
    void stroke_width_changed();
    void stroke_colour_changed();
    void fill_colour_changed();

private:
    // The path's look changed: parse again before the next paint.
    void restyle();

    QString commands_;
    qreal unit_ = 0;
    qreal origin_ = 0;
    qreal stroke_width_ = 0;
    QColor stroke_colour_{Qt::transparent};
    QColor fill_colour_{Qt::transparent};
    QSvgRenderer renderer_;
    bool parsed_ = false;
};

}  // namespace galvony::ui
