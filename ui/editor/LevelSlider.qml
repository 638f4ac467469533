import QtQuick
import Galvony.Ui

// A small slider for a multiplier whose reference is 1: values near 1 snap to it, a double-click
// resets to it, and a faint mark shows where it lies.
Item {
    id: slider

    property real value: 1.0
    property real maximum: 2.0
    property bool muted: false
    property color accent: Theme.accent
    signal changed(real value)
    signal released()

    height: 20
    readonly property real fill_width: width * value / maximum

    function apply_at(x) {
        let v = maximum * x / width
        v = Math.max(Math.min(v, maximum), 0)
        if (Math.abs(v - 1) < 0.05)
            v = 1
        value = v
        changed(v)
    }

    Rectangle {
        objectName: "LevelSliderTrack"
        y: 8
        width: slider.width
        height: 4
        radius: 2
        color: Theme.slider_track
    }
    Rectangle {
        objectName: "LevelSliderFill"
        y: 8
        width: slider.fill_width
        height: 4
        radius: 2
        color: slider.muted ? Theme.text_faint : slider.accent
    }
    Rectangle {
        objectName: "LevelSliderMark"
        x: slider.width / slider.maximum - 0.5
        y: 5
        width: 1
        height: 10
        color: Theme.slider_mark
    }
    CardShadow {
        x: knob.x - blur
        y: knob.y - blur
        width: knob.width + 2 * blur
        height: knob.height + 2 * blur
        radius: knob.radius
        blur: 4
        colour: Theme.shadow
    }
    Rectangle {
        id: knob
        objectName: "LevelSliderKnob"
        readonly property real size: touch.pressed ? 14 : 12
        x: slider.fill_width - size / 2
        y: 10 - size / 2
        width: size
        height: size
        radius: size / 2
        color: slider.muted ? Theme.text_muted : Theme.white
    }
    MouseArea {
        id: touch
        objectName: "LevelSliderTouch"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onPressed: (mouse) => slider.apply_at(mouse.x)
        onPositionChanged: (mouse) => {
            if (pressed)
                slider.apply_at(mouse.x)
        }
        onReleased: slider.released()
        onDoubleClicked: {
            slider.value = 1.0
            slider.changed(1.0)
            slider.released()
        }
    }
}
