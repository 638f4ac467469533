#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <optional>

namespace galvony::ui {

// One press of the pointer: when, where in the window and with which button.
struct PointerPress {
    quint64 timestamp = 0;
    QPointF position;
    Qt::MouseButton button = Qt::NoButton;

    // Whether `next` makes a double-click with this press, as the platform counts one.
    bool continued_by(const PointerPress& next) const;
};

// Keeps a dialog's clicks to the dialog. A dialog that closes on a click is gone before the
// second click of a double-click comes; that click, and any fast one after it at the same spot,
// was aimed at the dialog and reaches nothing that lay under it. A click elsewhere or after the
// double-click time is the user's next click and goes where it lands.
class DialogClickGuard : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit DialogClickGuard(QQuickItem* parent = nullptr);
    ~DialogClickGuard() override;

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void leave_window();

    QPointer<QQuickWindow> window_;
    std::optional<PointerPress> last_press_;
};

}  // namespace galvony::ui
