import QtQuick
import Galvony.Ui

// The control block of one sound track: kind icon, name, mute button, volume slider, percentage.
// Mute and volume are written into the row itself, so the lane follows, and passed on as a gain.
Item {
    id: row

    required property int index
    required property var model
    required property string kind
    required property string label
    required property bool muted
    required property real volume
    // Raised with (track, muted, volume) after the row was written.
    signal volume_set(int track, bool muted, real volume)

    width: 182
    height: 58

    readonly property color track_colour: kind === "mic" ? Theme.track_mic
                                        : kind === "call" ? Theme.track_call : Theme.accent
    readonly property string kind_icon: kind === "mic"
        ? "M12 3.8 C10.3 3.8 9 5.1 9 6.8 V11.5 C9 13.2 10.3 14.5 12 14.5 C13.7 14.5 15 13.2 15 11.5 V6.8 C15 5.1 13.7 3.8 12 3.8 Z M6 11 C6 14.3 8.7 17 12 17 C15.3 17 18 14.3 18 11 M12 17 V20.2"
        : kind === "call"
        ? "M4.5 15 V12 A7.5 7.5 0 0 1 19.5 12 V15 M4.5 14.5 C4.5 13.7 5.2 13 6 13 H7 C7.6 13 8 13.4 8 14 V18 C8 18.6 7.6 19 7 19 H6 C5.2 19 4.5 18.3 4.5 17.5 Z M19.5 14.5 C19.5 13.7 18.8 13 18 13 H17 C16.4 13 16 13.4 16 14 V18 C16 18.6 16.4 19 17 19 H18 C18.8 19 19.5 18.3 19.5 17.5 Z"
        : "M7.5 7.5 H16.5 C19.3 7.5 21.2 10 20.8 12.8 L20.3 16.2 C20 18 17.9 18.7 16.6 17.4 L14.9 15.7 H9.1 L7.4 17.4 C6.1 18.7 4 18 3.7 16.2 L3.2 12.8 C2.8 10 4.7 7.5 7.5 7.5 Z M8 10.3 V13.3 M6.5 11.8 H9.5 M15.2 11 H15.3 M17.2 12.8 H17.3"

    // Rounds halves away from zero, as the percentage is written.
    function percent(v) {
        const p = v * 100
        return (p < 0 ? -Math.round(-p) : Math.round(p)) + "%"
    }

    PathIcon {
        objectName: "AudioTrackKindIcon"
        y: 8
        width: 18
        height: 18
        colour: Theme.text_muted
        commands: row.kind_icon
    }
    TextLabel {
        objectName: "AudioTrackLabel"
        x: 28
        y: 4
        width: 118
        height: 26
        text: row.label
        font_weight: Font.DemiBold
    }
    Rectangle {
        objectName: "AudioTrackMuteButton"
        x: 156
        y: 4
        width: 26
        height: 26
        radius: 8
        color: mute_touch.pressed ? Theme.icon_button_pressed
             : mute_touch.containsMouse ? Theme.icon_button_hover : Theme.transparent
        Behavior on color {
            ColorAnimation { duration: Theme.mute_ms; easing.type: Easing.Linear }
        }
        PathIcon {
            objectName: "AudioTrackSpeaker"
            x: 4
            y: 4
            width: 18
            height: 18
            colour: row.muted ? Theme.danger : mute_touch.containsMouse ? Theme.text : Theme.text_muted
            commands: row.muted
                ? "M4 9.5 H7.5 L12 5.5 V18.5 L7.5 14.5 H4 Z M15.5 9.5 L20.5 14.5 M20.5 9.5 L15.5 14.5"
                : "M4 9.5 H7.5 L12 5.5 V18.5 L7.5 14.5 H4 Z M15.5 9 C16.6 10.2 16.6 13.8 15.5 15 M18.2 6.5 C20.6 9 20.6 15 18.2 17.5"
        }
        MouseArea {
            id: mute_touch
            objectName: "AudioTrackMuteTouch"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                const now_muted = !row.muted
                row.model.muted = now_muted
                row.volume_set(row.index, now_muted, row.volume)
            }
        }
    }
    LevelSlider {
        objectName: "AudioTrackVolume"
        x: 28
        y: 34
        width: 106
        value: row.volume
        muted: row.muted
        accent: row.track_colour
        onChanged: (v) => {
            row.model.volume = v
            row.volume_set(row.index, row.muted, v)
        }
    }
    TextLabel {
        objectName: "AudioTrackPercent"
        x: 144
        y: 34
        width: 38
        height: 20
        font_size: 11
        horizontal_alignment: Text.AlignRight
        colour: row.muted ? Theme.text_faint : Theme.text_muted
        text: row.percent(row.volume)
    }
}
