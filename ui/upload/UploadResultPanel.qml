import QtQuick
import Galvony.Ui

// The finished upload: its share link in a read-only field, and "Copy", "Open" and "Done". "Copy"
// copies the whole link through the field itself and then reads "Copied" for the panel's life.
Item {
    id: panel
    objectName: "UploadResultPanel"

    property bool copied: false

    width: 412
    implicitWidth: copyButton.width + openButton.width + doneButton.width + 2 * 10
    implicitHeight: 94
    height: 94

    Rectangle {
        objectName: "UploadLinkField"
        width: 412
        height: 36
        radius: 8
        color: Theme.background
        border.width: 1
        border.color: Theme.card_border

        Item {
            x: 1
            y: 1
            width: 410
            height: 34
            clip: true

            Loader {
                objectName: "UploadLinkPlaceholderSlot"
                x: 11
                y: (34 - height) / 2
                width: 388
                active: link.text === ""
                sourceComponent: TextLabel {
                    objectName: "UploadLinkPlaceholder"
                    text: ""
                    colour: Theme.text_faint
                    overflow: TextLabel.Elide
                }
            }

            TextInput {
                id: link
                objectName: "UploadLinkInput"
                x: 11
                y: -1
                width: 388
                height: 36
                text: MedalState.upload_link
                readOnly: true
                // Reached with Tab too, to select and copy the link from the keyboard.
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                // The start of a long link stays in view, also after "Copy" moved the cursor.
                autoScroll: false
                selectByMouse: true
                clip: true
                font.family: Theme.font_family
                font.pixelSize: Theme.font_size
                color: Theme.text
                selectionColor: Theme.accent_selection
                selectedTextColor: Theme.text
                verticalAlignment: TextInput.AlignVCenter
            }
        }
    }

    Row {
        objectName: "UploadResultButtons"
        anchors.right: parent.right
        y: 50 + 8
        spacing: 10

        SecondaryButton {
            id: copyButton
            objectName: "UploadCopyButton"
            text: panel.copied ? "Copied" : "Copy"
            onClicked: {
                link.selectAll()
                link.copy()
                link.deselect()
                panel.copied = true
            }
        }

        SecondaryButton {
            id: openButton
            objectName: "UploadOpenButton"
            text: "Open"
            onClicked: MedalState.open_uploaded_clip()
        }

        PrimaryButton {
            id: doneButton
            objectName: "UploadDoneButton"
            text: "Done"
            onClicked: MedalState.upload_state = 0
        }
    }
}
