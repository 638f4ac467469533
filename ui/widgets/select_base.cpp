/*
 * Holds the chosen index and signals only real changes; a click stores the new index before it
 * reports the selection.
 */
#include "select_base.h"

namespace galvony::ui {

SelectBase::SelectBase(QQuickItem* parent) : QQuickItem(parent) {}

void SelectBase::set_current(int index) {
    if (index == current_) return;
    current_ = index;
    emit current_changed();
}

void SelectBase::choose(int index) {
    if (index == current_) return;
    set_current(index);
    emit selected(index);
}

}  // namespace galvony::ui
