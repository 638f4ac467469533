#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QQuickItem>

namespace galvony::ui {

// Shows a QImage pushed from C++ (the logo, editor frames, thumbnails), scaled to the item.
class ImageItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)

public:
    explicit ImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void set_image(const QImage& image);

signals:
    void image_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QImage image_;
    bool image_dirty_ = false;
};

}  // namespace galvony::ui
