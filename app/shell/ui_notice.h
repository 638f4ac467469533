#pragma once

#include <QString>

#include "main_window.h"

namespace galvony {

// A notice shown at once, whether or not the window is shown: text, kind, then a hide and a show so
// a notice already on screen starts over.
inline void ui_notice_now(ui::MainWindow& window, const QString& text, int kind) {
    auto& props = window.props();
    props.set_notice_text(text);
    props.set_notice_kind(kind);
    props.set_notice_visible(false);
    props.set_notice_visible(true);
}

}  // namespace galvony
