#pragma once

#include <QtQml/qqmlregistration.h>

#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;

namespace galvony::ui {

// The colour scheme of the standard controls. Each window fixes it to dark when it is created.
class SchemeState : public UiStateObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // 0 none (the platform decides), 1 dark, 2 light.
    Q_PROPERTY(int color_scheme READ color_scheme WRITE set_color_scheme NOTIFY color_scheme_changed)
    Q_PROPERTY(bool dark READ dark NOTIFY dark_changed)

public:
    explicit SchemeState(QObject* parent);
    static SchemeState* create(QQmlEngine* qml, QJSEngine* js);

    int color_scheme() const { return color_scheme_; }
    void set_color_scheme(int scheme);
    bool dark() const;

    // What the platform reports for its windows: 1 dark, 2 light, 0 when it says nothing.
    static int platform_scheme();

signals:
    void color_scheme_changed();
    void dark_changed();

private:
    int color_scheme_;
};

}  // namespace galvony::ui
