#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>

namespace galvony::ui {

// Paints the item's rectangle outside a rounded rectangle of the same size in one colour. The
// software scene graph clips to rectangles only, so a card rounds off what it holds by laying
// this, in the colour behind the card, over its corners.
class CornerMask : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY radius_changed)
    Q_PROPERTY(QColor colour READ colour WRITE set_colour NOTIFY colour_changed)

public:
    explicit CornerMask(QQuickItem* parent = nullptr);

    qreal radius() const { return radius_; }
    void set_radius(qreal radius);
    QColor colour() const { return colour_; }
    void set_colour(const QColor& colour);

    void paint(QPainter* painter) override;

signals:
    void radius_changed();
    void colour_changed();

private:
    qreal radius_ = 0;
    QColor colour_{0, 0, 0, 255};
};

}  // namespace galvony::ui
