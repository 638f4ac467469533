#include "text_field_base.h"

namespace galvony::ui {

TextFieldBase::TextFieldBase(QQuickItem* parent) : QQuickItem(parent) {}

void TextFieldBase::set_text(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit text_changed();
}

void TextFieldBase::input_changed(const QString& shown) {
    if (shown == text_) return;
    set_text(shown);
    emit edited();
}

}  // namespace galvony::ui
