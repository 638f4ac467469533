#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

#include "callback.h"

class QAbstractItemModel;
class QStandardItemModel;

namespace galvony::ui {

// Base of the UI state objects: what every one of them shares beyond its own properties.
class UiStateObject : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    // Bindings that call a callback with a result read this too, so that they run again once a
    // handler is installed.
    Q_PROPERTY(int handler_epoch READ handler_epoch NOTIFY handler_epoch_changed)

public:
    explicit UiStateObject(QObject* parent);

    int handler_epoch() const { return handler_epoch_; }

signals:
    void handler_epoch_changed();

protected:
    QAbstractItemModel* empty_model() const;

    template <class... Callbacks>
    void watch_installs(Callbacks&... callbacks) {
        (callbacks.set_installed_hook([this] { bump_handler_epoch(); }), ...);
    }

private:
    void bump_handler_epoch();

    int handler_epoch_ = 0;
    QStandardItemModel* empty_model_;
};

}  // namespace galvony::ui
