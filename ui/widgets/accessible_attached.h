#pragma once

#include <QObject>

namespace galvony::ui {

// The object behind an item's `Accessible` attached properties, or null. Its presence is what puts
// an item into the accessible tree; its class is not public, so it is found by name.
inline QObject* accessible_attached(const QObject* item) {
    for (QObject* child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached")) return child;
    }
    return nullptr;
}

}  // namespace galvony::ui
