import QtQuick
import Galvony.Ui

// The red button that confirms a destructive action.
Rectangle {
    id: button
    objectName: "DangerButton"

    property alias text: label.text
    signal clicked()

    implicitWidth: label.implicitWidth + 36
    implicitHeight: 36
    radius: 8
    color: touch.pressed ? Theme.danger_pressed : touch.containsMouse ? Theme.danger_hover : Theme.danger

    TextLabel {
        id: label
        x: (button.width - width) / 2
        y: (36 - height) / 2
        colour: Theme.white
        font_weight: Font.DemiBold
    }

    // Takes clicks once placed: it comes with its dialog, maybe under a click aimed at the page.
    PlacedWatch { id: arrival }

    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: arrival.placed
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
