import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The App card: start at login (installed copies only), the update check at launch, the version,
// the updater's message line and one of its two buttons. Everything comes from UpdateState.
SettingsCard {
    id: section
    objectName: "AppSection"

    title: "App"

    Loader {
        objectName: "StartWithWindowsRowSlot"
        Layout.fillWidth: true
        active: UpdateState.installed
        visible: active
        sourceComponent: SettingsSwitchRow {
            objectName: "StartWithWindowsRow"
            text: "Start at login"
            toggle.on: UpdateState.start_with_windows
            toggle.onToggled: {
                UpdateState.start_with_windows = !UpdateState.start_with_windows
                UpdateState.set_start_with_windows()
            }
        }
    }

    SettingsSwitchRow {
        objectName: "CheckOnLaunchRow"
        Layout.fillWidth: true
        text: "Check for updates on launch"
        toggle.on: UpdateState.check_on_launch
        toggle.onToggled: {
            UpdateState.check_on_launch = !UpdateState.check_on_launch
            UpdateState.save_settings()
        }
    }

    // The version column beside the one button that exists. Placed by hand: the message wraps at
    // the column's width, and its height must follow that width at once.
    Item {
        id: versionRow
        objectName: "VersionRow"
        Layout.fillWidth: true
        implicitHeight: Math.max(versionColumn.height, button_height)

        readonly property Item button: updateButtonSlot.item ? updateButtonSlot.item : checkNowSlot.item
        readonly property real button_width: button ? button.implicitWidth : 0
        readonly property real button_height: button ? 36 : 0

        Column {
            id: versionColumn
            objectName: "VersionColumn"
            y: Math.max(versionRow.height - height, 0) / 2
            width: Math.max(versionRow.width - (versionRow.button ? versionRow.button_width + 12 : 0), 0)
            spacing: 2

            TextLabel {
                objectName: "VersionText"
                width: versionColumn.width
                text: "Galvony " + UpdateState.version
                font_size: 14
                font_weight: Font.DemiBold
            }

            Loader {
                objectName: "UpdateAvailableRowSlot"
                width: versionColumn.width
                height: item ? item.implicitHeight : 0
                active: UpdateState.new_version !== "" || UpdateState.status !== ""
                visible: active
                // Sized by the Loader alone: a width of its own would reach the label before the
                // Loader's, and the Loader, taking the new height, would lay it out again at the old
                // width, a binding loop.
                sourceComponent: TextLabel {
                    objectName: "UpdateAvailableRow"
                    text: UpdateState.status !== "" ? UpdateState.status
                                                    : "Galvony " + UpdateState.new_version + " is available"
                    font_size: 12
                    colour: Theme.text_faint
                    wrapping: true
                }
            }
        }

        Loader {
            id: updateButtonSlot
            objectName: "SettingsUpdateButtonSlot"
            x: versionRow.width - width
            height: 36
            active: UpdateState.new_version !== "" && UpdateState.installed
            visible: active
            sourceComponent: Rectangle {
                id: updateButton
                objectName: "SettingsUpdateButton"
                signal clicked()
                onClicked: UpdateState.install_update()

                implicitWidth: updateLabel.implicitWidth + 36
                implicitHeight: 36
                radius: 8
                color: UpdateState.busy ? Theme.accent_disabled
                     : updateTouch.pressed ? Theme.accent_pressed
                     : updateTouch.containsMouse ? Theme.accent_hover : Theme.accent
                Behavior on color {
                    ColorAnimation {
                        id: updateFade
                        duration: Theme.button_ms
                        easing.type: Easing.Linear
                    }
                }

                TextLabel {
                    id: updateLabel
                    objectName: "SettingsUpdateButtonLabel"
                    x: (updateButton.width - width) / 2
                    height: 36
                    text: "Update"
                    font_weight: Font.DemiBold
                    colour: UpdateState.busy ? Theme.white_disabled : Theme.white
                }
                // Takes clicks once placed: it comes in the place of "Check now" as a check answers,
                // and as the updater turns idle it looks usable only once its colour has faded in.
                PlacedWatch {
                    id: updateArrival
                    enabled: !UpdateState.busy
                    settling: updateFade.running
                }

                MouseArea {
                    id: updateTouch
                    objectName: "SettingsUpdateButtonTouch"
                    anchors.fill: parent
                    enabled: !UpdateState.busy && updateArrival.placed
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: updateButton.clicked()
                }
            }
        }

        Loader {
            id: checkNowSlot
            objectName: "CheckNowButtonSlot"
            x: versionRow.width - width
            height: 36
            active: UpdateState.new_version === "" || !UpdateState.installed
            visible: active
            sourceComponent: Item {
                id: checkButton
                objectName: "CheckNowButton"
                signal clicked()
                onClicked: UpdateState.check_for_updates()

                implicitWidth: checkLabel.implicitWidth + 32
                implicitHeight: 36
                opacity: UpdateState.busy ? 0.5 : 1

                Rectangle {
                    objectName: "CheckNowButtonFrame"
                    anchors.fill: parent
                    radius: 8
                    border.width: 1
                    border.color: Theme.surface_border
                    color: checkTouch.pressed ? Theme.card_hover : checkTouch.containsMouse ? Theme.surface : Theme.card_hover
                    Behavior on color {
                        ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
                    }

                    TextLabel {
                        id: checkLabel
                        objectName: "CheckNowButtonLabel"
                        x: (checkButton.width - width) / 2
                        height: 36
                        text: "Check now"
                        font_weight: Font.DemiBold
                    }
                    // Takes clicks once placed: it comes in the place of "Update".
                    PlacedWatch {
                        id: checkArrival
                        enabled: !UpdateState.busy
                    }

                    MouseArea {
                        id: checkTouch
                        objectName: "CheckNowButtonTouch"
                        anchors.fill: parent
                        enabled: !UpdateState.busy && checkArrival.placed
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: checkButton.clicked()
                    }
                }
            }
        }
    }
}
