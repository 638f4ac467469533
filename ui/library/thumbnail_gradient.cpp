/*
 * Paints a two-colour diagonal gradient into an image on the CPU and shows it as a texture in the
 * scene graph. The setters only mark the picture stale and ask for a frame; updatePaintNode then
 * repaints it if a colour or the pixel size has changed, and otherwise keeps the texture it has.
 */
#include "thumbnail_gradient.h"

#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>

#include "image_item.h"

namespace galvony::ui {

ThumbnailGradient::ThumbnailGradient(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void ThumbnailGradient::set_from_colour(const QColor& colour) {
    if (colour == from_) return;
    from_ = colour;
    dirty_ = true;
    emit from_colour_changed();
    update();
}

void ThumbnailGradient::set_to_colour(const QColor& colour) {
    if (colour == to_) return;
    to_ = colour;
    dirty_ = true;
    emit to_colour_changed();
    update();
}

QImage ThumbnailGradient::gradient_image(QSize pixels, const QColor& from, const QColor& to) {
    if (pixels.isEmpty()) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // At 135° the gradient line runs down and to the right through the middle, as long as the box's
    // projection on it, (width + height) / √2, so that the two corners get the two ends.
    const QPointF middle(pixels.width() / 2.0, pixels.height() / 2.0);
    // For 200 × 100 pixels half is 75, so the line runs from (25, -25) to (175, 125): its ends lie
    // outside the box, level with the corners.
    const qreal half = (pixels.width() + pixels.height()) / 4.0;
    QLinearGradient gradient(middle - QPointF(half, half), middle + QPointF(half, half));
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    // A new QImage holds undefined pixels, and a gradient with translucent colours would blend
    // with them.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(image.rect(), gradient);
    return image;
}

QSGNode* ThumbnailGradient::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1;
    const QSize pixels = (size() * scale).toSize();
    if (pixels.isEmpty() || !window()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        // With ownership the node deletes its old texture when it gets another, and the last one
        // when it dies.
        node->setOwnsTexture(true);
        // A new node has no texture, even if the colours and size match what an earlier node drew.
        dirty_ = true;
    }
    if (dirty_ || pixels != drawn_) {
        node->setTexture(window()->createTextureFromImage(gradient_image(pixels, from_, to_)));
        drawn_ = pixels;
        dirty_ = false;
    }
    ImageItem::show_whole_pixels(node, pixels, scale);
    return node;
}

}  // namespace galvony::ui
