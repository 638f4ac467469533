import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The banner at the bottom of the window that offers a newer version, and shows the download's
// progress and failure.
Item {
    id: banner
    objectName: "UpdateNotice"

    readonly property bool busy: UpdateState.busy

    Rectangle {
        id: card
        objectName: "UpdateNoticeCard"
        height: 44
        width: Math.min(row.implicitWidth + 16 + 6, banner.width - 48)
        x: (banner.width - width) / 2
        y: banner.height - 44 - 24
        radius: 22
        color: Theme.surface
        border.width: 1
        border.color: Theme.surface_border

        CardShadow {
            z: -1
            x: -blur
            y: -blur
            width: card.width + 2 * blur
            height: card.height + 2 * blur
            radius: 22
            blur: 18
            colour: Theme.shadow
        }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 6
            spacing: 12

            TextLabel {
                objectName: "UpdateNoticeText"
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                overflow: TextLabel.Elide
                text: banner.busy || UpdateState.status !== "" ? UpdateState.status
                                                                : "Galvony " + UpdateState.new_version + " is available"
                colour: !banner.busy && UpdateState.status !== "" ? Theme.danger : Theme.text
            }

            Loader {
                objectName: "UpdateNoticeButtonSlot"
                active: !banner.busy && UpdateState.installed
                visible: active
                Layout.preferredWidth: item ? item.implicitWidth : 0
                Layout.preferredHeight: 32
                sourceComponent: Rectangle {
                    objectName: "UpdateNoticeButton"
                    implicitWidth: updateLabel.implicitWidth + 36
                    radius: 8
                    color: updateTouch.pressed ? Theme.accent_pressed
                         : updateTouch.containsMouse ? Theme.accent_hover : Theme.accent
                    Behavior on color {
                        ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
                    }

                    TextLabel {
                        id: updateLabel
                        x: (parent.width - width) / 2
                        height: 32
                        text: "Update"
                        colour: Theme.white
                        font_weight: Font.DemiBold
                    }
                    MouseArea {
                        id: updateTouch
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: UpdateState.install_update()
                    }
                }
            }

            Loader {
                objectName: "UpdateNoticeCloseSlot"
                active: !banner.busy
                visible: active
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                sourceComponent: Rectangle {
                    objectName: "UpdateNoticeClose"
                    radius: 8
                    color: closeTouch.pressed ? Theme.icon_button_pressed
                         : closeTouch.containsMouse ? Theme.icon_button_hover : Theme.transparent
                    Behavior on color {
                        ColorAnimation { duration: Theme.icon_button_ms; easing.type: Easing.Linear }
                    }

                    PathIcon {
                        x: 7
                        y: 7
                        width: 18
                        height: 18
                        commands: "M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5"
                        colour: closeTouch.containsMouse ? Theme.text : Theme.text_muted
                    }
                    MouseArea {
                        id: closeTouch
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: UpdateState.dismiss()
                    }
                }
            }

            Loader {
                objectName: "UpdateNoticeFillerSlot"
                active: banner.busy
                visible: active
                Layout.minimumWidth: 4
                Layout.maximumWidth: 4
                Layout.preferredWidth: 4
                Layout.fillHeight: true
                sourceComponent: Item {
                    objectName: "UpdateNoticeFiller"
                }
            }
        }
    }
}
