#pragma once

#include <QtQml/qqmlregistration.h>

#include <QString>

#include "callback.h"
#include "ui_property.h"
#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;

namespace galvony::ui {

// The Discord connection as the settings page shows it.
class DiscordState : public UiStateObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    GALVONY_UI_PROPERTY(bool, add_clips, true)
    GALVONY_UI_PROPERTY(QString, message)
    // 0 not connected, 1 waiting for approval in the Discord client, 2 connected.
    GALVONY_UI_PROPERTY(int, state, 0)
    GALVONY_UI_PROPERTY(QString, status_detail)

public:
    explicit DiscordState(QObject* parent);
    static DiscordState* create(QQmlEngine* qml, QJSEngine* js);

    struct Callbacks {
        Callback<void()> save_settings;
        Callback<void()> connect;
        Callback<void()> disconnect;
        Callback<void()> refresh_status;
    };
    Callbacks callbacks;

    Q_INVOKABLE void save_settings() { callbacks.save_settings(); }
    // These two hide QObject's connect and disconnect inside this class; nothing here needs them.
    Q_INVOKABLE void connect() { callbacks.connect(); }
    Q_INVOKABLE void disconnect() { callbacks.disconnect(); }
    Q_INVOKABLE void refresh_status() { callbacks.refresh_status(); }
};

}  // namespace galvony::ui
