import QtQuick
import Galvony.Ui

// "Loading…" while a clip opens, or why it could not be opened or played, centred in the preview.
TextLabel {
    id: status

    property string message: ""
    property real room_width: 0
    property real room_height: 0
    // Room between the text and the edges of its backing.
    readonly property real padding_x: 14
    readonly property real padding_y: 8

    text: message !== "" ? message : "Loading\u2026"
    colour: message !== "" ? Theme.danger : Theme.text_muted
    wrapping: true
    horizontal_alignment: Text.AlignHCenter
    // A long failure text wraps inside the preview, its backing too, rather than running past its sides.
    width: Math.min(implicitWidth, Math.max(room_width - 2 * padding_x, 0))
    height: implicitHeight
    x: (room_width - width) / 2
    y: (room_height - height) / 2

    // The text stays on the preview's own colour while the clip's pictures play: a failure shown for the whole
    // session must read over any picture, red and white ones too. Over the empty preview it does not show.
    Rectangle {
        objectName: "PreviewStatusBacking"
        z: -1
        x: -status.padding_x
        y: -status.padding_y
        width: status.width + 2 * status.padding_x
        height: status.height + 2 * status.padding_y
        radius: 8
        color: Theme.preview_fill
    }
}
