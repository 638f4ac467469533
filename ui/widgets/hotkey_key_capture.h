#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QQuickItem>

#include "main_window_state.h"

namespace galvony::ui {

// The hotkey chip's key-capture scope: starts and ends picking and takes the keys while picking.
// Keys are handled by key code; the text passed on is derived from it (hotkey_key_text).
class HotkeyKeyCapture : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        galvony::ui::MainWindowState* window_state READ window_state WRITE set_window_state NOTIFY window_state_changed)

public:
    explicit HotkeyKeyCapture(QQuickItem* parent = nullptr);

    MainWindowState* window_state() const { return state_; }
    void set_window_state(MainWindowState* state);

    // A click on the chip: starts picking, or ends it when it runs.
    Q_INVOKABLE void toggle();
    // Ends picking without a new key; the saved hotkey is registered again.
    Q_INVOKABLE void end_pick();

signals:
    void window_state_changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QPointer<MainWindowState> state_;
};

}  // namespace galvony::ui
