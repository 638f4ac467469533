import QtQuick
import Galvony.Ui

// Asks before an uploaded clip is deleted on Medal.
ConfirmDialog {
    objectName: "DeleteFromMedalDialog"
    title: "Delete from Medal?"
    onConfirmed: {
        MedalState.delete_upload(MainWindow.delete_upload_id)
        MainWindow.delete_upload_id = ""
    }
    onDismissed: MainWindow.delete_upload_id = ""
}
