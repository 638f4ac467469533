import QtQuick
import Galvony.Ui

// The foot of the Medal uploads while the service has more: "More", centred on the full width.
Item {
    id: footer
    objectName: "MedalUploadsPartB"
    height: 40

    SecondaryButton {
        objectName: "MedalMoreButton"
        x: Math.max(footer.width - width, 0) / 2
        text: MedalState.uploads_loading_more ? "Loading\u2026" : "More"
        opacity: MedalState.uploads_loading_more ? 0.5 : 1.0
        accepting: !MedalState.uploads_loading_more
        onClicked: MedalState.load_more_uploads()
    }
}
