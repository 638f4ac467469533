import QtQuick
import Galvony.Ui

// A square button with an 18 px line icon in its middle: 34 px in the header, 32 px on clip cards.
Rectangle {
    id: button

    property alias commands: icon.commands
    property color icon_colour: hovered ? Theme.text : Theme.text_muted
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed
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
        x: (button.width - 18) / 2
        y: (button.height - 18) / 2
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
