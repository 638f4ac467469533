#include "placed_watch.h"

namespace galvony::ui {

PlacedWatch::PlacedWatch(QQuickItem* parent) : QQuickItem(parent) {}

void PlacedWatch::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && value.window && !placed_) polish();
}

void PlacedWatch::updatePolish() {
    if (placed_) return;
    placed_ = true;
    emit placed_changed();
}

}  // namespace galvony::ui
