import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The accent button of a form ("Sign in", "Verify"): as wide as its label plus 18 px on each side.
// With `enabled` false it shows the faded accent and takes no clicks.
Rectangle {
    id: button

    property alias text: label.text
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed
    signal clicked()

    implicitWidth: label.implicitWidth + 36
    implicitHeight: 36
    Layout.minimumWidth: label.Layout.minimumWidth + 36
    radius: 8
    color: !button.enabled ? Theme.accent_disabled
         : touch.pressed ? Theme.accent_pressed
         : touch.containsMouse ? Theme.accent_hover : Theme.accent
    Behavior on color {
        ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
    }

    TextLabel {
        id: label
        objectName: button.objectName + "Label"
        x: (button.width - width) / 2
        height: 36
        font_weight: Font.DemiBold
        colour: button.enabled ? Theme.white : Theme.white_disabled
    }

    MouseArea {
        id: touch
        objectName: button.objectName + "Touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
