import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The recorder's state and the hotkey, in one rounded pill.
Rectangle {
    id: pill

    readonly property bool labelled: MainWindow.recording_label !== ""
    // The narrowest the row can be: everything at its natural width but the eliding label.
    readonly property real minimum_width: 14 + 8 + 8 + 9 + statusText.implicitWidth
                                          + (labelled ? 9 + dotLabel.implicitWidth + 9 + recordingLabel.minimum : 0)
                                          + 9 + 1 + 9 + chip.implicitWidth

    implicitWidth: row.implicitWidth + 14 + 8
    implicitHeight: 34
    radius: 17
    color: Theme.pill
    border.width: 1
    border.color: Theme.pill_border

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 8
        spacing: 9

        Item {
            objectName: "StatusDot"
            Layout.preferredWidth: 8
            Layout.preferredHeight: 8

            CardShadow {
                objectName: "StatusDotGlow"
                visible: MainWindow.recording
                x: -blur
                y: -blur
                width: parent.width + 2 * blur
                height: parent.height + 2 * blur
                radius: 4
                blur: 6
                colour: Theme.accent
            }
            Rectangle {
                anchors.fill: parent
                radius: 4
                color: MainWindow.recording ? Theme.accent : Theme.transparent
                border.width: MainWindow.recording ? 0 : 1.5
                border.color: Theme.text_faint
            }
        }

        TextLabel {
            id: statusText
            objectName: "StatusText"
            Layout.preferredHeight: 34
            text: MainWindow.status_text
            font_weight: Font.DemiBold
            colour: MainWindow.recording ? Theme.text : Theme.text_muted
        }

        Loader {
            id: dotLabel
            objectName: "StatusLineASlot"
            active: pill.labelled
            visible: active
            Layout.preferredWidth: item ? item.implicitWidth : 0
            Layout.preferredHeight: 34
            sourceComponent: TextLabel {
                objectName: "StatusLineA"
                text: "\u00b7"
                colour: Theme.text_faint
            }
        }

        Loader {
            id: recordingLabel
            objectName: "StatusLineBSlot"
            readonly property real minimum: item ? item.Layout.minimumWidth : 0
            active: pill.labelled
            visible: active
            Layout.fillWidth: true
            Layout.minimumWidth: minimum
            Layout.preferredWidth: item ? item.implicitWidth : 0
            Layout.maximumWidth: item ? item.implicitWidth : 0
            Layout.preferredHeight: 34
            sourceComponent: TextLabel {
                objectName: "StatusLineB"
                text: MainWindow.recording_label
                colour: Theme.text_faint
                overflow: TextLabel.Elide
            }
        }

        Rectangle {
            objectName: "StatusSeparator"
            Layout.preferredWidth: 1
            Layout.preferredHeight: 16
            color: Theme.separator
        }

        HotkeyChip {
            id: chip
            objectName: "HotkeyChip"
            Layout.preferredWidth: implicitWidth
            Layout.preferredHeight: 22
        }
    }
}
