#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QQuickItem>
#include <QRectF>

namespace galvony::ui {

// Moves every view that scrolls around `item` (each Flickable it lies in, the innermost first) the
// least that brings `rect`, in the item's own coordinates, into sight with a small margin; a span
// longer than a view shows its start.
void bring_into_sight(QQuickItem* item, const QRectF& rect);

// The nearest item around `item` that names a home for the keys (a page's scroll view), or null.
QQuickItem* keys_view_of(const QQuickItem* item);

// What QML asks of the views around an item. QML reads it as `Sight`.
class Sight : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // For a message that answers what the user typed (a sign-in refused): once the window has laid
    // it out, the page's view shows it together with the field that has the keys. It answers
    // something only while the keys are in a field of that view, or rest at the page's home after a
    // field let them fall as it went busy; otherwise (the page opening with a message) nothing moves.
    Q_INVOKABLE void show_answer(QQuickItem* answer);
};

}  // namespace galvony::ui
