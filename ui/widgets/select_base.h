#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

namespace galvony::ui {

// The choice logic of Select. `current` is written from C++ so that a user's binding on it
// (`current: MainWindow.fps_index`) survives a click: the link stays two-way.
class SelectBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int current READ current WRITE set_current NOTIFY current_changed)

public:
    explicit SelectBase(QQuickItem* parent = nullptr);

    int current() const { return current_; }
    void set_current(int index);

    // A click on the option with this index.
    Q_INVOKABLE void choose(int index);

signals:
    void current_changed();
    // After a click has changed `current`, with the new index.
    void selected(int index);

private:
    int current_ = 0;
};

}  // namespace galvony::ui
