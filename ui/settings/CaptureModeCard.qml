import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// One of the Capture card's two choices: an icon badge, a title over a subtitle, and a round radio
// that holds a check mark while the choice is selected. A click raises `clicked`.
Rectangle {
    id: mode

    property string title
    property string subtitle
    property string icon_commands
    property bool selected: false
    // The check mark's own name: one per card.
    property string check_name
    signal clicked()

    readonly property bool hovered: touch.containsMouse
    readonly property real inner_height: height - 28

    implicitHeight: Math.max(36, texts.implicitHeight) + 28
    implicitWidth: Math.max(titleLabel.implicitWidth, subtitleLabel.implicitWidth) + 106
    Layout.minimumWidth: Math.max(titleLabel.Layout.minimumWidth, subtitleLabel.Layout.minimumWidth) + 106
    radius: 12
    border.width: 1
    color: selected ? Theme.accent_selected : hovered ? Theme.card_hover : Theme.background
    border.color: selected ? Theme.accent_focus : hovered ? Theme.surface_border : Theme.card_border
    Behavior on color {
        ColorAnimation { duration: Theme.card_ms; easing.type: Easing.Linear }
    }
    Behavior on border.color {
        ColorAnimation { duration: Theme.card_ms; easing.type: Easing.Linear }
    }

    Item {
        objectName: mode.objectName + "IconHolder"
        x: 14
        y: 14
        width: 36
        height: mode.inner_height

        Rectangle {
            objectName: mode.objectName + "Badge"
            y: Math.max(mode.inner_height - 36, 0) / 2
            width: 36
            height: 36
            radius: 10
            color: mode.selected ? Theme.accent_badge : Theme.surface
            Behavior on color {
                ColorAnimation { duration: Theme.card_ms; easing.type: Easing.Linear }
            }

            PathIcon {
                objectName: mode.objectName + "Icon"
                x: 8
                y: 8
                width: 20
                height: 20
                commands: mode.icon_commands
                colour: mode.selected ? Theme.accent : Theme.text_muted
            }
        }
    }

    Column {
        id: texts
        objectName: mode.objectName + "Texts"
        x: 62
        y: 14 + (mode.inner_height - height) / 2
        width: Math.max(mode.width - 106, 0)
        spacing: 2

        TextLabel {
            id: titleLabel
            objectName: mode.objectName + "Title"
            width: texts.width
            text: mode.title
            font_size: 14
            font_weight: Font.DemiBold
        }
        TextLabel {
            id: subtitleLabel
            objectName: mode.objectName + "Subtitle"
            width: texts.width
            text: mode.subtitle
            font_size: 12
            colour: Theme.text_faint
            overflow: TextLabel.Elide
        }
    }

    Item {
        objectName: mode.objectName + "RadioHolder"
        x: mode.width - 32
        y: 14
        width: 18
        height: mode.inner_height

        Rectangle {
            objectName: mode.objectName + "Radio"
            y: Math.max(mode.inner_height - 18, 0) / 2
            width: 18
            height: 18
            radius: 9
            color: mode.selected ? Theme.accent : Theme.transparent
            border.color: Theme.surface_border
            border.width: mode.selected ? 0 : 1.5

            Loader {
                objectName: mode.check_name + "Slot"
                x: 3
                y: 3
                active: mode.selected
                sourceComponent: PathIcon {
                    objectName: mode.check_name
                    width: 12
                    height: 12
                    stroke_width: 2.6
                    commands: "M5.5 12.5 L10 17 L18.5 7.5"
                    colour: Theme.white
                }
            }
        }
    }

    MouseArea {
        id: touch
        objectName: mode.objectName + "Touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: mode.clicked()
    }
}
