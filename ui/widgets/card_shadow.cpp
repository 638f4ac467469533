/*
 * Renders a blurred rounded rectangle into an image and keeps it for a painted item to draw. The
 * shape starts as an alpha mask, is blurred along rows and then columns, and is tinted last. The
 * item holds the result between paints: changing a property drops it and asks for a repaint, and
 * painting rebuilds it when it is missing or the size has changed.
 */
#include "card_shadow.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <vector>

namespace galvony::ui {
namespace {

// One pass of a separable Gaussian along rows (step 1) or columns (step = width).
void gaussian_pass(std::vector<float>& data, int width, int height, bool along_rows, const std::vector<float>& kernel) {
    const int reach = static_cast<int>(kernel.size()) / 2;
    const int lines = along_rows ? height : width;
    const int length = along_rows ? width : height;
    const int step = along_rows ? 1 : width;
    std::vector<float> line(static_cast<size_t>(length));
    for (int l = 0; l < lines; ++l) {
        float* base = data.data() + (along_rows ? static_cast<size_t>(l) * width : static_cast<size_t>(l));
        // Copied out first, since the sums are written back in place and later ones still need the
        // unblurred values.
        for (int i = 0; i < length; ++i) line[static_cast<size_t>(i)] = base[static_cast<size_t>(i) * step];
        for (int i = 0; i < length; ++i) {
            float sum = 0;
            // Samples past either end count as zero and the weights are not rescaled, so the
            // shadow fades towards the border.
            const int from = std::max(0, i - reach);
            const int to = std::min(length - 1, i + reach);
            for (int j = from; j <= to; ++j)
                sum += line[static_cast<size_t>(j)] * kernel[static_cast<size_t>(j - i + reach)];
            base[static_cast<size_t>(i) * step] = sum;
        }
    }
}

}  // namespace

QImage shadow_image(QSizeF card, qreal radius, qreal blur, const QColor& colour) {
    blur = std::max<qreal>(0, blur);
    // Rounded up so a fractional card still fits: 100.5 wide with a blur of 8 gives 117 pixels.
    const int width = static_cast<int>(std::ceil(card.width() + 2 * blur));
    const int height = static_cast<int>(std::ceil(card.height() + 2 * blur));
    if (width <= 0 || height <= 0 || card.isEmpty()) return {};

    QImage mask(width, height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(blur, blur), card), radius, radius);
        painter.fillPath(path, QColor(0, 0, 0, 255));
    }

    std::vector<float> alpha(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // Fetched row by row because QImage may pad its scan lines, while `alpha` is packed.
        const uchar* row = mask.constScanLine(y);
        for (int x = 0; x < width; ++x) alpha[static_cast<size_t>(y) * width + x] = row[x] / 255.0f;
    }

    // The blur is a radius, as in CSS: the Gaussian's sigma is half of it.
    const double sigma = blur / 2.0;
    // Without a blur the mask stays crisp, and the kernel's division by sigma squared is avoided.
    if (sigma > 0.01) {
        // Three sigmas each way: a blur of 8 gives sigma 4, reach 12 and 25 weights.
        const int reach = static_cast<int>(std::ceil(3 * sigma));
        std::vector<float> kernel(static_cast<size_t>(2 * reach + 1));
        float total = 0;
        for (int i = -reach; i <= reach; ++i) {
            const float k = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
            kernel[static_cast<size_t>(i + reach)] = k;
            total += k;
        }
        // Weights summing to one keep a fully covered interior at full strength.
        for (auto& k : kernel) k /= total;
        gaussian_pass(alpha, width, height, true, kernel);
        gaussian_pass(alpha, width, height, false, kernel);
    }

    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    const float base_alpha = colour.alphaF();
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Clamped because rounding in the sums can overshoot one. Coverage 0.5 with a colour
            // alpha of 128 ends as 64.
            const float a = std::clamp(alpha[static_cast<size_t>(y) * width + x], 0.0f, 1.0f) * base_alpha;
            row[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), qRound(a * 255.0f)));
        }
    }
    return out;
}

CardShadow::CardShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void CardShadow::set_radius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    // `paint` compares only the size, so a new radius would go unnoticed with the old image kept.
    cached_ = {};
    emit radius_changed();
    update();
}

void CardShadow::set_blur(qreal blur) {
    if (blur == blur_) return;
    blur_ = blur;
    cached_ = {};
    emit blur_changed();
    update();
}

void CardShadow::set_colour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    cached_ = {};
    emit colour_changed();
    update();
}

void CardShadow::paint(QPainter* painter) {
    const QSizeF size(width(), height());
    if (cached_.isNull() || cached_size_ != size) {
        // An item no larger than twice the blur leaves an empty card, hence a null image and
        // nothing drawn.
        cached_ = shadow_image(QSizeF(size.width() - 2 * blur_, size.height() - 2 * blur_), radius_, blur_, colour_);
        cached_size_ = size;
    }
    if (!cached_.isNull()) painter->drawImage(QPointF(0, 0), cached_);
}

}  // namespace galvony::ui
