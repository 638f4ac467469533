/*
 * Draws a QImage through one scene graph image node. The setters only store the new value, emit
 * the change and call update(); updatePaintNode later uploads the texture, if image_dirty_ asks
 * for it, and sets the rectangles.
 */
#include "image_item.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <algorithm>

namespace galvony::ui {

ImageItem::ImageItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void ImageItem::set_image(const QImage& image) {
    // The key identifies the shared pixel data, so an equal picture built separately still counts
    // as new.
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    image_dirty_ = true;
    emit image_changed();
    update();
}

void ImageItem::set_cover(bool cover) {
    if (cover == cover_) return;
    cover_ = cover;
    emit cover_changed();
    update();
}

QRectF ImageItem::cover_source(QSizeF image, QSizeF box) {
    const QRectF whole(QPointF(0, 0), image);
    if (image.isEmpty() || box.isEmpty()) return whole;
    // Scale so that both sides reach the box, then take the box's worth from the middle.
    const qreal scale = std::max(box.width() / image.width(), box.height() / image.height());
    // Image 200x100 in box 100x100: scale 1, part 100x100, taken from x = 50.
    const QSizeF part(std::min(image.width(), box.width() / scale), std::min(image.height(), box.height() / scale));
    return QRectF(QPointF((image.width() - part.width()) / 2, (image.height() - part.height()) / 2), part);
}

QSGNode* ImageItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    if (image_.isNull() || width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        // A fresh node has no texture, even when the image was already uploaded to a node since
        // deleted.
        image_dirty_ = true;
    }
    if (image_dirty_) {
        node->setTexture(window()->createTextureFromImage(image_));
        image_dirty_ = false;
    }
    node->setRect(boundingRect());
    node->setSourceRect(cover_ ? cover_source(image_.size(), size()) : QRectF(QPointF(0, 0), image_.size()));
    return node;
}

}  // namespace galvony::ui
