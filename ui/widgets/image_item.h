#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QSGImageNode>

namespace galvony::ui {

// Shows a QImage pushed from C++ (the logo, editor frames, thumbnails), scaled to the item. With
// `cover` it keeps the image's proportions and cuts off what overflows the item, centred. An item
// with Accessible properties is a node of the accessible tree only while it shows a picture.
class ImageItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image RESET clear_image NOTIFY image_changed)
    Q_PROPERTY(bool cover READ cover WRITE set_cover NOTIFY cover_changed)
    Q_PROPERTY(bool fit READ fit WRITE set_fit NOTIFY fit_changed)
    Q_PROPERTY(QColor tint READ tint WRITE set_tint NOTIFY tint_changed)

public:
    explicit ImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void set_image(const QImage& image);
    // A binding that yields no image (a row without a thumbnail yet) empties the item.
    void clear_image() { set_image(QImage()); }
    bool cover() const { return cover_; }
    void set_cover(bool cover);
    // With `fit` the whole image shows at its own proportions, centred, the rest of the item empty.
    bool fit() const { return fit_; }
    void set_fit(bool fit);
    // A valid tint replaces the image's colour and keeps its alpha (waveforms drawn in a track colour).
    QColor tint() const { return tint_; }
    void set_tint(const QColor& tint);

    // The part of an image of `image` size shown in a box of `box` size when covering it.
    static QRectF cover_source(QSizeF image, QSizeF box);
    // Where an image of `image` size lies in a box of `box` size when fitted into it.
    static QRectF fit_target(QSizeF image, QSizeF box);
    // The image covering a box of these pixels, scaled and cut to it.
    static QImage covering(const QImage& image, QSize pixels);
    // Shows a texture of exactly these device pixels at the item's origin, whole pixels, so that it is
    // copied and not scaled.
    static void show_whole_pixels(QSGImageNode* node, QSize pixels, qreal scale);

signals:
    void image_changed();
    void cover_changed();
    void fit_changed();
    void tint_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void componentComplete() override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Whether a picture shows: an image, shown, with room for it.
    bool has_picture() const;
    // Puts the item into the accessible tree while it has a picture, where its user gave it
    // Accessible properties, and keeps it out otherwise.
    void expose_picture();

    QImage image_;
    bool image_dirty_ = false;
    // The pixels a covering image was scaled to; none while it is not.
    QSize prescaled_size_;
    bool cover_ = false;
    bool fit_ = false;
    QColor tint_;
};

}  // namespace galvony::ui
