import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The clip editor: top bar, preview with the overlay, transport row and timeline. It reads the
// open clip from the main window and reports every action through the main window's callbacks.
Item {
    id: page
    objectName: "EditorPage"

    // Inputs from the main window.
    readonly property real duration: MainWindow.editor_duration
    readonly property real frame_step: MainWindow.editor_frame_step
    readonly property string message: MainWindow.editor_title
    readonly property var frame: MainWindow.editor_frame
    readonly property bool loading: MainWindow.editor_loading
    readonly property bool playing: MainWindow.editor_playing
    readonly property string details: MainWindow.editor_info
    readonly property string clip_title: MainWindow.editor_clip_title
    readonly property int focus_epoch: MainWindow.refocus_counter
    // Linked both ways with the main window: the page writes through the write_ functions, straight
    // into the window's properties, so both sides always hold one value.
    readonly property real position: MainWindow.editor_position
    readonly property real in_point: MainWindow.editor_in
    readonly property real out_point: MainWindow.editor_out
    readonly property var tracks: MainWindow.editor_tracks
    function write_position(t) { MainWindow.editor_position = t }
    function write_in(t) { MainWindow.editor_in = t }
    function write_out(t) { MainWindow.editor_out = t }

    readonly property bool ready: !loading && message === ""

    // Geometry shared by the regions.
    readonly property real content_width: width - 56
    readonly property int track_count: timeline.track_count
    readonly property real timeline_height: 94 + 66 * track_count
    readonly property real preview_height: Math.max(160, height - timeline_height - 156)
    readonly property real lanes_width: content_width - 28 - 196
    readonly property real px_per_second: lanes_width / Math.max(duration, 0.001)

    readonly property real minimum_height: timeline_height + 316
    Layout.minimumHeight: minimum_height
    Layout.preferredHeight: minimum_height
    Layout.minimumWidth: 56 + Math.max(top_bar.minimum_width, transport.minimum_width, 196 + 28)

    // Forwards to the main window.
    function close() { MainWindow.editor_close() }
    // Reads handler_epoch too, so the times shown before the handler was installed are made again.
    function format_time(seconds, precise) { return MainWindow.handler_epoch, MainWindow.format_time(seconds, precise) }
    function export_clip() { MainWindow.export_open() }
    function seek(seconds) { MainWindow.editor_seek(seconds) }
    function toggle_play() { MainWindow.editor_toggle_play() }
    function set_track_volume(track, muted, volume) { MainWindow.set_track_volume(track, muted, volume) }

    function take_focus() { key_scope.forceActiveFocus() }
    function seek_to(t) {
        write_position(greater(lesser(t, duration), 0))
        seek(position)
    }
    // A NaN on either side gives the other, as the selection's clamps want.
    function lesser(a, b) { return isNaN(a) ? b : isNaN(b) ? a : Math.min(a, b) }
    function greater(a, b) { return isNaN(a) ? b : isNaN(b) ? a : Math.max(a, b) }
    function set_in_rule() { write_in(greater(lesser(position, out_point - 0.25), 0)) }
    function set_out_rule() { write_out(greater(in_point + 0.25, lesser(position, duration))) }

    onFocus_epochChanged: take_focus()
    Component.onCompleted: take_focus()

    FocusScope {
        id: key_scope
        objectName: "EditorKeyScope"
        width: page.width
        height: page.height
        focus: true
        Keys.onPressed: (event) => {
            switch (event.key) {
            case Qt.Key_Space: page.toggle_play(); break
            case Qt.Key_I: page.set_in_rule(); break
            case Qt.Key_O: page.set_out_rule(); break
            case Qt.Key_Left: page.seek_to(page.position - page.frame_step); break
            case Qt.Key_Right: page.seek_to(page.position + page.frame_step); break
            case Qt.Key_Escape: page.close(); break
            default: event.accepted = false; return
            }
            event.accepted = true
        }
    }

    // Top bar.
    Item {
        id: top_bar
        objectName: "EditorTopBar"
        x: 28
        width: page.content_width
        height: 40
        readonly property real minimum_width: back.implicitWidth + upload.implicitWidth + export_button.implicitWidth + 36
                                              + Math.max(title.Layout.minimumWidth, details.Layout.minimumWidth) + 4

        SecondaryButton {
            id: back
            objectName: "EditorBackButton"
            y: 2
            text: "Library"
            icon_commands: "M14.5 5.5 L8 12 L14.5 18.5"
            left_padding: 12
            onClicked: page.close()
        }
        Item {
            objectName: "EditorTitleBlock"
            x: back.width + 12
            width: upload.x - 12 - x
            height: 40
            readonly property real gap: (40 - title.height - details.height - 1) / 2
            TextLabel {
                id: title
                objectName: "EditorClipTitle"
                x: 4
                y: parent.gap
                width: parent.width - 4
                height: implicitHeight
                text: page.clip_title
                font_size: 16
                font_weight: Font.Bold
                overflow: TextLabel.Elide
            }
            TextLabel {
                id: details
                objectName: "EditorClipDetails"
                x: 4
                y: title.y + title.height + 1
                width: parent.width - 4
                height: implicitHeight
                text: page.details
                font_size: 12
                colour: Theme.text_faint
                overflow: TextLabel.Elide
            }
        }
        SecondaryButton {
            id: upload
            objectName: "EditorUploadButton"
            x: export_button.x - 12 - width
            y: 2
            text: "Upload to Medal"
            icon_commands: "M7.5 18.5 H6.8 C4.4 18.5 2.5 16.6 2.5 14.2 C2.5 12 4.1 10.2 6.2 9.9 C6.9 7.1 9.2 5 12 5 C15.3 5 18 7.6 18.2 10.9 C20.1 11.2 21.5 12.8 21.5 14.8 C21.5 16.9 19.8 18.5 17.7 18.5 H16.5 M12 19.5 V11.5 M9 14.5 L12 11.5 L15 14.5"
            left_padding: 12
            accepting: page.ready
            opacity: page.ready ? 1 : 0.5
            onClicked: MedalState.open_upload_dialog()
        }
        PrimaryButton {
            id: export_button
            objectName: "EditorExportButton"
            x: top_bar.width - width
            y: 2
            width: implicitWidth
            text: "Export"
            icon_commands: "M12 15 V4.5 M7.5 9 L12 4.5 L16.5 9 M5 14 V18 C5 19.1 5.9 20 7 20 H17 C18.1 20 19 19.1 19 18 V14"
            enabled: page.ready
            onClicked: page.export_clip()
        }
    }

    // Preview.
    Rectangle {
        id: preview
        objectName: "EditorPreview"
        x: 28
        y: 56
        width: page.content_width
        height: page.preview_height
        radius: 12
        color: Theme.preview_fill
        border.width: 1
        border.color: Theme.card_border

        Item {
            objectName: "EditorPreviewClip"
            anchors.fill: parent
            clip: true

            ImageItem {
                objectName: "EditorFrame"
                Accessible.role: Accessible.Graphic
                x: 1
                y: 1
                width: preview.width - 2
                height: preview.height - 2
                fit: true
                image: page.frame
            }
            Loader {
                objectName: "PreviewStatusSlot"
                active: page.loading || page.message !== ""
                sourceComponent: PreviewStatusText {
                    objectName: "PreviewStatusText"
                    message: page.message
                    room_width: preview.width
                    room_height: preview.height
                }
            }
            // Takes clicks once a frame shows the clip in place of "Loading…".
            PlacedWatch {
                id: preview_arrival
                enabled: !page.loading
            }
            MouseArea {
                objectName: "EditorPreviewTouch"
                anchors.fill: parent
                enabled: !page.loading && preview_arrival.placed
                onClicked: {
                    page.take_focus()
                    page.toggle_play()
                }
            }
            Loader {
                objectName: "OverlayPlacementSlot"
                active: OverlayState.has_voice && OverlayState.enabled && OverlayState.preview_width > 0
                sourceComponent: OverlayPlacementPreview {
                    objectName: "OverlayPlacementPreview"
                    room_width: preview.width
                    room_height: preview.height
                }
            }
        }
    }

    // Transport row.
    Item {
        id: transport
        objectName: "EditorTransport"
        x: 28
        y: 72 + page.preview_height
        width: page.content_width
        height: 44
        // Play, times, the stretching gap, who's talking while it exists, and the edit group: a 14 px
        // spacing between each two cells, the empty gap's included.
        readonly property real minimum_width: 44 + 14 + times.width + 14 + 14 + (talking.active ? talking.width + 14 : 0)
                                              + edit_group.width

        Rectangle {
            objectName: "EditorPlayButton"
            width: 44
            height: 44
            radius: 22
            // It pauses while playing, else it plays; a clip that plays to its end turns it back.
            ClickGuard.shows: page.playing ? "pause" : "play"
            color: play_touch.pressed ? Theme.accent_pressed : play_touch.containsMouse ? Theme.accent_hover : Theme.accent
            Behavior on color {
                ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
            }
            PathIcon {
                objectName: "EditorPlayIcon"
                x: page.playing ? 12 : 13
                y: 12
                width: 20
                height: 20
                filled: true
                colour: Theme.white
                commands: page.playing ? "M7 5 H10 V19 H7 Z M14 5 H17 V19 H14 Z"
                                       : "M8 5.5 C8 4.7 8.9 4.2 9.6 4.7 L19 11.2 C19.6 11.6 19.6 12.4 19 12.8 L9.6 19.3 C8.9 19.8 8 19.3 8 18.5 Z"
            }
            PlacedWatch {
                id: play_arrival
                enabled: !page.loading
            }
            MouseArea {
                id: play_touch
                objectName: "EditorPlayTouch"
                anchors.fill: parent
                enabled: !page.loading && play_arrival.placed
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    page.take_focus()
                    page.toggle_play()
                }
            }
        }
        Item {
            id: times
            objectName: "EditorTimes"
            x: 58
            width: current_time.implicitWidth + 6 + length_text.implicitWidth
            height: 44
            TextLabel {
                id: current_time
                objectName: "EditorCurrentTime"
                height: 44
                font_size: 15
                font_weight: Font.DemiBold
                text: page.format_time(page.position, true)
            }
            TextLabel {
                id: length_text
                objectName: "EditorLength"
                x: current_time.implicitWidth + 6
                height: 44
                font_size: 15
                colour: Theme.text_faint
                text: "/ " + page.format_time(page.duration, true)
            }
        }
        Loader {
            id: talking
            objectName: "WhosTalkingSlot"
            x: edit_group.x - 14 - width
            width: item ? item.implicitWidth : 0
            height: 44
            active: OverlayState.has_voice
            sourceComponent: WhosTalkingPanel {
                objectName: "WhosTalkingPanel"
            }
        }
        Item {
            id: edit_group
            objectName: "EditorEditGroup"
            x: transport.width - width
            width: set_in.width + 8 + set_out.width + 8 + selection.width
            height: 44
            SecondaryButton {
                id: set_in
                objectName: "EditorSetInButton"
                y: 4
                text: "Set in"
                accepting: !page.loading
                opacity: page.loading ? 0.5 : 1
                onClicked: {
                    page.take_focus()
                    page.set_in_rule()
                }
            }
            SecondaryButton {
                id: set_out
                objectName: "EditorSetOutButton"
                x: set_in.width + 8
                y: 4
                text: "Set out"
                accepting: !page.loading
                opacity: page.loading ? 0.5 : 1
                onClicked: {
                    page.take_focus()
                    page.set_out_rule()
                }
            }
            Rectangle {
                id: selection
                objectName: "EditorSelectionLabel"
                x: set_out.x + set_out.width + 8
                y: 4
                width: selection_text.implicitWidth + 24
                height: 36
                radius: 8
                color: Theme.selection_tint
                TextLabel {
                    id: selection_text
                    objectName: "EditorSelectionText"
                    x: (parent.width - width) / 2
                    y: (36 - height) / 2
                    height: implicitHeight
                    colour: Theme.selection
                    font_weight: Font.DemiBold
                    text: "Selection  " + page.format_time(page.out_point - page.in_point, true)
                }
            }
        }
    }

    EditorTimeline {
        id: timeline
        objectName: "EditorTimeline"
        page: page
        x: 28
        y: 132 + page.preview_height
        width: page.content_width
    }
}
