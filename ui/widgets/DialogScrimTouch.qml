import QtQuick
import Galvony.Ui

// The touch area of a dialog's scrim. It covers the window, so the page beneath takes no pointer
// input while the dialog is there. A click on it outside the panel dismisses the dialog, but only
// one made once the screen showed the panel where it lies now: a panel that shrinks or moves as
// its state changes leaves scrim where the user still saw the panel, and aimed there.
MouseArea {
    id: touch

    property Item panel_item: null
    signal dismissed()

    property bool aimed_at_scrim: false

    anchors.fill: parent
    hoverEnabled: true
    onPressed: aimed_at_scrim = panel_placing.placed
    onClicked: if (aimed_at_scrim) touch.dismissed()
    // The page under the scrim does not scroll while the dialog is open.
    onWheel: (wheel) => { wheel.accepted = true }

    PlacedWatch {
        id: panel_placing
        follows: touch.panel_item
    }
}
