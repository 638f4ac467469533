#include "click_guard.h"

#include <QtQml/qqml.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "frame_shown.h"

namespace galvony::ui {

namespace {

// About a human reaction time: what has lain under the pointer this long, the user could aim at.
constexpr std::int32_t k_reaction_ms = 300;
// The showings of a window kept at once; an older one merges into the next, which only makes what
// it showed count from later.
constexpr std::size_t k_exposures_kept = 8;
// The frames of a window whose controls are kept, for a pointer that the window reads late.
constexpr std::size_t k_frames_kept = 16;

PointerPress press_of(const QMouseEvent& event) { return {event.timestamp(), event.globalPosition(), event.button()}; }

// Whether server time `later` lies `ms` or more after `earlier`; the server's clock wraps.
bool at_least_after(std::uint32_t later, std::uint32_t earlier, std::int32_t ms) {
    return static_cast<std::int32_t>(later - earlier) >= ms;
}

// Told in whole pixels by the server and in scaled ones by events: the same spot either way.
bool near(QPointF a, QPointF b) { return std::abs(a.x() - b.x()) < 1 && std::abs(a.y() - b.y()) < 1; }

QRegion exposed_region(const QExposeEvent& event) {
    // Deprecated for widgets, which paint what an expose asks for; a window of Qt Quick has only this.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return event.region();
    QT_WARNING_POP
}

// Walks the items as the window hands a press to them: the children on top first, nothing outside
// an item that clips, nothing hidden. Disabled items only with `with_disabled`. Stops once `out`
// holds `limit` items.
void collect_takers(QQuickItem& item, QPointF scene_position, Qt::MouseButtons buttons, bool with_disabled,
                    std::size_t limit, std::vector<QQuickItem*>& out) {
    if (!item.isVisible() || (!with_disabled && !item.isEnabled())) return;
    const QPointF local = item.mapFromScene(scene_position);
    if (item.clip() && !item.contains(local)) return;
    QList<QQuickItem*> children = item.childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto child = children.crbegin(); child != children.crend() && out.size() < limit; ++child) {
        collect_takers(**child, scene_position, buttons, with_disabled, limit, out);
    }
    if (out.size() < limit && (item.acceptedMouseButtons() & buttons) && item.contains(local)) out.push_back(&item);
}

}  // namespace

bool PointerPress::continued_by(const PointerPress& next) const {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const double reach = hints->mouseDoubleClickDistance();
    return next.button == button && next.timestamp >= timestamp &&
           next.timestamp - timestamp < static_cast<quint64>(hints->mouseDoubleClickInterval()) &&
           std::abs(next.position.x() - position.x()) <= reach && std::abs(next.position.y() - position.y()) <= reach;
}

void ClickGuardAttached::set_shows(const QVariant& shows) {
    if (shows == shows_) return;
    shows_ = shows;
    emit shows_changed();
}

bool ClickGuard::Control::same_control(const Control& other) const {
    if (!any || !other.any) return !any && !other.any;
    // One that is gone counts as changed even where a new one took its place in memory.
    return target && target == other.target && shows == other.shows;
}

bool ClickGuard::Control::operator==(const Control& other) const {
    return same_control(other) && screen_rect == other.screen_rect;
}

ClickGuard::ClickGuard(QObject* parent) : QObject(parent), timed_(FrameShown::on_server_clock()) {}

QPointer<ClickGuard>& ClickGuard::installed() {
    static QPointer<ClickGuard> guard;
    return guard;
}

void ClickGuard::install() {
    QCoreApplication* app = QCoreApplication::instance();
    if (installed() || !app) return;
    installed() = new ClickGuard(app);
    app->installEventFilter(installed());
}

bool ClickGuard::by_users_keys() { return installed() && installed()->keys_in_hand_; }

ClickGuardAttached* ClickGuard::qmlAttachedProperties(QObject* item) { return new ClickGuardAttached(item); }

ClickGuard::Takers ClickGuard::takers_at(QWindow& window, QPointF screen_position, Qt::MouseButton button) {
    auto* quick = qobject_cast<QQuickWindow*>(&window);
    if (!quick) return {{&window, window.geometry()}};
    std::vector<QQuickItem*> items;
    collect_takers(*quick->contentItem(), quick->mapFromGlobal(screen_position), button, false, SIZE_MAX, items);
    Takers takers;
    takers.reserve(items.size());
    for (QQuickItem* item : items) takers.push_back({item, screen_rect_of(*item).value_or(QRectF())});
    return takers;
}

ClickGuard::Control ClickGuard::control_at(QWindow& window, QPointF screen_position) {
    auto* quick = qobject_cast<QQuickWindow*>(&window);
    if (!quick) return {true, &window, window.geometry(), {}};
    std::vector<QQuickItem*> items;
    collect_takers(*quick->contentItem(), quick->mapFromGlobal(screen_position), Qt::AllButtons, true, 1, items);
    if (items.empty()) return {};
    QQuickItem& top = *items.front();
    return {true, &top, screen_rect_of(top).value_or(QRectF()), shows_of(top)};
}

QVariantList ClickGuard::shows_of(QQuickItem& item) {
    QVariantList shows;
    for (QQuickItem* up = &item; up; up = up->parentItem()) {
        const auto* attached = qobject_cast<ClickGuardAttached*>(qmlAttachedPropertiesObject<ClickGuard>(up, false));
        if (attached && attached->shows().isValid()) shows.push_back(attached->shows());
    }
    return shows;
}

std::optional<QRectF> ClickGuard::screen_rect_of(QObject& target) {
    if (auto* item = qobject_cast<QQuickItem*>(&target)) {
        if (!item->window()) return std::nullopt;
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
            .translated(item->window()->mapToGlobal(QPointF(0, 0)));
    }
    if (auto* window = qobject_cast<QWindow*>(&target)) return window->geometry();
    return std::nullopt;
}

bool ClickGuard::same(const Takers& before, const Takers& now) {
    // A taker that is gone counts as changed even where a new one took its place in memory.
    return std::equal(before.begin(), before.end(), now.begin(), now.end(), [](const Taker& a, const Taker& b) {
        return a.target && a.target == b.target && a.screen_rect == b.screen_rect;
    });
}

bool ClickGuard::takes_up(const std::optional<Taker>& let_go, const Takers& now) {
    return let_go && let_go->target && !now.empty() && now.front().target == let_go->target &&
           now.front().screen_rect == let_go->screen_rect;
}

void ClickGuard::moving_views(const Control& at, std::vector<QPointer<QQuickItem>>& hand) {
    for (auto* up = qobject_cast<QQuickItem*>(at.target.data()); up; up = up->parentItem()) {
        if (up->inherits("QQuickFlickable") && up->property("moving").toBool() &&
            std::find(hand.begin(), hand.end(), up) == hand.end()) {
            hand.emplace_back(up);
        }
    }
}

void ClickGuard::collect_drawn(QQuickItem& item, const QRectF& clip, const QVariantList& around,
                               std::vector<Drawn::Part>& out) {
    if (!item.isVisible()) return;
    const QRectF rect = screen_rect_of(item).value_or(QRectF());
    const QRectF shown = item.clip() ? clip & rect : clip;
    QVariantList shows = around;
    const auto* attached = qobject_cast<ClickGuardAttached*>(qmlAttachedPropertiesObject<ClickGuard>(&item, false));
    if (attached && attached->shows().isValid()) shows.prepend(attached->shows());
    QList<QQuickItem*> children = item.childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto child = children.crbegin(); child != children.crend(); ++child) collect_drawn(**child, shown, shows, out);
    if (item.acceptedMouseButtons() != Qt::NoButton) out.push_back({{true, &item, rect, shows}, shown & rect});
}

std::optional<ClickGuard::Control> ClickGuard::drawn_at(const Rest& rest, QPointF position,
                                                        std::optional<std::uint32_t> at) {
    const Drawn* shown = nullptr;
    for (const Drawn& frame : rest.drawn) {
        if (frame.shown_at && (!at || !at_least_after(*frame.shown_at, *at, 1))) shown = &frame;
    }
    if (!shown || !rest.window) return std::nullopt;
    return shown_in(*shown, rest.window->mapToGlobal(QPointF(0, 0)), position);
}

ClickGuard::Control ClickGuard::shown_in(const Drawn& frame, QPointF origin, QPointF position) {
    const QPointF moved = origin - frame.origin;
    Control control = control_in(frame.parts, position - moved);
    if (control.any) control.screen_rect.translate(moved);
    return control;
}

ClickGuard::Control ClickGuard::control_in(const std::vector<Drawn::Part>& parts, QPointF position) {
    for (const Drawn::Part& part : parts) {
        if (part.shown.contains(position)) return part.control;
    }
    return {};
}

void ClickGuard::came_since(QWindow& window, Rest& rest, std::optional<std::uint32_t> at) {
    const std::optional<Control> then = drawn_at(rest, rest.spot, at);
    if (!then || !rest.under || *then == *rest.under) return;
    // Carried on by the user's scroll since that frame, it is what the pointer got onto.
    if (gliding(rest) && then->same_control(*rest.under)) return;
    rest.seen = then;
    rest.aimable = false;
    rest.since.reset();
    rest.change = ++changes_;
    stamp(window, rest.change, false);
}

ClickGuard::Rest& ClickGuard::rest_of(QWindow& window) {
    std::erase_if(rests_, [](const Rest& rest) { return !rest.window; });
    const auto found =
        std::find_if(rests_.begin(), rests_.end(), [&](const Rest& rest) { return rest.window == &window; });
    if (found != rests_.end()) return *found;
    Rest& made = rests_.emplace_back();
    made.window = &window;
    return made;
}

bool ClickGuard::pointer_at(QPointF position) const { return pointer_ && near(*pointer_, position); }

void ClickGuard::moved_to(QWindow& window, QPointF position, std::uint32_t at) {
    pointer_ = position;
    for (Rest& other : rests_) other.under.reset();
    Rest& rest = rest_of(window);
    rest.spot = position;
    rest.under = control_at(window, position);
    rest.seen = rest.under;
    rest.since = at;
    rest.aimable = true;
    rest.change = ++changes_;
    FrameShown::of(window).catch_up(at);
    // What caught up may have let the windows that closed go, and `rest` with them.
    came_since(window, rest_of(window), at);
    watch_frames(window);
}

void ClickGuard::found(QWindow& window, QPointF position, std::optional<std::uint32_t> at) {
    for (Rest& other : rests_) other.under.reset();
    Rest& rest = rest_of(window);
    rest.spot = position;
    rest.under = control_at(window, position);
    rest.seen = rest.under;
    // Since the spot was last shown anew; with no such showing among the recent ones, long enough.
    const QPoint local = window.mapFromGlobal(position).toPoint();
    const Exposure* last = nullptr;
    for (const Exposure& exposure : rest.exposures) {
        if (exposure.region.contains(local) && (!last || exposure.change > last->change)) last = &exposure;
    }
    rest.aimable = !last;
    rest.since = last ? last->since : std::nullopt;
    rest.change = last ? last->change : ++changes_;
    came_since(window, rest, at);
    watch_frames(window);
}

void ClickGuard::brought(Rest& rest, Control now) {
    rest.under = std::move(now);
    rest.seen = rest.under;
    rest.since.reset();
    rest.aimable = true;
    rest.change = ++changes_;
}

void ClickGuard::changed(Rest& rest, Control now, int change) {
    // What the user saw is what lay there before a change they could not yet see.
    if (rest.aimable || rest.since) rest.seen = std::move(rest.under);
    rest.under = std::move(now);
    rest.since.reset();
    rest.aimable = false;
    rest.change = change;
}

void ClickGuard::glided(QWindow& window, Rest& rest, Control now, bool on_this_frame) {
    if (now.same_control(*rest.under)) {
        rest.under = std::move(now);
        return;
    }
    changed(rest, std::move(now), ++changes_);
    stamp(window, rest.change, on_this_frame);
}

bool ClickGuard::gliding(const Rest& rest) {
    return std::any_of(rest.hand.begin(), rest.hand.end(),
                       [](const QPointer<QQuickItem>& view) { return view && view->property("moving").toBool(); });
}

void ClickGuard::stop_gliding(Rest& rest) {
    // Stopping one tells `view_moved`, which lets it go from the hand.
    const std::vector<QPointer<QQuickItem>> hand = rest.hand;
    for (const QPointer<QQuickItem>& view : hand) {
        if (view && view->property("moving").toBool()) QMetaObject::invokeMethod(view, "cancelFlick");
    }
}

void ClickGuard::stamp(QWindow& window, int change, bool on_this_frame) {
    auto shown = [this, in = QPointer<QWindow>(&window), change](FrameShown::ShownAt at) {
        if (!in) return;
        Rest& rest = rest_of(*in);
        for (Exposure& exposure : rest.exposures) {
            if (exposure.change == change) exposure.since = at;
        }
        if (rest.change == change) rest.since = at;
    };
    if (on_this_frame) {
        FrameShown::of(window).after_next_frame(this, std::move(shown));
    } else {
        FrameShown::of(window).after_drawn(this, std::move(shown));
    }
}

void ClickGuard::exposed(QWindow& window, QRegion region) {
    // What a window of ours uncovered as the user's input closed it, the user brought there.
    const QPoint origin = window.mapToGlobal(QPoint(0, 0));
    for (const QRect& left : uncovering_) region -= left.translated(-origin);
    if (region.isEmpty()) return;
    watch_frames(window);
    Rest& rest = rest_of(window);
    const int change = ++changes_;
    rest.exposures.push_back({region, change, std::nullopt});
    if (rest.exposures.size() > k_exposures_kept) {
        rest.exposures[1].region += rest.exposures[0].region;
        rest.exposures.erase(rest.exposures.begin());
    }
    // Only the pointer's spot shown anew touches what lies there.
    if (rest.under && region.contains(window.mapFromGlobal(rest.spot).toPoint())) {
        changed(rest, control_at(window, rest.spot), change);
    }
    // It counts from the screen showing it, once the window has handled the expose and drawn.
    QMetaObject::invokeMethod(
        this,
        [this, in = QPointer<QWindow>(&window), change] {
            if (in) stamp(*in, change, false);
        },
        Qt::QueuedConnection);
}

void ClickGuard::user_input(QWindow& window) {
    handling_input_ = true;
    // Called after the events read with the input are handled: what they changed is the user's.
    QMetaObject::invokeMethod(
        this,
        [this, in = QPointer<QWindow>(&window)] {
            handling_input_ = false;
            if (in) input_handled(*in);
        },
        Qt::QueuedConnection);
}

void ClickGuard::input_handled(QWindow& window) {
    // What the user's own input changed of what their multi-click is aimed at, they changed: it is
    // still what they aim at, as it shows now.
    if (auto* item = multi_click_target_ ? qobject_cast<QQuickItem*>(multi_click_target_->target.data()) : nullptr) {
        multi_click_target_->shows = shows_of(*item);
    }
    if (!timed_) return;
    Rest& rest = rest_of(window);
    if (!rest.under) return;
    Control now = control_at(window, rest.spot);
    moving_views(now, rest.hand);
    for (const QPointer<QQuickItem>& view : rest.hand) {
        connect(view, SIGNAL(movingChanged()), this, SLOT(view_moved()), Qt::UniqueConnection);
    }
    if (!(now == *rest.under)) {
        if (gliding(rest)) {
            glided(window, rest, std::move(now), false);
        } else {
            brought(rest, std::move(now));
        }
    }
    watch_frames(window);
}

void ClickGuard::view_moved() {
    auto* view = qobject_cast<QQuickItem*>(sender());
    if (!view || view->property("moving").toBool()) return;
    // Stopped: where it stopped the user brought it, whether or not a frame is still to show it.
    for (Rest& rest : rests_) {
        const auto held = std::find(rest.hand.begin(), rest.hand.end(), view);
        if (held == rest.hand.end()) continue;
        rest.hand.erase(held);
        if (rest.window && rest.under) brought(rest, control_at(*rest.window, rest.spot));
    }
}

void ClickGuard::window_hidden(QWindow& window) {
    Rest& rest = rest_of(window);
    rest.under.reset();
    rest.hand.clear();
    rest.exposures.clear();
    if (!handling_input_) return;
    const QRect left = window.geometry();
    uncovering_.push_back(left);
    // The server tells what the closing uncovered before a marker sent behind it comes back; the
    // window has asked for its closing by then.
    QMetaObject::invokeMethod(
        this,
        [this, in = QPointer<QWindow>(&window), left] {
            const auto told = [this, left](FrameShown::ShownAt) {
                const auto found = std::find(uncovering_.begin(), uncovering_.end(), left);
                if (found != uncovering_.end()) uncovering_.erase(found);
            };
            if (in) {
                FrameShown::of(*in).after_drawn(this, told);
            } else {
                told(std::nullopt);
            }
        },
        Qt::QueuedConnection);
}

void ClickGuard::watch_frames(QWindow& window) {
    if (!qobject_cast<QQuickWindow*>(&window)) return;
    connect(&FrameShown::of(window), &FrameShown::handing_over, this, &ClickGuard::frame_handing_over,
            Qt::UniqueConnection);
}

void ClickGuard::frame_handing_over() {
    auto* shown = qobject_cast<FrameShown*>(sender());
    auto* window = shown ? qobject_cast<QWindow*>(shown->parent()) : nullptr;
    if (!window) return;
    Rest& rest = rest_of(*window);
    Drawn& drawn = rest.drawn.emplace_back();
    drawn.frame = ++frames_;
    drawn.origin = window->mapToGlobal(QPointF(0, 0));
    collect_drawn(*static_cast<QQuickWindow*>(window)->contentItem(), QRectF(-1e9, -1e9, 2e9, 2e9), {}, drawn.parts);
    if (rest.drawn.size() > k_frames_kept) rest.drawn.pop_front();
    FrameShown::of(*window).after_next_frame(
        this, [this, in = QPointer<QWindow>(window), frame = drawn.frame](FrameShown::ShownAt at) {
            if (!in) return;
            for (Drawn& shown : rest_of(*in).drawn) {
                if (shown.frame == frame) shown.shown_at = at;
            }
        });
    std::erase_if(rest.hand, [](const QPointer<QQuickItem>& view) { return !view; });
    if (rest.under) {
        Control now = control_in(drawn.parts, rest.spot);
        // This frame is the first to show it.
        if (!(now == *rest.under)) {
            if (gliding(rest)) {
                glided(*window, rest, std::move(now), true);
            } else {
                changed(rest, std::move(now), ++changes_);
                stamp(*window, rest.change, true);
            }
        }
    }
}

bool ClickGuard::aimed(QWindow& window, const PointerPress& press) {
    if (!timed_) return true;
    // Frames shown before the press was made tell since when what lies here was on the screen.
    FrameShown::of(window).catch_up(press.timestamp);
    const auto made_at = static_cast<std::uint32_t>(press.timestamp);
    {
        const Rest& rest = rest_of(window);
        if (rest.under && pointer_at(rest.spot) && !near(rest.spot, press.position)) {
            // Last seen in this window, shown all along, and pressed elsewhere: the user's hand took it
            // there though no motion was told (a window manager's resize can swallow one).
            moved_to(window, press.position, made_at);
        } else if (!rest.under || !near(rest.spot, press.position)) {
            found(window, press.position, made_at);
        }
    }
    pointer_ = press.position;
    Rest& rest = rest_of(window);
    // A showing the user has had a reaction time to see is no news any more.
    std::erase_if(rest.exposures, [made_at](const Exposure& exposure) {
        return exposure.since && at_least_after(made_at, *exposure.since, k_reaction_ms);
    });
    Control now = control_at(window, press.position);
    if (gliding(rest) && now.same_control(*rest.under)) {
        // Carried on by the user's scroll since the last frame.
        rest.under = std::move(now);
    } else if (!(now == *rest.under)) {
        // Changed since the screen was last looked at: it counts from what the window draws now.
        changed(rest, std::move(now), ++changes_);
        stamp(window, rest.change, false);
        return false;
    }
    return rest.aimable || (rest.since && at_least_after(made_at, *rest.since, k_reaction_ms));
}

bool ClickGuard::pressed(QWindow& window, const PointerPress& press) {
    const bool chained = last_press_ && last_press_->continued_by(press);
    const bool continues = last_acted_ && last_acted_->continued_by(press);
    last_press_ = press;
    const std::optional<Taker> let_go = std::exchange(let_go_, std::nullopt);
    pressed_button_ = press.button;
    down_ = dragged_ = false;
    pressed_on_.reset();
    if (timed_) uncovering_.clear();
    const bool seen = aimed(window, press);
    const Control at = control_at(window, press.position);
    if (!chained) {
        // The user aimed it at what they saw there, where that is still about though it changed.
        const Rest& rest = rest_of(window);
        multi_click_target_ = seen || !rest.seen || !rest.seen->target ? at : *rest.seen;
    }
    const auto hold = [this, &window] {
        // While the user's scroll still moves, a press that acts on nothing else stops it where it is.
        if (timed_) stop_gliding(rest_of(window));
        return run_held_ = holding_ = true;
    };
    if (continues && run_held_) return hold();
    Takers now = takers_at(window, press.position, press.button);
    const bool elsewhere = chained && !(multi_click_target_ && multi_click_target_->same_control(at));
    if (!takes_up(let_go, now) && (!seen || elsewhere || (continues && !same(aimed_at_, now)))) return hold();
    last_acted_ = press;
    aimed_at_ = std::move(now);
    pressed_on_ = at;
    run_held_ = false;
    down_ = true;
    user_input(window);
    return false;
}

void ClickGuard::moved(QWindow& window, const QPointF& position, Qt::MouseButtons buttons, quint64 timestamp) {
    // A move with no button down ends a held click whose release went elsewhere.
    if (buttons == Qt::NoButton) holding_ = down_ = false;
    if (down_ && position != last_acted_->position) dragged_ = true;
    if (timed_ && !pointer_at(position)) moved_to(window, position, static_cast<std::uint32_t>(timestamp));
}

bool ClickGuard::released(QWindow& window, Qt::MouseButton button) {
    if (!pressed_button_ || button != *pressed_button_) return false;
    // What the press took and dragged moved, if it did, under the user's hand and eyes: where it
    // lies as they let go is what they aim a next press at. Taken before the release acts, so what
    // the release itself changes still counts as changed.
    QObject* taken = down_ && dragged_ && !aimed_at_.empty() ? aimed_at_.front().target.data() : nullptr;
    if (const auto rect = taken ? screen_rect_of(*taken) : std::nullopt) let_go_ = Taker{taken, *rect};
    down_ = dragged_ = false;
    const std::optional<Control> pressed_on = std::exchange(pressed_on_, std::nullopt);
    if (std::exchange(holding_, false)) return true;
    // A click is one act: what came to mean another thing since it was pressed does nothing.
    auto* item = pressed_on ? qobject_cast<QQuickItem*>(pressed_on->target.data()) : nullptr;
    if (item && shows_of(*item) != pressed_on->shows) {
        auto* quick = qobject_cast<QQuickWindow*>(&window);
        if (QQuickItem* grabber = quick ? quick->mouseGrabberItem() : nullptr) grabber->ungrabMouse();
        return true;
    }
    user_input(window);
    return false;
}

bool ClickGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
        case QEvent::Enter:
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Hide:
        case QEvent::Wheel:
        case QEvent::KeyPress:
            break;
        default:
            return false;
    }
    // Every window of the process, Qt Quick's and the widgets' alike; a widget then gets the event
    // from its window, which has already had its say.
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window) return false;
    switch (event->type()) {
        case QEvent::Enter:
            // Come under the pointer, or the pointer crossed into it: a crossing is also told as a
            // motion, and that is what moves it.
            if (timed_) {
                const QPointF at = static_cast<QEnterEvent*>(event)->globalPosition();
                const Rest& rest = rest_of(*window);
                if (!rest.under || !near(rest.spot, at)) found(*window, at, std::nullopt);
            }
            return false;
        case QEvent::Expose:
            // Shown or uncovered where it says; an expose of nothing is the window going.
            if (timed_) {
                const QRegion region = exposed_region(*static_cast<QExposeEvent*>(event));
                if (!region.isEmpty()) exposed(*window, region);
            }
            return false;
        case QEvent::Move:
        case QEvent::Resize:
            // All it shows lies somewhere else on the screen.
            if (timed_) exposed(*window, QRegion(QRect(QPoint(0, 0), window->size())));
            return false;
        case QEvent::Hide:
            if (timed_) window_hidden(*window);
            return false;
        case QEvent::Wheel:
        case QEvent::KeyPress:
            if (!event->spontaneous()) return false;
            if (event->type() == QEvent::KeyPress) {
                keys_in_hand_ = true;
                // Called once what the events read with the key changed is done.
                QMetaObject::invokeMethod(
                    this, [this] { keys_in_hand_ = false; }, Qt::QueuedConnection);
            }
            user_input(*window);
            return false;
        default:
            break;
    }
    const auto& mouse = *static_cast<QMouseEvent*>(event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            return pressed(*window, press_of(mouse));
        case QEvent::MouseButtonDblClick:
            return holding_;
        case QEvent::MouseMove:
            moved(*window, mouse.globalPosition(), mouse.buttons(), mouse.timestamp());
            return holding_;
        default:
            return released(*window, mouse.button());
    }
}

}  // namespace galvony::ui
