import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// A chooser row of the Recording card: the label takes what the 300 px select and the 20 px gap
// leave, and the select sits at the top of the row.
RowLayout {
    id: row

    property alias text: label.text
    property alias select: select

    spacing: 20

    TextLabel {
        id: label
        objectName: row.objectName + "Label"
        Layout.fillWidth: true
        Layout.fillHeight: true
        font_size: 14
        font_weight: Font.DemiBold
    }

    Select {
        id: select
        objectName: row.objectName + "Select"
        Layout.minimumWidth: 300
        Layout.maximumWidth: 300
        Layout.preferredWidth: 300
        Layout.preferredHeight: 36
        Layout.alignment: Qt.AlignTop
    }
}
