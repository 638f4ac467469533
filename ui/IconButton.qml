import QtQuick
import Galvony.Ui

// A 34 × 34 header button with an 18 px line icon.
Rectangle {
    id: button

    property alias commands: icon.commands
    property color icon_colour: hovered ? Theme.text : Theme.text_muted
    readonly property bool hovered: touch.containsMouse
    signal clicked()

    implicitWidth: 34
    implicitHeight: 34
    radius: 8
    color: touch.pressed ? Theme.icon_button_pressed : touch.containsMouse ? Theme.icon_button_hover : Theme.transparent
    Behavior on color {
        ColorAnimation { duration: Theme.icon_button_ms; easing.type: Easing.Linear }
    }

    PathIcon {
        id: icon
        x: 8
        y: 8
        width: 18
        height: 18
        colour: button.icon_colour
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
