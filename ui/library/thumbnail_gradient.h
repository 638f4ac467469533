#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>

namespace galvony::ui {

// The backdrop of a clip card's thumbnail area: a linear gradient at 135° in the CSS sense, from the
// top-left corner (0) to the bottom-right one (1). It is drawn once into an image of the item's pixels
// and then only copied: painted turned, frame after frame of a scroll, it cost more than the card.
class ThumbnailGradient : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor from_colour READ from_colour WRITE set_from_colour NOTIFY from_colour_changed)
    Q_PROPERTY(QColor to_colour READ to_colour WRITE set_to_colour NOTIFY to_colour_changed)

public:
    explicit ThumbnailGradient(QQuickItem* parent = nullptr);

    QColor from_colour() const { return from_; }
    void set_from_colour(const QColor& colour);
    QColor to_colour() const { return to_; }
    void set_to_colour(const QColor& colour);

    // The gradient over a box of these pixels.
    static QImage gradient_image(QSize pixels, const QColor& from, const QColor& to);

signals:
    void from_colour_changed();
    void to_colour_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QColor from_;
    QColor to_;
    bool dirty_ = true;
    QSize drawn_;
};

}  // namespace galvony::ui
