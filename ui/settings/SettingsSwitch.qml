import QtQuick
import Galvony.Ui

// The on/off switch of a yes/no settings row. It shows `on` and reports clicks through `toggled`;
// the row flips its setting, and the new value comes back through `on`. With `enabled` false it
// shows the locked look and ignores the pointer. Give it a cell 42 px wide and as tall as the row.
Item {
    id: toggle

    property bool on: false
    signal toggled()

    readonly property bool hovered: touch.containsMouse

    implicitWidth: 42
    implicitHeight: 24

    Rectangle {
        id: track
        objectName: "SettingsSwitchTrack"
        y: Math.max(0, toggle.height - 24) / 2
        width: 42
        height: 24
        radius: 12
        color: toggle.on ? (toggle.enabled ? Theme.accent : Theme.accent_locked)
                         : (toggle.enabled && toggle.hovered ? Theme.surface_border : Theme.surface)
        Behavior on color {
            ColorAnimation {
                id: fade
                duration: Theme.switch_ms
                easing.type: Easing.Linear
            }
        }

        CardShadow {
            x: knob.x - blur
            y: knob.y - blur
            width: 18 + 2 * blur
            height: 18 + 2 * blur
            radius: 9
            blur: 3
            colour: Theme.knob_shadow
        }

        Rectangle {
            id: knob
            objectName: "SettingsSwitchKnob"
            x: toggle.on ? 21 : 3
            y: 3
            width: 18
            height: 18
            radius: 9
            color: toggle.enabled ? Theme.white : Theme.white_disabled
            Behavior on x {
                NumberAnimation { duration: Theme.switch_ms; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
            }
        }

        // Takes clicks once placed: a row that comes by state may be made under a click aimed
        // elsewhere, and a switch unlocked by state still looks locked until its track has faded.
        PlacedWatch {
            id: arrival
            settling: fade.running
        }

        MouseArea {
            id: touch
            objectName: "SettingsSwitchTouch"
            anchors.fill: parent
            enabled: arrival.placed
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: toggle.toggled()
        }
    }
}
