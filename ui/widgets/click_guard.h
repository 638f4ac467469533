#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <cstdint>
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

// Keeps a click to what the user aimed it at, whatever the program changes under the pointer.
//
// A press acts only on what lay under the pointer when the pointer last moved, or has lain there
// long enough to aim at: a human reaction time. What appears, moves, is re-packed or reordered
// under a resting pointer (a dialog's footer as a state comes, a panel centred anew, a list as an
// answer comes) was not what the user aimed at if it came just before the press, and the press is
// held with the rest of its click. What the pointer moved onto after it appeared acts at once. This
// needs the press's time and the time the screen showed the change on one clock, the X server's;
// elsewhere it is left out.
//
// Many people double-click buttons; where the first click, or what it starts, replaces what lies
// under the pointer (a dialog opens or closes, a step of a form gives way to the next, a page to
// another, a menu closes over the window under it), the second would act on something the user never
// aimed at. Such a press, and any fast one after it at the same spot within the double-click time of
// the first, is held back with the rest of its click. A click elsewhere or after the double-click
// time is the user's next click and goes where it lands; a double-click on something that stays where
// it is reaches it whole. What lies under the pointer is told by what would take a press there: in a
// window of Qt Quick the items that take the button, topmost first, each where it lay on the screen;
// in any other window (the tray's menu, a message box) the window itself where it lay. What the user
// drags moves under their own hand: a press that takes it up again where they let it go starts a new
// drag, and acts.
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
    // What lies topmost under the pointer, whether or not it takes clicks right now (a control drawn
    // disabled is told by its own watch); none where nothing would take a press.
    struct Under {
        std::optional<Taker> taker;
        bool operator==(const Under& other) const;
    };
    // One window that may lie under the pointer, and since when on the server's clock: since when it
    // shows what it shows as a whole (the last time it was shown, uncovered, moved or resized), and
    // what lies under the pointer in it, since the pointer moved there or the screen showed it there.
    // A time is none until the screen has shown it; each change has its number, and a shown frame's
    // time only belongs to the latest.
    struct Rest {
        QPointer<QWindow> window;
        std::optional<std::uint32_t> window_since;
        int window_change = 0;
        // None until the pointer is known to be in the window where it is now.
        std::optional<Under> under;
        std::optional<std::uint32_t> since;
        bool moved_onto = false;
        int under_change = 0;
    };

    explicit ClickGuard(QObject* parent);
    static Takers takers_at(QWindow& window, QPointF screen_position, Qt::MouseButton button);
    static Under under(QWindow& window, QPointF screen_position);
    static std::optional<QRectF> screen_rect_of(QObject& target);
    static bool same(const Takers& before, const Takers& now);
    // Whether the press takes up again, where it was let go, what the last press dragged.
    static bool takes_up(const std::optional<Taker>& let_go, const Takers& now);
    bool pressed(QWindow& window, const PointerPress& press);
    void moved(QWindow& window, const QPointF& position, Qt::MouseButtons buttons, quint64 timestamp);
    bool released(Qt::MouseButton button);

    Rest& rest_of(QWindow& window);
    bool pointer_at(QPointF position) const;
    // The pointer is at `position`, moved there or not.
    void pointer_seen(QPointF position);
    // The pointer came to `position`, at `at` when told: what lies there it moved onto.
    void moved_to(QWindow& window, QPointF position, std::optional<std::uint32_t> at);
    // The pointer is found in the window without a move of its own.
    void entered(QWindow& window, QPointF position);
    // The window is shown anew: what it shows counts from the screen showing it.
    void window_shown(QWindow& window);
    // What lies under the pointer changed: it counts from the frame being handed over
    // `on_this_frame`, else from what the window has drawn so far.
    void under_changed(QWindow& window, Under now, bool on_this_frame);
    void stamp(QWindow& window, int change, bool on_this_frame);
    // Whether the press lands on what the user could aim at, by where the pointer rests.
    bool aimed(QWindow& window, const PointerPress& press);
    void watch_frames(QWindow& window);
    void frame_handing_over();

    // Times are on the server's clock: the rule of the resting pointer is kept only then.
    const bool timed_;
    // Where the pointer is on the screen, as last told.
    std::optional<QPointF> pointer_;
    // Every window of the process that was shown: a busy window may hear late that the pointer is in
    // it, and when it was shown tells since when it shows what lies there.
    std::vector<Rest> rests_;
    int changes_ = 0;

    // The last press, held or not, whose release is to be told apart.
    std::optional<Qt::MouseButton> pressed_button_;
    // The last press that went through, and what it was aimed at.
    std::optional<PointerPress> last_acted_;
    Takers aimed_at_;
    // The presses since the last one that went through, within its double-click time, belong to it.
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
