import QtQuick

// Filled in with the dialog itself; until then it shows nothing.
Item {
    objectName: "UploadDialog"
}
