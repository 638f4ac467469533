#include "image_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <algorithm>

#include "accessible_attached.h"

namespace galvony::ui {

ImageItem::ImageItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void ImageItem::set_image(const QImage& image) {
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    image_dirty_ = true;
    emit image_changed();
    update();
    expose_picture();
}

bool ImageItem::has_picture() const { return !image_.isNull() && isVisible() && width() > 0 && height() > 0; }

void ImageItem::expose_picture() {
    // As an empty label is, a picture not yet there is no node. A tool that met the node then
    // would keep what it read of it, a node with no place (no Component interface, no states),
    // long after the picture came: screen readers keep what they read.
    if (QObject* attached = accessible_attached(this)) attached->setProperty("ignored", !has_picture());
}

void ImageItem::componentComplete() {
    QQuickItem::componentComplete();
    expose_picture();
}

void ImageItem::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry.size() != old_geometry.size()) expose_picture();
}

void ImageItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemVisibleHasChanged) expose_picture();
}

void ImageItem::set_cover(bool cover) {
    if (cover == cover_) return;
    cover_ = cover;
    image_dirty_ = true;
    emit cover_changed();
    update();
}

void ImageItem::set_fit(bool fit) {
    if (fit == fit_) return;
    fit_ = fit;
    emit fit_changed();
    update();
}

void ImageItem::set_tint(const QColor& tint) {
    if (tint == tint_) return;
    tint_ = tint;
    image_dirty_ = true;
    emit tint_changed();
    update();
}

QRectF ImageItem::fit_target(QSizeF image, QSizeF box) {
    const QRectF whole(QPointF(0, 0), box);
    if (image.isEmpty() || box.isEmpty()) return whole;
    const qreal scale = std::min(box.width() / image.width(), box.height() / image.height());
    const QSizeF shown(image.width() * scale, image.height() * scale);
    return QRectF(QPointF((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2), shown);
}

namespace {

// The tint's colour at the image's own coverage, premultiplied as the scene graph wants it.
QImage tinted(const QImage& image, const QColor& tint) {
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int r = tint.red();
    const int g = tint.green();
    const int b = tint.blue();
    const int a = tint.alpha();
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const int alpha = (qAlpha(line[x]) * a + 127) / 255;
            line[x] = qRgba((r * alpha + 127) / 255, (g * alpha + 127) / 255, (b * alpha + 127) / 255, alpha);
        }
    }
    return out;
}

}  // namespace

QRectF ImageItem::cover_source(QSizeF image, QSizeF box) {
    const QRectF whole(QPointF(0, 0), image);
    if (image.isEmpty() || box.isEmpty()) return whole;
    // Scale so that both sides reach the box, then take the box's worth from the middle.
    const qreal scale = std::max(box.width() / image.width(), box.height() / image.height());
    const QSizeF part(std::min(image.width(), box.width() / scale), std::min(image.height(), box.height() / scale));
    return QRectF(QPointF((image.width() - part.width()) / 2, (image.height() - part.height()) / 2), part);
}

QImage ImageItem::covering(const QImage& image, QSize pixels) {
    if (image.isNull() || pixels.isEmpty()) return {};
    QImage out(pixels, image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(pixels)), image, cover_source(image.size(), QSizeF(pixels)));
    return out;
}

void ImageItem::show_whole_pixels(QSGImageNode* node, QSize pixels, qreal scale) {
    node->setFiltering(QSGTexture::Nearest);
    node->setRect(QRectF(QPointF(0, 0), QSizeF(pixels) / scale));
    node->setSourceRect(QRectF(QPointF(0, 0), QSizeF(pixels)));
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
        image_dirty_ = true;
    }
    // A covering image (a thumbnail) is scaled once to the pixels it covers and then only copied:
    // scaled in every frame of a scroll, it costs more than all the rest of a card.
    const qreal scale = window()->effectiveDevicePixelRatio();
    const QSize pixels = (size() * scale).toSize();
    const bool prescaled = cover_ && !tint_.isValid();
    if (prescaled && pixels != prescaled_size_) image_dirty_ = true;
    if (image_dirty_) {
        const QImage shown = prescaled ? covering(image_, pixels) : tint_.isValid() ? tinted(image_, tint_) : image_;
        node->setTexture(window()->createTextureFromImage(shown));
        prescaled_size_ = prescaled ? pixels : QSize();
        image_dirty_ = false;
    }
    if (prescaled) {
        show_whole_pixels(node, pixels, scale);
        return node;
    }
    node->setFiltering(QSGTexture::Linear);
    node->setRect(fit_ ? fit_target(image_.size(), size()) : boundingRect());
    node->setSourceRect(cover_ ? cover_source(image_.size(), size()) : QRectF(QPointF(0, 0), image_.size()));
    return node;
}

}  // namespace galvony::ui
