import QtQuick
import Galvony.Ui

// The timeline panel: the lanes' names on the left; time labels, the video lane, one waveform lane
// per sound track, the selection with its handles and the playhead on the right. The whole clip
// always spans the lanes.
Rectangle {
    id: panel

    required property Item page
    readonly property int track_count: track_rows.count
    readonly property real lanes_height: 70 + 66 * track_count
    readonly property real lanes_width: width - 28 - 196
    readonly property real pps: page.px_per_second

    height: lanes_height + 24
    radius: 12
    color: Theme.card
    border.width: 1
    border.color: Theme.card_border

    Item {
        objectName: "TimelineLabels"
        x: 14
        y: 10
        width: 196
        height: panel.lanes_height

        Item {
            objectName: "TimelineVideoRow"
            y: 24
            width: 182
            height: 46
            PathIcon {
                y: 14
                width: 18
                height: 18
                colour: Theme.text_muted
                commands: "M4 6 C4 5.4 4.4 5 5 5 H19 C19.6 5 20 5.4 20 6 V18 C20 18.6 19.6 19 19 19 H5 C4.4 19 4 18.6 4 18 Z M8 5 V19 M16 5 V19 M4 9.7 H8 M4 14.3 H8 M16 9.7 H20 M16 14.3 H20"
            }
            TextLabel {
                x: 28
                width: 154
                height: 46
                text: "Video"
                font_weight: Font.DemiBold
            }
        }
        Repeater {
            id: track_rows
            model: panel.page.tracks
            delegate: AudioTrackRow {
                objectName: "AudioTrackRow"
                y: 78 + 66 * index
                onVolume_set: (track, muted, volume) => panel.page.set_track_volume(track, muted, volume)
            }
        }
    }

    Item {
        id: lanes
        objectName: "TimelineLanes"
        x: 210
        y: 10
        width: panel.lanes_width
        height: panel.lanes_height

        // The step keeps the labels at least their own width apart, so a clip of hours gets a few
        // readable marks rather than a band of them; the widest label is the clip's length.
        TimelineRuler {
            id: ruler
            duration: panel.page.duration
            lanes_width: lanes.width
            text_width: widest_label.advanceWidth
        }
        TextMetrics {
            id: widest_label
            font.family: Theme.font_family
            font.pixelSize: 10
            text: panel.page.format_time(panel.page.duration, false)
        }

        Repeater {
            model: ruler.count
            delegate: Item {
                objectName: "TimelineLabelRow"
                required property int index
                x: index * ruler.step * panel.pps
                width: 1
                height: 24
                Rectangle {
                    y: 17
                    width: 1
                    height: 6
                    color: Theme.surface_border
                }
                TextLabel {
                    objectName: "TimelineLabelText"
                    x: 4
                    height: 16
                    font_size: 10
                    colour: Theme.text_faint
                    text: panel.page.format_time(index * ruler.step, false)
                }
            }
        }

        Rectangle {
            objectName: "TimelineVideoLane"
            y: 24
            width: lanes.width
            height: 46
            radius: 7
            border.width: 1
            border.color: Theme.video_lane_border
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.video_lane_left }
                GradientStop { position: 1; color: Theme.video_lane_right }
            }
        }

        Repeater {
            model: panel.page.tracks
            delegate: WaveformLane {
                objectName: "WaveformLane"
                width: lanes.width
                failed: panel.page.message !== ""
            }
        }

        // Takes clicks once a frame shows the loaded clip's lanes.
        PlacedWatch {
            id: scrub_arrival
            enabled: !panel.page.loading
        }
        MouseArea {
            objectName: "TimelineScrubArea"
            width: lanes.width
            height: lanes.height
            enabled: !panel.page.loading && scrub_arrival.placed
            function seek_at(mouse_x) {
                const t = Math.max(0, Math.min(mouse_x / panel.pps, panel.page.duration))
                panel.page.write_position(t)
                panel.page.seek(panel.page.position)
            }
            onPressed: (mouse) => {
                panel.page.take_focus()
                seek_at(mouse.x)
            }
            onPositionChanged: (mouse) => {
                if (pressed)
                    seek_at(mouse.x)
            }
        }

        Rectangle {
            objectName: "TimelineShadeBefore"
            y: 22
            width: panel.page.in_point * panel.pps
            height: lanes.height - 22
            color: Theme.timeline_shade
        }
        // The out-point may lie past the clip's end to keep a quarter second (a clip shorter than that,
        // or an in-point near the end); the selection is drawn only up to the end, so the out handle
        // stays on the lanes where it can be grabbed.
        readonly property real shown_out: Math.min(panel.page.out_point, panel.page.duration)

        Rectangle {
            objectName: "TimelineShadeAfter"
            x: lanes.shown_out * panel.pps
            y: 22
            width: lanes.width - x
            height: lanes.height - 22
            color: Theme.timeline_shade
        }
        Rectangle {
            objectName: "TimelineSelection"
            x: panel.page.in_point * panel.pps
            y: 22
            width: (lanes.shown_out - panel.page.in_point) * panel.pps
            height: lanes.height - 22
            radius: 7
            color: Theme.transparent
            border.width: 2
            border.color: Theme.selection
        }

        // A handle moves its point by the pointer's movement since the press; it moves with the point,
        // so the pointer keeps its place on the handle. Where the two handles cover each other (a
        // short selection on a long clip, where a quarter second is less than a pixel), the one
        // drawn on top would take every press, even one it cannot follow: a press on both waits for
        // the first movement that one of them can follow, and that handle takes the drag.
        component Handle: Rectangle {
            id: handle
            // The handle that may cover this one or lie under it.
            property Item other: null
            // The point this handle stands for, where a movement of dx pixels takes it, and how it
            // is written.
            property real point: 0
            property var moved_by: (dx) => point
            signal trimmed(real to)
            // Lit while it follows a drag, even one that began on the other handle.
            property bool held: false

            function drag_by(dx) { trimmed(moved_by(dx)) }
            // Whether a movement of dx pixels moves the point that way, as the point is kept (a float).
            function follows(dx) { return (Math.fround(moved_by(dx)) - point) * dx > 0 }

            y: 22
            width: 12
            height: lanes.height - 22
            radius: 4
            color: held || (handle_touch.containsMouse && !handle_touch.pressed) ? Theme.selection_hover : Theme.selection
            Rectangle {
                x: 5
                y: (handle.height - 16) / 2
                width: 2
                height: 16
                radius: 1
                color: Theme.handle_grip
            }
            MouseArea {
                id: handle_touch
                objectName: handle.objectName + "Touch"
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.SizeHorCursor
                // The handle the drag moves, null until the first movement picks one, and where the
                // press lay on it.
                property Item mover: null
                property real pressed_x: 0
                function covers_other(x, y) { return handle.other.contains(mapToItem(handle.other, x, y)) }
                function let_go() {
                    if (mover)
                        mover.held = false
                    mover = null
                    handle.held = false
                }
                onPressed: (mouse) => {
                    pressed_x = mouse.x
                    handle.held = true
                    mover = covers_other(mouse.x, mouse.y) ? null : handle
                }
                onPositionChanged: (mouse) => {
                    if (!pressed)
                        return
                    const dx = mouse.x - pressed_x
                    if (!mover) {
                        // A way neither can go decides nothing yet; this handle keeps showing its frame.
                        const taker = handle.follows(dx) ? handle : handle.other.follows(dx) ? handle.other : null
                        if (!taker) {
                            handle.drag_by(dx)
                            return
                        }
                        // Nothing has moved yet: the press lay on the taker at the same place.
                        pressed_x = mapToItem(taker, pressed_x, 0).x
                        handle.held = false
                        taker.held = true
                        mover = taker
                    }
                    mover.drag_by(mapToItem(mover, mouse.x, 0).x - pressed_x)
                }
                onReleased: let_go()
                onCanceled: let_go()
            }
        }

        Handle {
            id: in_handle
            objectName: "TimelineInHandle"
            x: panel.page.in_point * panel.pps - 6
            other: out_handle
            point: panel.page.in_point
            moved_by: (dx) => Math.max(0, Math.min(panel.page.in_point + dx / panel.pps, panel.page.out_point - 0.25))
            onTrimmed: (to) => {
                panel.page.write_in(to)
                panel.page.seek_to(panel.page.in_point)
            }
        }
        Handle {
            id: out_handle
            objectName: "TimelineOutHandle"
            x: lanes.shown_out * panel.pps - 6
            other: in_handle
            point: panel.page.out_point
            moved_by: (dx) => Math.max(panel.page.in_point + 0.25,
                                       Math.min(panel.page.out_point + dx / panel.pps, panel.page.duration))
            onTrimmed: (to) => {
                panel.page.write_out(to)
                panel.page.seek_to(panel.page.out_point)
            }
        }

        Rectangle {
            objectName: "TimelinePlayhead"
            x: panel.page.position * panel.pps - 1
            y: 4
            width: 2
            height: lanes.height - 4
            color: Theme.white
            Rectangle {
                x: -4
                y: -4
                width: 10
                height: 10
                radius: 3
                color: Theme.white
            }
        }
    }
}
