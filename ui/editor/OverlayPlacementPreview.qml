import QtQuick
import Galvony.Ui

// The who's-talking overlay over the preview, where an export would draw it; dragging it moves
// the placement, releasing it saves the settings.
ImageItem {
    id: overlay

    Accessible.role: Accessible.Graphic

    // The preview box the overlay lies in.
    property real room_width: 0
    property real room_height: 0

    readonly property real aspect: OverlayState.aspect
    readonly property real video_width: {
        const by_height = (room_height - 2) * aspect
        return isNaN(by_height) ? room_width - 2 : Math.min(room_width - 2, by_height)
    }
    readonly property real video_height: video_width / aspect
    readonly property real margin_x: video_width * OverlayState.margin_x
    readonly property real margin_y: video_height * OverlayState.margin_y
    readonly property real free_x: Math.max(1, video_width - 2 * margin_x - width)
    readonly property real free_y: Math.max(1, video_height - 2 * margin_y - height)

    image: OverlayState.preview
    width: video_width * OverlayState.preview_width
    height: video_height * OverlayState.preview_height
    x: free_x * OverlayState.x + margin_x + (room_width - video_width) * 0.5
    y: free_y * OverlayState.y + margin_y + (room_height - video_height) * 0.5

    Rectangle {
        objectName: "OverlayPlacementFrame"
        anchors.fill: parent
        color: Theme.transparent
        border.width: 1
        radius: 3
        border.color: touch.containsMouse || touch.pressed ? Theme.overlay_frame : Theme.transparent
    }

    MouseArea {
        id: touch
        objectName: "OverlayPlacementTouch"
        anchors.fill: parent
        // Any button drags and any button's release saves, not only the left one's.
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        cursorShape: Qt.SizeAllCursor
        property real pressed_x: 0
        property real pressed_y: 0
        onPressed: (mouse) => {
            pressed_x = mouse.x
            pressed_y = mouse.y
        }
        onPositionChanged: (mouse) => {
            if (!pressed)
                return
            OverlayState.x = Math.max(Math.min(OverlayState.x + (mouse.x - pressed_x) / overlay.free_x, 1), 0)
            OverlayState.y = Math.max(Math.min(OverlayState.y + (mouse.y - pressed_y) / overlay.free_y, 1), 0)
        }
        onReleased: OverlayState.save_settings()
    }
}
