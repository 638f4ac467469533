#pragma once

namespace galvony::ui {

// Makes every TextInput that carries Accessible properties answer assistive tools as a text input
// should: the text interface with a working set-selection, edits through the editable-text
// interface unless read-only, and a masked value with the password state for a password input.
// Its offsets count characters (code points), as AT-SPI does, never UTF-16 units. Safe to call
// more than once.
void install_text_accessibility();

}  // namespace galvony::ui
