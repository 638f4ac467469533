#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <optional>
#include <vector>

class QWindow;

namespace galvony::ui {

// One press of the pointer: when, where on the screen and with which button.
struct PointerPress {
    quint64 timestamp = 0;
    QPointF position;
    Qt::MouseButton button = Qt::NoButton;

    // Whether `next` makes a double-click with this press, as the platform counts one.
    bool continued_by(const PointerPress& next) const;
};

// Keeps the second click of a double-click to what the first was aimed at. Many people
// double-click buttons; where the first click, or what it starts, replaces what lies under the
// pointer (a dialog opens or closes, a step of a form gives way to the next, a page to another, a
// menu closes over the window under it), the second would act on something the user never aimed
// at. Such a press, and any fast one after it at the same spot, is held back with the rest of its
// click. A click elsewhere or after the double-click time is the user's next click and goes where it
// lands; a double-click on something that stays where it is reaches it whole. What lies under the
// pointer is told by what would take a press there: in a window of Qt Quick the items that take the
// button, topmost first, each where it lay on the screen; in any other window (the tray's menu, a
// message box) the window itself where it lay. What the user drags moves under their own hand: a
// press that takes it up again where they let it go starts a new drag, and acts.
//
// One for the application: it watches the presses of every window of the process.
class ClickGuard final : public QObject {
    Q_OBJECT

public:
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What would take a press at a point, topmost first, each where it lay on the screen.
    struct Taker {
        QPointer<QObject> target;
        QRectF screen_rect;
    };
    using Takers = std::vector<Taker>;

    explicit ClickGuard(QObject* parent) : QObject(parent) {}
    static Takers takers_at(QWindow& window, QPointF screen_position, Qt::MouseButton button);
    static std::optional<QRectF> screen_rect_of(QObject& target);
    static bool same(const Takers& before, const Takers& now);
    // Whether the press takes up again, where it was let go, what the last press dragged.
    static bool takes_up(const std::optional<Taker>& let_go, const Takers& now);
    bool pressed(QWindow& window, const PointerPress& press);
    void moved(const QPointF& position, Qt::MouseButtons buttons);
    bool released(Qt::MouseButton button);

    std::optional<PointerPress> last_press_;
    Takers aimed_at_;
    // The presses since the last one that went through belong to it.
    bool run_held_ = false;
    // A held press whose button is still down: the rest of its click is held too.
    bool holding_ = false;
    // The last press that went through is still down, and the pointer has moved since.
    bool down_ = false;
    bool dragged_ = false;
    // What the last press that went through took and dragged, where it lay when let go.
    std::optional<Taker> let_go_;
};

}  // namespace galvony::ui
