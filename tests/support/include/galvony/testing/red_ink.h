#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

namespace galvony::testing {

// The smallest rectangle around the strongly red pixels (error texts) of `area`; empty when none.
inline QRect red_ink_box(const QImage& image, const QRect& area) {
    QRect box;
    const QRect scanned = area.intersected(image.rect());
    for (int y = scanned.top(); y <= scanned.bottom(); ++y) {
        for (int x = scanned.left(); x <= scanned.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 120 && c.red() > 2 * c.green() && c.red() > 2 * c.blue()) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

}  // namespace galvony::testing
