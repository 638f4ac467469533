#include "corner_mask.h"

#include <QPainter>
#include <QPainterPath>

namespace galvony::ui {

CornerMask::CornerMask(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void CornerMask::set_radius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    emit radius_changed();
    update();
}

void CornerMask::set_colour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    emit colour_changed();
    update();
}

void CornerMask::paint(QPainter* painter) {
    const QRectF box(0, 0, width(), height());
    if (box.isEmpty() || radius_ <= 0) return;
    QPainterPath outside;
    outside.addRect(box);
    QPainterPath inside;
    inside.addRoundedRect(box, radius_, radius_);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(outside.subtracted(inside), colour_);
}

}  // namespace galvony::ui
