import QtQuick
import Galvony.Ui

// "Loading…" while a clip opens, or why it could not be opened or played, centred in the preview.
TextLabel {
    id: status

    property string message: ""
    property real room_width: 0
    property real room_height: 0

    text: message !== "" ? message : "Loading\u2026"
    colour: message !== "" ? Theme.danger : Theme.text_muted
    wrapping: true
    horizontal_alignment: Text.AlignHCenter
    // A long failure text wraps inside the preview rather than running past its sides.
    width: Math.min(implicitWidth, room_width)
    height: implicitHeight
    x: (room_width - width) / 2
    y: (room_height - height) / 2
}
