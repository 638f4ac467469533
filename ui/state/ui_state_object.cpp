#include "ui_state_object.h"

#include <QStandardItemModel>
#include <limits>

namespace galvony::ui {

UiStateObject::UiStateObject(QObject* parent) : QObject(parent), empty_model_(new QStandardItemModel(this)) {}

QAbstractItemModel* UiStateObject::empty_model() const { return empty_model_; }

void UiStateObject::bump_handler_epoch() {
    // Only a change matters to the bindings, so the counter may wrap.
    handler_epoch_ = handler_epoch_ == std::numeric_limits<int>::max() ? 0 : handler_epoch_ + 1;
    emit handler_epoch_changed();
}

}  // namespace galvony::ui
