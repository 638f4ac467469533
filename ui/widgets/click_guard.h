#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class QQuickItem;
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

// What an item shows that a click on it acts by, read by the click guard (`ClickGuard.shows` in
// QML): the clip of a card that a list fills anew (its key, not its texts: two may read the same),
// what a button does in the state it is in. A text or a number; the values of an item and of the
// items around it count together.
class ClickGuardAttached : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QVariant shows READ shows WRITE set_shows NOTIFY shows_changed)

public:
    using QObject::QObject;
    QVariant shows() const { return shows_; }
    void set_shows(const QVariant& shows);

signals:
    void shows_changed();

private:
    QVariant shows_;
};

// Keeps a click to what the user aimed it at: what is drawn at the pointer (the control and what
// it shows), as the user saw it long enough to aim at, or brought it there themselves.
//
// What lies at the pointer's spot is, in a window of Qt Quick, the topmost item that would take a
// press there (drawn enabled or not), where it lies on the screen, and what it and the items around
// it show (`ClickGuard.shows`); in any other window (the tray's icon and menu, a message box) the
// window itself. Every change of it counts by who made it, on the X server's clock that presses and
// shown frames carry (elsewhere only the clicks' own rules below are kept):
//
//   change at the spot                                                 a press there
//   the pointer moved onto it (as the screen showed it as it got there)  acts
//   the user's hand: what their input (a key, a click, a drag, a       acts
//     wheel that sets no view moving) changed, where a view they set
//     moving came to rest, what a window of ours closed by it uncovered
//   what the user's own click changed of the control it clicked (Play  acts by what it shows now, the
//     turned Pause, the header's Settings button turned to leave)        next press of a multi-click too
//   a control their keys enabled (told by the control's own watch;     acts
//     its fade is only its look)
//   a view the user set moving (a wheel, a flick) still moves: the     acts on the control there once
//     control carried along under the pointer since it came, and       0.3 s after the frame that first
//     what comes                                                         drew it there; before that (what
//                                                                        only passes by) it acts on
//                                                                        nothing and stops the view
//                                                                        where it is
//   from elsewhere (an answer, a rescan that puts another clip in a    held until 0.3 s after the
//     card, even one that reads the same, playback reaching its end,   frame that first drew it; the
//     a timer, a re-layout, a window shown, moved or uncovered there),   next press of a multi-click
//     drawn by a frame                                                   on it is held
//   made from elsewhere, no frame drew it yet                          held
//   anywhere else (another spot, an expose of another region)          nothing
//
// A click is one act: its release acts as what was pressed, and where that changed what it shows
// meanwhile, nothing acts. A multi-click (each press within the double-click time and distance of
// the one before) stays with what its first press was aimed at: a press that finds another control
// there is held, and so is one within the double-click time of the last press that went through
// that finds other takers there (a control enabled, moved); a press that takes up where it was let
// go what the last one dragged acts. What the user's own input changed of what that control shows
// (Play turned Pause by the first click) keeps it the control aimed at, and the next press acts by
// what it shows now; a change of it from elsewhere (playback reaching its end) holds that press. A
// press that is held is held with the rest of its click.
//
// One for the application: it watches the input, frames and exposes of every window of the process.
class ClickGuard final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one for the application, installed with the window process")
    QML_ATTACHED(ClickGuardAttached)

public:
    static void install();
    static ClickGuardAttached* qmlAttachedProperties(QObject* item);
    // Whether what changes now is changed by the user's keys, as they are handled: what their typing
    // enables they can aim at at once.
    static bool by_users_keys();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What would take a press at a point, topmost first, each where it lay on the screen.
    struct Taker {
        QPointer<QObject> target;
        QRectF screen_rect;
    };
    using Takers = std::vector<Taker>;
    // What is drawn at a spot: the topmost control there, whether or not it takes clicks right now
    // (a control drawn disabled is told by its own watch), where it lies and what it shows. No
    // target where nothing would take a press.
    struct Control {
        bool any = false;
        QPointer<QObject> target;
        QRectF screen_rect;
        QVariantList shows;
        // The same control showing the same, wherever it lies.
        bool same_control(const Control& other) const;
        bool operator==(const Control& other) const;
    };
    // A region of a window shown anew (mapped, uncovered, moved, resized), in the window's
    // coordinates: what lies there counts from the screen showing it. Each change has its number,
    // and its time is none until the screen has shown it.
    struct Exposure {
        QRegion region;
        int change = 0;
        std::optional<std::uint32_t> since;
    };
    // What a frame of Qt Quick drew that would take a press: each control, topmost first, with the
    // part of the screen it shows through the views that clip it; and when the screen showed the
    // frame (none until known). The pointer may get somewhere before the window reads that it has,
    // and a change made meanwhile is not what it got onto.
    struct Drawn {
        struct Part {
            Control control;
            QRectF shown;
        };
        int frame = 0;
        std::vector<Part> parts;
        std::optional<std::uint32_t> shown_at;
        // Where the window lay on the screen: a window moved since shows the frame at its new place.
        QPointF origin;
    };
    // One window of the process: its recent exposures, and, while the pointer is known to be in it,
    // what lies at the pointer's spot and since when on the server's clock: `aimable` at once (the
    // pointer moved onto it, the user's hand brought it, it has lain there long), or shown there
    // since `since` (none until the screen has shown it).
    struct Rest {
        QPointer<QWindow> window;
        std::vector<Exposure> exposures;
        QPointF spot;
        std::optional<Control> under;
        // What lay there before the last change from elsewhere: what the user saw.
        std::optional<Control> seen;
        std::optional<std::uint32_t> since;
        bool aimable = false;
        int change = 0;
        // The views the user set moving, while they move: where they come to rest is the user's.
        std::vector<QPointer<QQuickItem>> hand;
        // The frames handed over lately, oldest first.
        std::deque<Drawn> drawn;
    };

    explicit ClickGuard(QObject* parent);
    static QPointer<ClickGuard>& installed();
    static Takers takers_at(QWindow& window, QPointF screen_position, Qt::MouseButton button);
    static Control control_at(QWindow& window, QPointF screen_position);
    static QVariantList shows_of(QQuickItem& item);
    static std::optional<QRectF> screen_rect_of(QObject& target);
    static bool same(const Takers& before, const Takers& now);
    // Whether the press takes up again, where it was let go, what the last press dragged.
    static bool takes_up(const std::optional<Taker>& let_go, const Takers& now);
    static void moving_views(const Control& at, std::vector<QPointer<QQuickItem>>& hand);
    static void collect_drawn(QQuickItem& item, const QRectF& clip, const QVariantList& around,
                              std::vector<Drawn::Part>& out);
    // What the screen showed at `position` at server time `at` (without one, lately); none where no
    // frame known to be shown by then tells.
    static std::optional<Control> drawn_at(const Rest& rest, QPointF position, std::optional<std::uint32_t> at);
    // What the frame shows at `position` with the window where it lies now.
    static Control shown_in(const Drawn& frame, QPointF origin, QPointF position);
    static Control control_in(const std::vector<Drawn::Part>& parts, QPointF position);
    // The pointer got to the spot at `at`: what lies there now, if the screen showed something else
    // there then, came since and counts from the screen showing it.
    void came_since(QWindow& window, Rest& rest, std::optional<std::uint32_t> at);

    bool pressed(QWindow& window, const PointerPress& press);
    void moved(QWindow& window, const QPointF& position, Qt::MouseButtons buttons, quint64 timestamp);
    bool released(QWindow& window, Qt::MouseButton button);

    Rest& rest_of(QWindow& window);
    bool pointer_at(QPointF position) const;
    // The pointer came to `position` by a motion of its own, at `at`.
    void moved_to(QWindow& window, QPointF position, std::uint32_t at);
    // The pointer is found at `position` in the window without a motion there (by a press made at
    // `at`): what lies there has lain there since the spot was last shown anew.
    void found(QWindow& window, QPointF position, std::optional<std::uint32_t> at);
    // What lies at the pointer changed by the user's hand.
    void brought(Rest& rest, Control now);
    // It changed as a view the user set moving moved: the control carried along still lies there
    // since it came; another comes now and counts from the screen showing it, on the frame being
    // handed over `on_this_frame`, else on what the window draws now.
    void glided(QWindow& window, Rest& rest, Control now, bool on_this_frame);
    // Whether a view the user set moving over the pointer still moves; stops each.
    static bool gliding(const Rest& rest);
    static void stop_gliding(Rest& rest);
    // It changed from elsewhere, as change number `change`: it counts from the screen showing it.
    void changed(Rest& rest, Control now, int change);
    // Change number `change` counts from the frame being handed over `on_this_frame`, else from
    // what the window has drawn so far.
    void stamp(QWindow& window, int change, bool on_this_frame);
    void exposed(QWindow& window, QRegion region);
    // The user's input in the window: once it is handled, what it changed there is theirs.
    void user_input(QWindow& window);
    void input_handled(QWindow& window);
    void window_hidden(QWindow& window);
    // Whether the press lands on what the user could aim at.
    bool aimed(QWindow& window, const PointerPress& press);
    void watch_frames(QWindow& window);
    void frame_handing_over();
    // A view the user set moving stopped or started.
    Q_SLOT void view_moved();

    // Times are on the server's clock: the rules of what lies at the pointer are kept only then.
    const bool timed_;
    // Where the pointer is on the screen, as a motion or press last told.
    std::optional<QPointF> pointer_;
    // Every window of the process that was shown.
    std::vector<Rest> rests_;
    int changes_ = 0;
    int frames_ = 0;
    // While the user's input is handled: a window of ours that closes uncovers what it covered by
    // their hand.
    bool handling_input_ = false;
    // While the user's key presses are handled.
    bool keys_in_hand_ = false;
    // Screen areas a window closed by the user's input left, until the server has told what that
    // uncovered (or the next press).
    std::vector<QRect> uncovering_;

    // The last press, held or not, and what the first press of its multi-click was aimed at.
    std::optional<PointerPress> last_press_;
    std::optional<Control> multi_click_target_;
    // The last press, held or not, whose release is to be told apart.
    std::optional<Qt::MouseButton> pressed_button_;
    // The last press that went through, what would take it there, and what it was pressed on.
    std::optional<PointerPress> last_acted_;
    Takers aimed_at_;
    std::optional<Control> pressed_on_;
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
