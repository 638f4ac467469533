#include "click_guard.h"

#include <QCursor>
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

PointerPress press_of(const QMouseEvent& event) { return {event.timestamp(), event.globalPosition(), event.button()}; }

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

bool ClickGuard::Under::operator==(const Under& other) const {
    if (!taker || !other.taker) return !taker && !other.taker;
    // One that is gone counts as changed even where a new one took its place in memory.
    return taker->target && taker->target == other.taker->target && taker->screen_rect == other.taker->screen_rect;
}

ClickGuard::ClickGuard(QObject* parent) : QObject(parent), timed_(FrameShown::on_server_clock()) {}

void ClickGuard::install() {
    static QPointer<ClickGuard> installed;
    QCoreApplication* app = QCoreApplication::instance();
    if (installed || !app) return;
    installed = new ClickGuard(app);
    app->installEventFilter(installed);
}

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

ClickGuard::Under ClickGuard::under(QWindow& window, QPointF screen_position) {
    auto* quick = qobject_cast<QQuickWindow*>(&window);
    if (!quick) return {Taker{&window, window.geometry()}};
    std::vector<QQuickItem*> items;
    collect_takers(*quick->contentItem(), quick->mapFromGlobal(screen_position), Qt::AllButtons, true, 1, items);
    if (items.empty()) return {};
    return {Taker{items.front(), screen_rect_of(*items.front()).value_or(QRectF())}};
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

ClickGuard::Rest& ClickGuard::rest_of(QWindow& window) {
    std::erase_if(rests_, [](const Rest& rest) { return !rest.window; });
    const auto found =
        std::find_if(rests_.begin(), rests_.end(), [&](const Rest& rest) { return rest.window == &window; });
    if (found != rests_.end()) return *found;
    Rest& made = rests_.emplace_back();
    made.window = &window;
    return made;
}

bool ClickGuard::pointer_at(QPointF position) const {
    // Told in whole pixels by the server and in scaled ones by events: the same spot either way.
    return pointer_ && std::abs(pointer_->x() - position.x()) < 1 && std::abs(pointer_->y() - position.y()) < 1;
}

void ClickGuard::pointer_seen(QPointF position) {
    if (pointer_at(position)) return;
    pointer_ = position;
    for (Rest& rest : rests_) rest.under.reset();
}

void ClickGuard::moved_to(QWindow& window, QPointF position, std::optional<std::uint32_t> at) {
    pointer_ = position;
    for (Rest& rest : rests_) rest.under.reset();
    Rest& rest = rest_of(window);
    rest.under = under(window, position);
    rest.since = at;
    rest.moved_onto = true;
    rest.under_change = ++changes_;
    watch_frames(window);
}

void ClickGuard::stamp(QWindow& window, int change, bool on_this_frame) {
    auto shown = [this, in = QPointer<QWindow>(&window), change](FrameShown::ShownAt at) {
        if (!in) return;
        Rest& rest = rest_of(*in);
        if (rest.window_change == change) rest.window_since = at;
        if (rest.under_change == change) rest.since = at;
    };
    if (on_this_frame) {
        FrameShown::of(window).after_next_frame(this, std::move(shown));
    } else {
        FrameShown::of(window).after_drawn(this, std::move(shown));
    }
}

void ClickGuard::under_changed(QWindow& window, Under now, bool on_this_frame) {
    Rest& rest = rest_of(window);
    rest.under = std::move(now);
    rest.since.reset();
    rest.moved_onto = false;
    rest.under_change = ++changes_;
    watch_frames(window);
    stamp(window, rest.under_change, on_this_frame);
}

void ClickGuard::window_shown(QWindow& window) {
    Rest& rest = rest_of(window);
    // Shown again before the screen showed it the first time: it counts from that first time.
    const bool pending = rest.window_change && !rest.window_since;
    if (!pending) {
        rest.window_change = ++changes_;
        rest.window_since.reset();
    }
    if (pointer_) {
        rest.under = under(window, *pointer_);
        rest.since.reset();
        rest.moved_onto = false;
        rest.under_change = rest.window_change;
    }
    watch_frames(window);
    if (!pending) stamp(window, rest.window_change, false);
}

void ClickGuard::entered(QWindow& window, QPointF position) {
    // Crossed into the window from elsewhere: the pointer moved onto what lies here, though the
    // window may hear of no motion.
    if (pointer_ && !pointer_at(position)) return moved_to(window, position, std::nullopt);
    pointer_seen(position);
    Rest& rest = rest_of(window);
    if (rest.under) return;
    if (!rest.window_change) return window_shown(window);
    // What the window shows here it has shown since the window was shown: the window may hear late
    // that the pointer is in it.
    rest.under = under(window, position);
    rest.since = rest.window_since;
    rest.moved_onto = false;
    rest.under_change = rest.window_change;
    watch_frames(window);
}

void ClickGuard::watch_frames(QWindow& window) {
    if (!qobject_cast<QQuickWindow*>(&window)) return;
    connect(&FrameShown::of(window), &FrameShown::handing_over, this, &ClickGuard::frame_handing_over,
            Qt::UniqueConnection);
}

void ClickGuard::frame_handing_over() {
    auto* shown = qobject_cast<FrameShown*>(sender());
    auto* window = shown ? qobject_cast<QWindow*>(shown->parent()) : nullptr;
    if (!window || !pointer_) return;
    const Rest& rest = rest_of(*window);
    if (!rest.under) return;
    Under now = under(*window, *pointer_);
    // This frame is the first to show it.
    if (!(*rest.under == now)) under_changed(*window, std::move(now), true);
}

bool ClickGuard::aimed(QWindow& window, const PointerPress& press) {
    if (!timed_) return true;
    // Frames shown before the press was made tell since when what lies here was on the screen.
    FrameShown::of(window).catch_up(press.timestamp);
    if (!pointer_at(press.position)) {
        moved_to(window, press.position, static_cast<std::uint32_t>(press.timestamp));
    } else if (!rest_of(window).under) {
        entered(window, press.position);
    }
    Under now = under(window, press.position);
    const Rest& rest = rest_of(window);
    if (!(now == *rest.under)) {
        // Changed since the screen was last looked at: it counts from now.
        under_changed(window, std::move(now), false);
        return false;
    }
    if (rest.moved_onto) return true;
    return rest.since &&
           static_cast<std::int32_t>(static_cast<std::uint32_t>(press.timestamp) - *rest.since) >= k_reaction_ms;
}

bool ClickGuard::pressed(QWindow& window, const PointerPress& press) {
    const bool continues = last_acted_ && last_acted_->continued_by(press);
    const std::optional<Taker> let_go = std::exchange(let_go_, std::nullopt);
    pressed_button_ = press.button;
    down_ = dragged_ = false;
    const bool seen = aimed(window, press);
    const auto hold = [this] { return run_held_ = holding_ = true; };
    if (continues && run_held_) return hold();
    Takers now = takers_at(window, press.position, press.button);
    if (!takes_up(let_go, now) && (!seen || (continues && !same(aimed_at_, now)))) return hold();
    last_acted_ = press;
    aimed_at_ = std::move(now);
    run_held_ = false;
    down_ = true;
    return false;
}

void ClickGuard::moved(QWindow& window, const QPointF& position, Qt::MouseButtons buttons, quint64 timestamp) {
    // A move with no button down ends a held click whose release went elsewhere.
    if (buttons == Qt::NoButton) holding_ = down_ = false;
    if (down_ && position != last_acted_->position) dragged_ = true;
    if (timed_ && !pointer_at(position)) moved_to(window, position, static_cast<std::uint32_t>(timestamp));
}

bool ClickGuard::released(Qt::MouseButton button) {
    if (!pressed_button_ || button != *pressed_button_) return false;
    // What the press took and dragged moved, if it did, under the user's hand and eyes: where it
    // lies as they let go is what they aim a next press at. Taken before the release acts, so what
    // the release itself changes still counts as changed.
    QObject* taken = down_ && dragged_ && !aimed_at_.empty() ? aimed_at_.front().target.data() : nullptr;
    if (const auto rect = taken ? screen_rect_of(*taken) : std::nullopt) let_go_ = Taker{taken, *rect};
    down_ = dragged_ = false;
    return std::exchange(holding_, false);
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
            if (timed_) entered(*window, static_cast<QEnterEvent*>(event)->globalPosition());
            return false;
        case QEvent::Expose:
            // A window that comes under a resting pointer is told of it as if the pointer had
            // entered: where the pointer rests tells the two apart, also after it went over the
            // windows of other programs.
            if (timed_) pointer_seen(QCursor::pos());
            [[fallthrough]];
        case QEvent::Move:
        case QEvent::Resize:
            // Shown, uncovered, moved or resized: what it shows counts from the screen showing it,
            // once the window has handled that and drawn.
            if (timed_) {
                QMetaObject::invokeMethod(
                    this,
                    [this, changed = QPointer<QWindow>(window)] {
                        if (changed) window_shown(*changed);
                    },
                    Qt::QueuedConnection);
            }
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
            return released(mouse.button());
    }
}

}  // namespace galvony::ui
