import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The frame of a settings section: a rounded card whose rows stand in one column, 20 px inside
// its edges and 14 px apart, the first of them the title with its (empty) description.
Rectangle {
    id: card

    property string title
    default property alias rows: column.data

    implicitWidth: column.implicitWidth + 40
    implicitHeight: column.implicitHeight + 40
    color: Theme.card
    border.width: 1
    border.color: Theme.card_border
    radius: 14

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: card.width - 40
        height: card.height - 40
        spacing: 14

        RowLayout {
            objectName: card.objectName + "Header"
            Layout.fillWidth: true
            spacing: 8

            TextLabel {
                objectName: card.objectName + "Title"
                Layout.fillHeight: true
                text: card.title
                font_size: 15
                font_weight: Font.Bold
            }
            TextLabel {
                objectName: card.objectName + "Description"
                Layout.fillWidth: true
                Layout.fillHeight: true
                font_size: 11
                colour: Theme.text_faint
            }
        }
    }
}
