#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QObject>
#include <QString>
#include <memory>

#include "callback.h"
#include "galvony/platform/error.h"
#include "ui_property.h"
#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;
class QQuickWindow;

namespace galvony::ui {

// The setup window's properties and its one callback; QML knows it as `SetupWindow`.
class SetupWindowState : public UiStateObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SetupWindow)
    QML_SINGLETON

    GALVONY_UI_PROPERTY(QImage, logo)
    GALVONY_UI_PROPERTY(QString, version)
    GALVONY_UI_PROPERTY(bool, start_with_windows, true)
    GALVONY_UI_PROPERTY(bool, installing, false)
    GALVONY_UI_PROPERTY(QString, status)

public:
    explicit SetupWindowState(QObject* parent);
    static SetupWindowState* create(QQmlEngine* qml, QJSEngine* js);

    Callback<void()> install_callback;
    Q_INVOKABLE void install() { install_callback(); }
};

// The window a setup copy shows instead of the application: its own QML engine and window.
class SetupWindow : public QObject {
    Q_OBJECT

public:
    // Creates the window hidden.
    static Result<std::unique_ptr<SetupWindow>> create();
    ~SetupWindow() override;

    SetupWindowState& props() { return *props_; }
    QQuickWindow& quick_window() { return *window_; }
    QQmlEngine& engine() { return *engine_; }

private:
    SetupWindow() = default;

    std::unique_ptr<QQmlEngine> engine_;
    SetupWindowState* props_ = nullptr;
    std::unique_ptr<QObject> root_;
    QQuickWindow* window_ = nullptr;
};

}  // namespace galvony::ui
