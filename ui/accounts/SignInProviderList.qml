import QtQuick
import Galvony.Ui

// The linked-account sign-in buttons: a grid of cells at least 58 px wide and 8 px apart, filled
// row by row in the order the service listed the providers. A provider without a known logo shows
// its name instead.
Item {
    id: list
    objectName: "SignInProviderList"

    readonly property int columns: Math.max(1, Math.floor((width + 8) / 66))
    readonly property real cell_width: (width - 8 * (columns - 1)) / columns
    readonly property int count: buttons.count

    implicitHeight: Math.ceil(count / columns) * 44 - 8

    Repeater {
        id: buttons
        model: MedalState.providers

        delegate: Item {
            id: button
            objectName: "SignInProviderButton"

            required property int index
            required property string icon
            required property string name
            required property string label
            signal clicked()
            onClicked: MedalState.sign_in_with_provider(name)

            x: (index % list.columns) * (list.cell_width + 8)
            y: Math.floor(index / list.columns) * 44
            width: list.cell_width
            height: 36
            opacity: MedalState.busy ? 0.5 : 1

            Rectangle {
                objectName: "SignInProviderFrame"
                anchors.fill: parent
                radius: 8
                border.width: 1
                border.color: Theme.pill_border
                color: touch.pressed ? Theme.surface
                     : touch.containsMouse && !MedalState.busy ? Theme.provider_hover : Theme.transparent
            }

            Loader {
                x: (list.cell_width - 16) / 2
                y: 10
                active: button.icon !== ""
                sourceComponent: PathIcon {
                    objectName: "SignInProviderIcon"
                    width: 16
                    height: 16
                    filled: true
                    commands: button.icon
                }
            }

            Loader {
                x: (list.cell_width - width) / 2
                y: (36 - height) / 2
                active: button.icon === ""
                sourceComponent: TextLabel {
                    objectName: "SignInProviderLabel"
                    text: button.label
                    font_size: 12
                }
            }

            // Takes clicks once placed: the list comes and changes with the service's answers.
            PlacedWatch {
                id: arrival
                enabled: !MedalState.busy
            }

            MouseArea {
                id: touch
                objectName: "SignInProviderTouch"
                anchors.fill: parent
                enabled: !MedalState.busy && arrival.placed
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: button.clicked()
            }
        }
    }
}
