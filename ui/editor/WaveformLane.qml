import QtQuick
import Galvony.Ui

// The lane of one sound track: its waveform in the track's colour, shrunk by its volume, grey and
// flat while muted; "Loading…" until the waveform has arrived, unless a failure shown says none will.
Rectangle {
    id: lane

    required property int index
    required property string kind
    required property bool muted
    required property real volume
    required property var waveform
    required property bool waveform_ready
    // The editor shows a failure: a sound that cannot be decoded brings no waveform.
    property bool failed: false

    y: 78 + 66 * index
    height: 58
    radius: 7
    color: Theme.lane_fill

    readonly property color lane_colour: muted ? Theme.text_faint
                                       : kind === "mic" ? Theme.track_mic
                                       : kind === "call" ? Theme.track_call : Theme.accent
    readonly property real wave_height: muted ? 8.7 : Math.max(0.08, Math.min(volume, 1)) * 58

    Item {
        anchors.fill: parent
        clip: true

        Rectangle {
            y: 29
            width: lane.width
            height: 1
            color: Theme.lane_centre
        }
        ImageItem {
            objectName: "WaveformImage"
            Accessible.role: Accessible.Graphic
            visible: lane.waveform_ready
            width: lane.width
            height: lane.wave_height
            y: (58 - height) / 2
            image: lane.waveform
            tint: lane.lane_colour
        }
        Loader {
            active: !lane.waveform_ready && !lane.failed
            x: 12
            y: item ? (58 - item.height) / 2 : 0
            sourceComponent: TextLabel {
                objectName: "WaveformLoadingLabel"
                text: "Loading\u2026"
                colour: Theme.text_faint
                font_size: 11
                width: implicitWidth
                height: implicitHeight
            }
        }
    }

    // The scene graph clips to rectangles only: round the waveform off in the timeline card's
    // colour, then draw the border over it.
    CornerMask {
        objectName: "WaveformCornerMask"
        x: 1
        y: 1
        width: lane.width - 2
        height: lane.height - 2
        radius: lane.radius - 1
        colour: Theme.card
    }
    Rectangle {
        objectName: "WaveformLaneBorder"
        anchors.fill: parent
        radius: lane.radius
        color: Theme.transparent
        border.width: 1
        border.color: Theme.card_border
    }
}
