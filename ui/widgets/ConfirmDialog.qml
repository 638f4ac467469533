import QtQuick
import Galvony.Ui

// The look of the delete confirmations: a scrim over the whole window and a centred card with the
// question and "Cancel" and "Delete". A click on the scrim dismisses; the card itself swallows
// clicks. No keys: nothing in it takes the focus.
Rectangle {
    id: dialog

    property alias title: heading.text
    signal confirmed()
    signal dismissed()

    color: Theme.dialog_scrim

    DialogScrimTouch {
        objectName: "ConfirmDialogScrimTouch"
        panel_item: card
        onDismissed: dialog.dismissed()
    }

    CardShadow {
        x: card.x - blur
        y: card.y + 8 - blur
        width: card.width + 2 * blur
        height: card.height + 2 * blur
        radius: 14
        blur: 30
        colour: Theme.dialog_shadow
    }

    Rectangle {
        id: card
        objectName: "ConfirmDialogCard"
        x: (dialog.width - 340) / 2
        y: (dialog.height - height) / 2
        width: 340
        height: heading.height + 106
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.surface_border

        MouseArea {
            objectName: "ConfirmDialogCardTouch"
            anchors.fill: parent
            hoverEnabled: true
        }

        TextLabel {
            id: heading
            objectName: "ConfirmDialogTitle"
            x: 24
            y: 24
            width: 292
            font_size: 17
            font_weight: Font.Bold
        }

        Item {
            objectName: "ConfirmDialogButtons"
            x: 24
            y: 24 + heading.height + 14
            width: 292
            height: 44

            SecondaryButton {
                id: cancel
                objectName: "ConfirmDialogCancel"
                x: 292 - (width + 10 + confirm.width)
                y: 8
                text: "Cancel"
                onClicked: dialog.dismissed()
            }

            DangerButton {
                id: confirm
                objectName: "ConfirmDialogDelete"
                x: 292 - width
                y: 8
                text: "Delete"
                onClicked: dialog.confirmed()
            }
        }
    }
}
