import QtQuick
import Galvony.Ui

// Asks before a local clip goes to the Trash. The row is read when "Delete" is clicked, not when
// the question opened.
ConfirmDialog {
    objectName: "DeleteClipDialog"
    title: "Delete clip?"
    onConfirmed: {
        MainWindow.delete_clip(MainWindow.delete_index)
        MainWindow.delete_index = -1
    }
    onDismissed: MainWindow.delete_index = -1
}
