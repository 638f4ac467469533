import QtQuick
import Galvony.Ui

// The heading of the Medal uploads under the local clips, with "Refresh", which is dimmed and
// takes no clicks while the first page loads.
Item {
    id: header
    objectName: "MedalClipsHeader"
    height: 34

    readonly property bool loading: MedalState.uploads_status === 0

    TextLabel {
        objectName: "MedalClipsTitle"
        width: Math.max(0, header.width - refresh.width - 12)
        height: 34
        text: "Medal"
        font_size: 18
        font_weight: Font.Bold
    }

    SecondaryButton {
        id: refresh
        objectName: "MedalRefreshButton"
        x: header.width - width
        left_padding: 12
        right_padding: 16
        icon_commands: "M4.5 12 A7.5 7.5 0 0 1 17.5 6.9 L19.5 9 M19.5 4.5 V9 H15 M19.5 12 A7.5 7.5 0 0 1 6.5 17.1 L4.5 15 M4.5 19.5 V15 H9"
        icon_name: "MedalRefreshIcon"
        text: "Refresh"
        opacity: header.loading ? 0.5 : 1.0
        accepting: !header.loading
        onClicked: MedalState.load_uploads()
    }
}
