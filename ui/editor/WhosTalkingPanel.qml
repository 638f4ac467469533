import QtQuick
import Galvony.Ui

// The overlay's switch and, while it is on, its size slider.
Item {
    id: panel

    height: 44
    implicitWidth: label.implicitWidth + (OverlayState.enabled ? 162 : 68)

    TextLabel {
        id: label
        objectName: "WhosTalkingLabel"
        text: "Who's talking"
        colour: Theme.text_muted
        height: 44
    }

    Item {
        objectName: "WhosTalkingSwitch"
        x: label.implicitWidth + 10
        width: 42
        height: 44

        Rectangle {
            id: track
            objectName: "WhosTalkingSwitchTrack"
            y: 10
            width: 42
            height: 24
            radius: 12
            color: OverlayState.enabled ? Theme.accent : switch_touch.containsMouse ? Theme.chip_hover : Theme.surface
            Behavior on color {
                ColorAnimation { duration: Theme.switch_ms; easing.type: Easing.Linear }
            }

            CardShadow {
                x: knob.x - blur
                y: knob.y - blur
                width: knob.width + 2 * blur
                height: knob.height + 2 * blur
                radius: 9
                blur: 3
                colour: Theme.knob_shadow
            }
            Rectangle {
                id: knob
                objectName: "WhosTalkingSwitchKnob"
                x: OverlayState.enabled ? 21 : 3
                y: 3
                width: 18
                height: 18
                radius: 9
                color: Theme.white
                Behavior on x {
                    NumberAnimation { duration: Theme.switch_ms; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
                }
            }
            MouseArea {
                id: switch_touch
                objectName: "WhosTalkingSwitchTouch"
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: OverlayState.enabled = !OverlayState.enabled
            }
        }
    }

    Loader {
        x: label.implicitWidth + 62
        width: 84
        height: 44
        active: OverlayState.enabled
        sourceComponent: Item {
            objectName: "OverlayScaleSlider"
            LevelSlider {
                objectName: "OverlayScaleLevel"
                y: 12
                width: 84
                value: OverlayState.scale
                onChanged: (v) => {
                    OverlayState.scale = Math.max(v, 0.5)
                    OverlayState.reset_preview()
                }
                onReleased: OverlayState.save_settings()
            }
        }
    }
}
