#include "placed_watch.h"

#include <QQuickWindow>

#include "click_guard.h"
#include "frame_shown.h"

namespace galvony::ui {

PlacedWatch::PlacedWatch(QQuickItem* parent) : QQuickItem(parent) {}

void PlacedWatch::set_follows(QQuickItem* item) {
    if (item == follows_) return;
    for (const auto& connection : follows_connections_) disconnect(connection);
    follows_connections_.clear();
    follows_ = item;
    if (item) {
        for (auto changed :
             {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged, &QQuickItem::heightChanged}) {
            follows_connections_.append(connect(item, changed, this, &PlacedWatch::moved));
        }
    }
    emit follows_changed();
    moved();
}

void PlacedWatch::set_settling(bool settling) {
    if (settling == settling_) return;
    settling_ = settling;
    emit settling_changed();
    if (placed_) return;
    // A frame already on its way shows the look before it settled; the one drawn after it does not.
    ++placing_;
    if (!settling_ && window()) polish();
}

void PlacedWatch::moved() {
    ++placing_;
    if (placed_) {
        placed_ = false;
        emit placed_changed();
    }
    if (window()) polish();
}

void PlacedWatch::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && value.window && !placed_) polish();
    // Enabled by a change of state, the control is where it was but not as the user saw it: a
    // click made while it still looked disabled, or queued behind the change, was not aimed at it.
    // What the user's own typing enables they aim at knowing it comes: its fade is only its look.
    if (change == ItemEnabledHasChanged && value.boolValue && !ClickGuard::by_users_keys()) moved();
}

void PlacedWatch::updatePolish() {
    if (placed_ || settling_ || waiting_for_ == placing_ || !window()) return;
    waiting_for_ = placing_;
    // This frame lays the control out; it takes clicks once the frame is on the screen.
    FrameShown::of(*window()).after_next_frame(this, [this, placing = placing_] {
        if (placing != placing_) return;
        placed_ = true;
        emit placed_changed();
    });
}

}  // namespace galvony::ui
