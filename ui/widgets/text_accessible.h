#pragma once

namespace galvony::ui {

// Makes the windows' texts answer assistive tools as they should. Every TextLabel (known by its
// TextLabelBase type) that carries Accessible properties is a text that takes no focus and whose
// text interface holds its text. Every TextInput that carries Accessible properties is a text
// input: the text interface with a working set-selection, edits through the editable-text interface
// unless read-only, and a masked value with the password state for a password input, whose text
// events carry mask characters too. Both answer every text boundary themselves, a label's lines
// being the lines it shows, give each character's box where it is drawn, and count offsets in
// characters (code points), as AT-SPI does, never UTF-16 units. Every ImageItem that carries
// Accessible properties is a picture with the role they give. All of them report themselves off
// screen when wholly outside their window or clipped away by an ancestor, such as the scroll view
// that holds them. Any other item keeps Qt Quick's answers. Events then go on to the update
// handler that was in place when this was called, if any, else to the platform. Safe to call more
// than once.
void install_text_accessibility();

}  // namespace galvony::ui
