import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The accent button of a form ("Sign in", "Verify", "Export"): as wide as its label plus 18 px on
// each side, optionally led by a 16 px white icon (then 14 px on the left). With `enabled` false it
// shows the faded accent and takes no clicks.
Rectangle {
    id: button

    property alias text: label.text
    // Path of the leading icon; none when empty.
    property string icon_commands: ""
    readonly property real left_padding: icon_commands !== "" ? 14 : 18
    readonly property real right_padding: 18
    readonly property real content_width: (icon_commands !== "" ? 16 + 8 : 0) + label.width
    readonly property real content_x: left_padding + (width - left_padding - right_padding - content_width) / 2
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed
    signal clicked()

    implicitWidth: left_padding + content_width + right_padding
    implicitHeight: 36
    Layout.minimumWidth: left_padding + (icon_commands !== "" ? 16 + 8 : 0) + label.Layout.minimumWidth + right_padding
    radius: 8
    color: !button.enabled ? Theme.accent_disabled
         : touch.pressed ? Theme.accent_pressed
         : touch.containsMouse ? Theme.accent_hover : Theme.accent
    Behavior on color {
        ColorAnimation {
            id: fade
            duration: Theme.button_ms
            easing.type: Easing.Linear
        }
    }

    Loader {
        x: button.content_x
        y: 10
        active: button.icon_commands !== ""
        sourceComponent: PathIcon {
            objectName: button.objectName + "Icon"
            width: 16
            height: 16
            colour: Theme.white
            stroke_width: 2
            commands: button.icon_commands
        }
    }

    TextLabel {
        id: label
        objectName: button.objectName + "Label"
        x: button.content_x + (button.icon_commands !== "" ? 24 : 0)
        height: 36
        font_weight: Font.DemiBold
        colour: button.enabled ? Theme.white : Theme.white_disabled
    }

    // Takes clicks once placed: one that comes by state may be made under a click aimed elsewhere,
    // and one enabled by state still looks disabled until its colour has faded in.
    PlacedWatch {
        id: arrival
        settling: fade.running
    }

    MouseArea {
        id: touch
        objectName: button.objectName + "Touch"
        anchors.fill: parent
        enabled: arrival.placed
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
