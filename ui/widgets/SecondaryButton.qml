import QtQuick
import Galvony.Ui

// A framed secondary button ("Cancel", "Refresh", "More"): its label, optionally led by a 16 px
// icon, centred between its paddings. It is as wide as its content unless its user says otherwise.
Rectangle {
    id: button

    property alias text: label.text
    // Path of the leading icon; none when empty.
    property string icon_commands: ""
    property string icon_name: ""
    property real left_padding: 16
    property real right_padding: 16
    // Whether the button takes the pointer; a button that does not is neither hovered nor pressed.
    property bool accepting: true
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed
    signal clicked()

    readonly property real content_width: (icon_commands !== "" ? 16 + 8 : 0) + label.width

    implicitWidth: left_padding + content_width + right_padding
    implicitHeight: 36
    width: implicitWidth
    height: 36
    radius: 8
    border.width: 1
    border.color: Theme.surface_border
    color: touch.containsMouse && !touch.pressed ? Theme.surface : Theme.card_hover
    Behavior on color {
        ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
    }

    readonly property real content_x: left_padding + (width - left_padding - right_padding - content_width) / 2

    Loader {
        x: button.content_x
        y: 10
        active: button.icon_commands !== ""
        sourceComponent: PathIcon {
            objectName: button.icon_name
            width: 16
            height: 16
            colour: Theme.text_muted
            commands: button.icon_commands
        }
    }

    TextLabel {
        id: label
        objectName: "SecondaryButtonLabel"
        x: button.content_x + (button.icon_commands !== "" ? 24 : 0)
        height: 36
        font_weight: Font.DemiBold
    }

    // Takes clicks once placed: one that comes by state may be made under a click aimed elsewhere.
    PlacedWatch {
        id: arrival
        enabled: button.accepting
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.accepting && arrival.placed
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
