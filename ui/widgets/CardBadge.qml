import QtQuick
import Galvony.Ui

// A small rounded tag in a thumbnail's corner: its label with 6 px on either side, 20 px high.
Rectangle {
    id: badge

    property alias text: label.text
    property alias text_colour: label.colour
    property alias font_size: label.font_size
    property alias font_weight: label.font_weight

    width: label.width + 12
    height: 20
    radius: 5

    TextLabel {
        id: label
        objectName: "CardBadgeLabel"
        x: (badge.width - width) / 2
        y: (20 - height) / 2
        colour: Theme.white
        horizontal_alignment: Text.AlignHCenter
    }
}
