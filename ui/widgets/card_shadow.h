#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSizeF>

namespace galvony::ui {

// The soft shadow of a rounded card, pre-rendered on the CPU: the scene graph runs without shaders.
// The image is the card's size plus `blur` on every side; the card sits in its middle.
QImage shadow_image(QSizeF card, qreal radius, qreal blur, const QColor& colour);

// Draws shadow_image behind a card. Give it the card's geometry grown by `blur` on every side.
class CardShadow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY radius_changed)
    Q_PROPERTY(qreal blur READ blur WRITE set_blur NOTIFY blur_changed)
    Q_PROPERTY(QColor colour READ colour WRITE set_colour NOTIFY colour_changed)

public:
    explicit CardShadow(QQuickItem* parent = nullptr);

    qreal radius() const { return radius_; }
    void set_radius(qreal radius);
    qreal blur() const { return blur_; }
    void set_blur(qreal blur);
    QColor colour() const { return colour_; }
    void set_colour(const QColor& colour);

    void paint(QPainter* painter) override;

signals:
    void radius_changed();
    void blur_changed();
    void colour_changed();

private:
    qreal radius_ = 0;
    qreal blur_ = 0;
    QColor colour_{0, 0, 0, 128};
    QImage cached_;
    QSizeF cached_size_;
};

}  // namespace galvony::ui
