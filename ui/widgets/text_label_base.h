#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

namespace galvony::ui {

// The root of TextLabel. Its type is how the accessibility layer knows a label from any other
// item: the label's Accessible properties are still unset when Qt Quick first asks about it.
class TextLabelBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit TextLabelBase(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
};

}  // namespace galvony::ui
