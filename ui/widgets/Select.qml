import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// A segmented choice: every option is always visible, one click picks it. Link `current` both
// ways to a property of your own: `current: p` and `onCurrentChanged: p = current`.
SelectBase {
    id: select

    // The option texts, in display order.
    property var options: []
    // The width inside the padding and the gaps, in equal shares of whole pixels; the pixels left
    // over go one each to the first options.
    function share(index) {
        const count = options.length
        const room = Math.floor(width - 6 - 3 * (count - 1))
        const base = Math.floor(room / count)
        return base + (index < room - base * count ? 1 : 0)
    }

    implicitWidth: row.implicitWidth + 6
    implicitHeight: 36
    Layout.minimumWidth: implicitWidth

    Rectangle {
        objectName: "SelectBar"
        anchors.fill: parent
        color: Theme.background
        border.width: 1
        border.color: Theme.pill_border
        radius: 9
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 3
        spacing: 3

        Repeater {
            model: select.options

            delegate: Item {
                id: option
                objectName: "SelectOption"

                required property int index
                required property var modelData
                readonly property string text: modelData
                readonly property bool chosen: index === select.current

                // Equal shares; only a text wider than its share takes more, from the others.
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: label.implicitWidth
                Layout.preferredWidth: label.implicitWidth
                Layout.maximumWidth: Math.max(select.share(index), label.implicitWidth)

                Rectangle {
                    objectName: "SelectOptionBackground"
                    y: 0
                    width: parent.width
                    height: 30
                    radius: 7
                    color: option.chosen ? Theme.surface : touch.containsMouse ? Theme.option_hover : Theme.transparent
                    Behavior on color {
                        ColorAnimation { duration: Theme.option_ms; easing.type: Easing.Linear }
                    }
                }

                TextLabel {
                    id: label
                    x: (option.width - width) / 2
                    y: (30 - height) / 2
                    text: option.text
                    colour: option.chosen ? Theme.text : Theme.text_muted
                    font_weight: option.chosen ? Font.DemiBold : Font.Normal
                }

                // Takes clicks once placed: a select that comes by state may be made under a click
                // aimed elsewhere.
                PlacedWatch { id: arrival }

                MouseArea {
                    id: touch
                    objectName: "SelectOptionTouch"
                    width: parent.width
                    height: 30
                    enabled: arrival.placed
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: select.choose(option.index)
                }
            }
        }
    }
}
