#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>

namespace galvony::ui {

// Paints the item's rectangle outside a rounded rectangle of the same size in one colour. The
// software scene graph clips to rectangles only, so a card rounds off what it holds by laying
// this, in the colour behind the card, over its corners. Only the four corners are drawn: an
// image the size of the whole card would be blended over it in every frame of a scroll.
class CornerMask : public QQuickItem {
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

    // The top-left corner at this radius, `scale` device pixels to a unit: what lies outside the
    // quarter circle in the colour, antialiased, the rest transparent.
    static QImage corner_image(qreal radius, const QColor& colour, qreal scale);

signals:
    void radius_changed();
    void colour_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

private:
    qreal radius_ = 0;
    QColor colour_{0, 0, 0, 255};
    bool corner_dirty_ = true;
};

}  // namespace galvony::ui
