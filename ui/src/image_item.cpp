#include "image_item.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

namespace galvony::ui {

ImageItem::ImageItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void ImageItem::set_image(const QImage& image) {
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    image_dirty_ = true;
    emit image_changed();
    update();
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
        image_dirty_ = true;
    }
    if (image_dirty_) {
        node->setTexture(window()->createTextureFromImage(image_));
        image_dirty_ = false;
    }
    node->setRect(boundingRect());
    return node;
}

}  // namespace galvony::ui
