import QtQuick
import Galvony.Ui

// The single-line text field of the sign-in rows: a dark rounded box whose border takes the accent
// while it has the keys, and a grey placeholder while it is empty. Link `text` both ways:
// `text: p` and `onEdited: p = text`. An edit never breaks the binding on `text`, so a change of
// `p` from elsewhere (emptying the password after a sign-in) shows at once. It scrolls itself into
// view when it takes the keys, and hands them to its view's `keys_home` when it can no longer hold
// them (text_field_base.h).
TextFieldBase {
    id: field

    enum InputType { Text, Password }

    property string placeholder: ""
    property int input_type: TextField.Text
    // The objectName of the placeholder label.
    property string placeholder_name: objectName + "Placeholder"
    // The text input itself, for focus and key presses.
    input: textInput

    // Enter in the field.
    signal accepted()
    // `edited()`: after every change of the input's text that `text` did not already hold (typing,
    // pasting, and a value set through accessibility alike), with `text` holding it. Changes through
    // `text` do not count.

    implicitWidth: 200
    implicitHeight: 36
    opacity: enabled ? 1.0 : 0.6

    Rectangle {
        id: box
        objectName: "TextFieldBox"
        width: field.width
        height: 36
        radius: 8
        color: Theme.background
        border.width: 1
        border.color: textInput.activeFocus ? Theme.accent_focus : Theme.pill_border
        Behavior on border.color {
            ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
        }
    }

    // Inside the border; the input keeps 12 px from the edges, so the corners never hold text.
    Item {
        x: 1
        y: 1
        width: Math.max(field.width - 2, 0)
        height: 34
        clip: true

        Loader {
            objectName: "TextFieldPlaceholderSlot"
            x: 11
            y: (34 - height) / 2
            width: Math.max(field.width - 24, 0)
            active: textInput.text === ""
            sourceComponent: TextLabel {
                objectName: field.placeholder_name
                text: field.placeholder
                colour: Theme.text_faint
                overflow: TextLabel.Elide
            }
        }

        TextInput {
            id: textInput
            objectName: "TextFieldInput"
            x: 11
            y: -1
            width: Math.max(field.width - 24, 0)
            height: 36
            font.family: Theme.font_family
            font.pixelSize: Theme.font_size
            color: Theme.text
            selectionColor: Theme.accent_selection
            selectedTextColor: Theme.text
            verticalAlignment: TextInput.AlignVCenter
            clip: true
            selectByMouse: true
            readOnly: false
            echoMode: field.input_type === TextField.Password ? TextInput.Password : TextInput.Normal
            enabled: field.enabled
            activeFocusOnTab: true
            text: field.text
            // An input for assistive tools from the start, named by its placeholder; a password
            // gives out its mask only.
            Accessible.role: Accessible.EditableText
            Accessible.name: field.placeholder
            onAccepted: field.accepted()
            // Not textEdited: an assistive tool's set-value changes the text without it.
            onTextChanged: field.input_changed(text)
        }
    }
}
