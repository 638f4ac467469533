import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// A yes/no settings row: the label takes what the 42 px switch cell and the 20 px gap leave, and
// the row is at least as tall as the switch.
RowLayout {
    id: row

    property alias text: label.text
    property alias label: label
    property alias toggle: toggle
    // Below the label, inside its column (the pause row's note).
    default property alias below: column.data

    spacing: 20

    ColumnLayout {
        id: column
        objectName: row.objectName + "Labels"
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: 4

        TextLabel {
            id: label
            objectName: row.objectName + "Label"
            Layout.fillWidth: true
            Layout.fillHeight: true
            font_size: 14
            font_weight: Font.DemiBold
        }
    }

    SettingsSwitch {
        id: toggle
        objectName: row.objectName + "Switch"
        Layout.minimumWidth: 42
        Layout.maximumWidth: 42
        Layout.preferredWidth: 42
        Layout.minimumHeight: 24
        Layout.fillHeight: true
    }
}
