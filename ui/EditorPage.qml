import QtQuick

// Filled in with the page itself; until then the page area stays empty.
Item {
    objectName: "EditorPage"
}
