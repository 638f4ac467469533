#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QQuickItem>

namespace galvony::ui {

// Shows a QImage pushed from C++ (the logo, editor frames, thumbnails), scaled to the item. With
// `cover` it keeps the image's proportions and cuts off what overflows the item, centred.
class ImageItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image RESET clear_image NOTIFY image_changed)
    Q_PROPERTY(bool cover READ cover WRITE set_cover NOTIFY cover_changed)

public:
    explicit ImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void set_image(const QImage& image);
    // A binding that yields no image (a row without a thumbnail yet) empties the item.
    void clear_image() { set_image(QImage()); }
    bool cover() const { return cover_; }
    void set_cover(bool cover);

    // The part of an image of `image` size shown in a box of `box` size when covering it.
    static QRectF cover_source(QSizeF image, QSizeF box);

signals:
    void image_changed();
    void cover_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QImage image_;
    bool image_dirty_ = false;
    bool cover_ = false;
};

}  // namespace galvony::ui
