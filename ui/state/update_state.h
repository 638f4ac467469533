/*
 * Holds what QML shows of the updater and hands the user's actions on to C++. Values travel
 * through the properties; actions travel through invokable methods that each forward to the
 * callback of the same name and touch no property themselves. The callbacks carry no arguments, so
 * a handler has to read what it needs elsewhere.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QString>

#include "callback.h"
#include "ui_property.h"
#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;

namespace galvony::ui {

// The updater: the offered version, its progress and the application settings beside it.
class UpdateState : public UiStateObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    GALVONY_UI_PROPERTY(QString, new_version)
    GALVONY_UI_PROPERTY(bool, busy, false)
    GALVONY_UI_PROPERTY(bool, check_on_launch, true)
    GALVONY_UI_PROPERTY(bool, installed, false)
    GALVONY_UI_PROPERTY(bool, update_available, false)
    // The autostart entry exists.
    GALVONY_UI_PROPERTY(bool, start_with_windows, false)
    GALVONY_UI_PROPERTY(QString, status)
    GALVONY_UI_PROPERTY(QString, version)

public:
    explicit UpdateState(QObject* parent);
    // The QML engine gets the singleton from this factory, since a constructor that needs a parent
    // leaves it no default construction to use.
    static UpdateState* create(QQmlEngine* qml, QJSEngine* js);

    struct Callbacks {
        Callback<void()> check_for_updates;
        Callback<void()> save_settings;
        Callback<void()> dismiss;
        Callback<void()> install_update;
        Callback<void()> set_start_with_windows;
    };
    Callbacks callbacks;

    Q_INVOKABLE void check_for_updates() { callbacks.check_for_updates(); }
    Q_INVOKABLE void save_settings() { callbacks.save_settings(); }
    Q_INVOKABLE void dismiss() { callbacks.dismiss(); }
    Q_INVOKABLE void install_update() { callbacks.install_update(); }
    Q_INVOKABLE void set_start_with_windows() { callbacks.set_start_with_windows(); }
};

}  // namespace galvony::ui
