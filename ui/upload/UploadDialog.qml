import QtQuick
import QtQuick.Controls
import Galvony.Ui

// The upload to Medal of the editor's selection: a scrim over the window and a centred panel whose
// column shows what MedalState.upload_state asks for. A click on the scrim closes the dialog, except
// while the upload runs; the panel swallows its own clicks. While open it holds the keys, so none
// reaches the editor behind it unseen, and on closing it hands them back to whatever had them.
Rectangle {
    id: dialog
    objectName: "UploadDialog"

    readonly property int upload_state: MedalState.upload_state

    color: Theme.dialog_scrim

    // Runs as the window removes the dialog, while the dialog still has the keys; not when the
    // whole window goes with the dialog open.
    Component.onDestruction: {
        if (MedalState.upload_state === 0) keys.give_back()
    }

    function close() {
        if (MedalState.upload_state !== 4) MedalState.upload_state = 0
    }

    DialogKeys {
        id: keys
        objectName: "UploadDialogKeyScope"
        anchors.fill: parent

        DialogScrimTouch {
            objectName: "UploadDialogScrimTouch"
            panel_item: panel
            onDismissed: dialog.close()
        }

        CardShadow {
            x: panel.x - blur
            y: panel.y + 8 - blur
            width: panel.width + 2 * blur
            height: panel.height + 2 * blur
            radius: 14
            blur: 30
            colour: Theme.dialog_shadow
        }

        Rectangle {
            id: panel
            objectName: "UploadDialogPanel"

            // What the window keeps clear around the panel when the panel would not fit it.
            readonly property int margin: 16
            // The panel but its body: the padding, the title, the footer when it is there, and their gaps.
            readonly property real chrome: 48 + title.height + 14 + (footerSlot.active ? 14 + footerSlot.height : 0)

            x: (dialog.width - 460) / 2
            y: (dialog.height - height) / 2
            width: 460
            height: chrome + body.height
            radius: 14
            color: Theme.card
            border.width: 1
            border.color: Theme.surface_border

            MouseArea {
                objectName: "UploadDialogPanelTouch"
                anchors.fill: parent
                hoverEnabled: true
            }

            // An absent child is an invisible, inactive loader: it takes neither a cell nor a gap.
            Column {
                id: column
                x: 24
                y: 24
                width: 412
                spacing: 14

                TextLabel {
                    id: title
                    objectName: "UploadDialogTitle"
                    width: 412
                    height: implicitHeight
                    text: dialog.upload_state === 5 ? "Uploaded" : "Upload to Medal"
                    font_size: 17
                    font_weight: Font.Bold
                }

                // The children between the title and the footer. Where the window is too low for all of them, the
                // title and the footer stay in sight and this part scrolls; its bar lies in the panel's padding.
                PageScrollView {
                    id: body
                    objectName: "UploadDialogBody"
                    width: 412 + 16
                    height: Math.min(cells.implicitHeight,
                                     Math.max(0, dialog.height - 2 * panel.margin - panel.chrome))
                    contentWidth: 412
                    contentHeight: cells.implicitHeight
                    clip: true
                    keys_home: keys
                    ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    Column {
                        id: cells
                        width: 412
                        spacing: 14

                        Loader {
                            objectName: "UploadLoadingNoteSlot"
                            active: dialog.upload_state === 1
                            visible: active
                            sourceComponent: TextLabel {
                                objectName: "UploadLoadingNote"
                                width: 412
                                height: implicitHeight
                                text: "Loading\u2026"
                                colour: Theme.text_muted
                            }
                        }

                        Loader {
                            objectName: "PhoneVerifyNoteSlot"
                            active: dialog.upload_state === 3
                            visible: active
                            sourceComponent: TextLabel {
                                objectName: "PhoneVerifyNote"
                                width: 412
                                height: implicitHeight
                                text: "Verify your phone on medal.tv to upload"
                                colour: Theme.text_muted
                                wrapping: true
                            }
                        }

                        Loader {
                            objectName: "UploadFormSlot"
                            active: dialog.upload_state === 2
                            visible: active
                            sourceComponent: UploadForm {}
                        }

                        Loader {
                            objectName: "UploadStatusPanelSlot"
                            active: dialog.upload_state === 4
                            visible: active
                            sourceComponent: UploadStatusPanel {}
                        }

                        Loader {
                            objectName: "UploadResultPanelSlot"
                            active: dialog.upload_state === 5
                            visible: active
                            sourceComponent: UploadResultPanel {}
                        }

                        Loader {
                            objectName: "UploadMessageTextSlot"
                            active: dialog.upload_state === 2 && MedalState.upload_message !== ""
                            visible: active
                            sourceComponent: TextLabel {
                                objectName: "UploadMessageText"
                                width: 412
                                height: implicitHeight
                                text: MedalState.upload_message
                                colour: Theme.danger
                                wrapping: true
                            }
                        }
                    }
                }

                Loader {
                    id: footerSlot
                    objectName: "UploadDialogFooterSlot"
                    active: dialog.upload_state !== 5
                    visible: active
                    sourceComponent: UploadDialogFooter {}
                }
            }
        }
    }
}
