#include "corner_mask.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGImageNode>
#include <algorithm>
#include <cmath>
#include <memory>

namespace galvony::ui {
namespace {

// The four corners, which share one picture that lives as long as they do.
class CornersNode final : public QSGNode {
public:
    std::unique_ptr<QSGTexture> picture;
};

}  // namespace

CornerMask::CornerMask(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void CornerMask::set_radius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    corner_dirty_ = true;
    emit radius_changed();
    update();
}

void CornerMask::set_colour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    corner_dirty_ = true;
    emit colour_changed();
    update();
}

void CornerMask::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    // A box smaller than two radii rounds with a smaller one.
    if (new_geometry.size() != old_geometry.size()) corner_dirty_ = true;
    update();
}

QImage CornerMask::corner_image(qreal radius, const QColor& colour, qreal scale) {
    const int side = static_cast<int>(std::ceil(radius * scale));
    if (side <= 0) return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The rounded rectangle's top-left corner, as a whole box of twice the size would round it.
    const QRectF box(0, 0, 4 * radius, 4 * radius);
    QPainterPath outside;
    outside.addRect(box);
    QPainterPath inside;
    inside.addRoundedRect(box, radius, radius);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    painter.fillPath(outside.subtracted(inside), colour);
    return image;
}

QSGNode* CornerMask::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    const qreal radius = std::min({radius_, width() / 2, height() / 2});
    if (radius <= 0 || !window()) {
        delete old;
        return nullptr;
    }
    auto* root = static_cast<CornersNode*>(old);
    if (!root) {
        root = new CornersNode;
        // One image per corner, turned to face it.
        const QSGImageNode::TextureCoordinatesTransformMode mirrors[] = {
            QSGImageNode::NoTransform, QSGImageNode::MirrorHorizontally, QSGImageNode::MirrorVertically,
            QSGImageNode::MirrorHorizontally | QSGImageNode::MirrorVertically};
        for (const auto mirror : mirrors) {
            QSGImageNode* node = window()->createImageNode();
            node->setTextureCoordinatesTransform(mirror);
            node->setFiltering(QSGTexture::Linear);
            root->appendChildNode(node);
        }
        corner_dirty_ = true;
    }
    if (corner_dirty_) {
        // The corners keep their nodes and take the new picture. The software renderer learns where
        // a node is drawn (its transform and clip) from the nodes above it as it walks down to it;
        // a node put anew under this plain node would be drawn as if at the window's origin until
        // something above it moved.
        const QImage corner = corner_image(radius, colour_, window()->effectiveDevicePixelRatio());
        std::unique_ptr<QSGTexture> picture(window()->createTextureFromImage(corner));
        for (QSGNode* child = root->firstChild(); child; child = child->nextSibling()) {
            static_cast<QSGImageNode*>(child)->setTexture(picture.get());
        }
        root->picture = std::move(picture);
        corner_dirty_ = false;
    }
    // The software renderer draws a box (a rectangle, a clip) from its rounded near edge and its
    // rounded size, so at a fractional position its far edge can lie a pixel beyond the far edge
    // rounded on its own. The far corners therefore stand a whole number of device pixels from the
    // near ones, a rounded size away: every corner then rounds as the box it covers does.
    const qreal scale = window()->effectiveDevicePixelRatio();
    const qreal side = std::ceil(radius * scale);
    const qreal right = (qRound(width() * scale) - side) / scale;
    const qreal bottom = (qRound(height() * scale) - side) / scale;
    const QPointF places[] = {{0, 0}, {right, 0}, {0, bottom}, {right, bottom}};
    int corner = 0;
    for (QSGNode* child = root->firstChild(); child; child = child->nextSibling(), ++corner) {
        static_cast<QSGImageNode*>(child)->setRect(QRectF(places[corner], QSizeF(side, side) / scale));
    }
    return root;
}

}  // namespace galvony::ui
