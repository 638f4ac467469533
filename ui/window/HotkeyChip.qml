import QtQuick
import Galvony.Ui

// The hotkey field of the header: shows the hotkey, and a click starts picking a new one.
Rectangle {
    id: chip

    readonly property bool picking: MainWindow.hotkey_picking
    readonly property bool hovered: touch.containsMouse
    property alias key_capture: capture

    implicitWidth: row.implicitWidth
    implicitHeight: 22
    radius: 8
    border.width: 1
    color: picking ? Theme.accent_tint : hovered ? Theme.chip_hover : Theme.surface
    border.color: picking ? Theme.accent : hovered ? Theme.chip_hover_border : Theme.surface_border
    Behavior on color {
        ColorAnimation { duration: Theme.chip_ms; easing.type: Easing.Linear }
    }
    Behavior on border.color {
        ColorAnimation { duration: Theme.chip_ms; easing.type: Easing.Linear }
    }

    HotkeyKeyCapture {
        id: capture
        objectName: "HotkeyKeyCapture"
        anchors.fill: parent
        window_state: MainWindow
    }

    Row {
        id: row
        leftPadding: 8
        rightPadding: chip.picking ? 8 : 7
        spacing: 5

        TextLabel {
            objectName: "HotkeyText"
            height: 22
            font_size: 11
            text: chip.picking ? "Press a key" : MainWindow.hotkey_available ? MainWindow.hotkey_text : "Hotkey unavailable"
            colour: chip.picking ? Theme.accent_hover : MainWindow.hotkey_available ? Theme.text : Theme.danger
            font_weight: chip.picking ? Font.DemiBold : Font.Bold
        }

        Loader {
            objectName: "HotkeyEditIconSlot"
            active: !chip.picking
            visible: active
            width: 12
            height: 22
            sourceComponent: Item {
                PathIcon {
                    objectName: "HotkeyEditIcon"
                    y: 5
                    width: 12
                    height: 12
                    stroke_width: 1.2
                    commands: "M5 19 L5.6 15.4 L15.6 5.4 C16.4 4.6 17.6 4.6 18.4 5.4 L18.6 5.6 C19.4 6.4 19.4 7.6 18.6 8.4 L8.6 18.4 Z M13.8 7.2 L16.8 10.2"
                    colour: chip.hovered ? Theme.text : Theme.text_faint
                }
            }
        }
    }

    MouseArea {
        id: touch
        objectName: "HotkeyChipTouch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: capture.toggle()
    }
}
