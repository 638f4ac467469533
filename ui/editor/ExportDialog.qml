import QtQuick
import Galvony.Ui

// Exports the editor's selection to a new file: the sound-track choice, the file's name, progress,
// a failure, and the finished state. A click on the scrim closes it unless an export runs.
Rectangle {
    id: dialog
    objectName: "ExportDialog"

    color: Theme.dialog_scrim

    // A running export stops only once its worker has: until then "Cancel" shows that it took the
    // click.
    property bool cancelling: false
    readonly property bool exporting: MainWindow.exporting
    onExportingChanged: cancelling = false

    function close() {
        if (!MainWindow.exporting)
            MainWindow.export_dialog_open = false
    }
    // Rounds halves away from zero.
    function whole(v) { return v < 0 ? -Math.round(-v) : Math.round(v) }

    // Only the number of sound tracks matters here.
    Repeater {
        id: track_count
        model: MainWindow.editor_tracks
        delegate: Item {}
    }

    // Runs as the window removes the dialog; not when the whole window goes with it open.
    Component.onDestruction: {
        if (!MainWindow.export_dialog_open) keys.give_back()
    }

    // Holds the keys, so the selection cannot move under the dialog and an export writes what was
    // chosen before it opened. Escape keeps its meaning: leave the editor, unless an export runs.
    DialogKeys {
        id: keys
        objectName: "ExportDialogKeyScope"
        anchors.fill: parent
        Keys.onEscapePressed: MainWindow.editor_close()

        DialogScrimTouch {
            objectName: "ExportDialogScrimTouch"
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
            objectName: "ExportDialogPanel"
            x: (dialog.width - 460) / 2
            y: (dialog.height - height) / 2
            width: 460
            height: column.implicitHeight + 48
            radius: 14
            color: Theme.card
            border.width: 1
            border.color: Theme.surface_border

            MouseArea {
                objectName: "ExportDialogPanelTouch"
                anchors.fill: parent
                hoverEnabled: true
            }

            Column {
                id: column
                x: 24
                y: 24
                width: 412
                spacing: 14

                TextLabel {
                    objectName: "ExportDialogTitle"
                    width: 412
                    height: implicitHeight
                    font_size: 17
                    font_weight: Font.Bold
                    text: MainWindow.exported ? "Exported" : "Export"
                }
                Loader {
                    visible: active
                    active: track_count.count >= 2 && !MainWindow.exported
                    sourceComponent: Column {
                    objectName: "ExportAudioSelect"
                    width: 412
                    topPadding: 4
                    spacing: 8
                    TextLabel {
                        width: 412
                        height: implicitHeight
                        text: "Audio"
                        font_size: 12
                        font_weight: Font.DemiBold
                        colour: Theme.text_faint
                    }
                    Select {
                        objectName: "ExportAudioSelectBox"
                        width: 412
                        height: 36
                        options: ["Mixed", "Separate tracks"]
                        current: MainWindow.export_audio_mode
                        onCurrentChanged: MainWindow.export_audio_mode = current
                    }
                    }
                }
                TextLabel {
                    objectName: "ExportDialogFileName"
                    width: 412
                    height: implicitHeight
                    colour: Theme.text_muted
                    overflow: TextLabel.Elide
                    text: ShownText.file_name(MainWindow.export_path)
                }
                Loader {
                    visible: active
                    active: MainWindow.exporting
                    sourceComponent: Column {
                    objectName: "ExportProgressBar"
                    width: 412
                    topPadding: 4
                    spacing: 8
                    Rectangle {
                        width: 412
                        height: 6
                        radius: 3
                        color: Theme.progress_track
                        Rectangle {
                            objectName: "ExportProgressFill"
                            width: MainWindow.export_progress * 412
                            height: 6
                            radius: 3
                            color: Theme.accent
                        }
                    }
                    TextLabel {
                        objectName: "ExportProgressText"
                        width: 412
                        height: implicitHeight
                        font_size: 12
                        colour: Theme.text_muted
                        text: dialog.whole(MainWindow.export_progress * 100) + "%"
                    }
                    }
                }
                Loader {
                    visible: active
                    active: MainWindow.export_message !== ""
                    sourceComponent: TextLabel {
                    objectName: "ExportMessageText"
                    width: 412
                    height: implicitHeight
                    colour: Theme.danger
                    wrapping: true
                    text: MainWindow.export_message
                    }
                }
                Item {
                    objectName: "ExportDialogFooter"
                    width: 412
                    height: 44

                    Row {
                        x: 412 - width
                        y: 8
                        spacing: 10
                        layoutDirection: Qt.LeftToRight

                        Loader {
                            visible: active
                            active: MainWindow.exported
                            sourceComponent: SecondaryButton {
                                objectName: "ShowInFolderButton"
                                text: "Show in folder"
                                left_padding: 12
                                icon_commands: "M3.5 7.5 C3.5 6.4 4.4 5.5 5.5 5.5 H9.5 L11.5 7.5 H18.5 C19.6 7.5 20.5 8.4 20.5 9.5 V16.5 C20.5 17.6 19.6 18.5 18.5 18.5 H5.5 C4.4 18.5 3.5 17.6 3.5 16.5 Z"
                                onClicked: MainWindow.show_exported_in_folder()
                            }
                        }
                        Loader {
                            visible: active
                            active: MainWindow.exported
                            sourceComponent: PrimaryButton {
                                objectName: "ExportDoneButton"
                                width: implicitWidth
                                text: "Done"
                                onClicked: MainWindow.export_dialog_open = false
                            }
                        }
                        Loader {
                            visible: active
                            active: !MainWindow.exported
                            sourceComponent: SecondaryButton {
                                objectName: "ExportCancelButton"
                                text: "Cancel"
                                opacity: dialog.cancelling ? 0.5 : 1
                                // It stops a running export, else it closes the dialog.
                                ClickGuard.shows: MainWindow.exporting ? "stop" : "close"
                                onClicked: {
                                    if (MainWindow.exporting) {
                                        dialog.cancelling = true
                                        MainWindow.export_cancel()
                                    } else {
                                        MainWindow.export_dialog_open = false
                                    }
                                }
                            }
                        }
                        Loader {
                            visible: active
                            active: !MainWindow.exported
                            sourceComponent: PrimaryButton {
                                objectName: "ExportStartButton"
                                width: implicitWidth
                                enabled: !MainWindow.exporting
                                text: "Export"
                                icon_commands: "M12 15 V4.5 M7.5 9 L12 4.5 L16.5 9 M5 14 V18 C5 19.1 5.9 20 7 20 H17 C18.1 20 19 19.1 19 18 V14"
                                onClicked: MainWindow.export_start(Math.abs(MainWindow.export_audio_mode - 1) < 0.000001)
                            }
                        }
                    }
                }
            }
        }
    }
}
