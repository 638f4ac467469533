import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Galvony.Ui

// What a setup copy shows: the logo, name and version, the autostart switch, the Install button
// and, after a failed installation, the reason in red. Its height is its content's; it cannot be
// resized.
Window {
    id: window
    objectName: "SetupWindow"
    title: "Galvony Setup"
    color: Theme.background
    visible: false
    width: 420
    minimumWidth: 420
    maximumWidth: 420

    readonly property int margin: 32
    readonly property int content_width: 356
    readonly property int fitted_height: content.implicitHeight + 2 * window.margin

    // A window manager holds a resize to the size hints that stand when the request reaches it and
    // does not come back to it when they change. So the hints first make room for both heights,
    // then the window asks for the new one, and only then do the hints close on it.
    function fit() {
        minimumHeight = Math.min(minimumHeight, fitted_height)
        maximumHeight = Math.max(maximumHeight, fitted_height)
        height = fitted_height
        minimumHeight = fitted_height
        maximumHeight = fitted_height
    }

    onFitted_heightChanged: fit()
    Component.onCompleted: fit()

    ColumnLayout {
        id: content
        objectName: "SetupContent"
        x: window.margin
        y: window.margin
        width: window.content_width
        spacing: 22

        ColumnLayout {
            objectName: "SetupHeader"
            Layout.preferredWidth: window.content_width
            spacing: 10

            Item {
                objectName: "SetupLogoRow"
                Layout.preferredWidth: window.content_width
                Layout.preferredHeight: 64

                ImageItem {
                    objectName: "SetupLogo"
                    x: (window.content_width - 64) / 2
                    width: 64
                    height: 64
                    image: SetupWindow.logo
                    Accessible.role: Accessible.Graphic
                }
            }

            ColumnLayout {
                Layout.preferredWidth: window.content_width
                spacing: 2

                TextLabel {
                    objectName: "SetupProductName"
                    Layout.preferredWidth: window.content_width
                    text: "Galvony"
                    font_size: 22
                    font_weight: Font.Bold
                    horizontal_alignment: Text.AlignHCenter
                }

                TextLabel {
                    objectName: "SetupVersion"
                    Layout.preferredWidth: window.content_width
                    text: "Version " + SetupWindow.version
                    font_size: 12
                    colour: Theme.text_faint
                    horizontal_alignment: Text.AlignHCenter
                }
            }
        }

        Item {
            id: switchRow
            objectName: "SetupSwitchRow"
            Layout.preferredWidth: window.content_width
            Layout.preferredHeight: Math.max(switchLabel.implicitHeight, 24)

            TextLabel {
                id: switchLabel
                objectName: "SetupSwitchLabel"
                x: (window.content_width - (implicitWidth + 12 + 42)) / 2
                width: implicitWidth
                height: switchRow.height
                text: "Start at login"
            }

            Item {
                objectName: "SetupSwitch"
                x: switchLabel.x + switchLabel.width + 12
                width: 42
                height: switchRow.height

                Rectangle {
                    id: track
                    objectName: "SetupSwitchTrack"
                    y: (parent.height - 24) / 2
                    width: 42
                    height: 24
                    radius: 12
                    color: SetupWindow.start_with_windows
                           ? (SetupWindow.installing ? Theme.accent_locked : Theme.accent)
                           : (switchArea.containsMouse && !SetupWindow.installing ? Theme.surface_border : Theme.surface)
                    Behavior on color {
                        ColorAnimation {
                            id: trackFade
                            duration: Theme.switch_ms
                            easing.type: Easing.Linear
                        }
                    }

                    // The knob's shadow, blurred 3 px as on the other switches.
                    CardShadow {
                        objectName: "SetupSwitchKnobShadow"
                        x: knob.x - blur
                        y: knob.y - blur
                        width: 18 + 2 * blur
                        height: 18 + 2 * blur
                        radius: 9
                        blur: 3
                        colour: Theme.knob_shadow
                    }

                    Rectangle {
                        id: knob
                        objectName: "SetupSwitchKnob"
                        x: SetupWindow.start_with_windows ? 21 : 3
                        y: 3
                        width: 18
                        height: 18
                        radius: 9
                        color: SetupWindow.installing ? Theme.white_disabled : Theme.white
                        Behavior on x {
                            NumberAnimation { duration: Theme.switch_ms; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
                        }
                    }

                    // Takes clicks once a frame shows it usable again after an installation,
                    // its track's colour faded in.
                    PlacedWatch {
                        id: switchArrival
                        enabled: !SetupWindow.installing
                        settling: trackFade.running
                    }

                    MouseArea {
                        id: switchArea
                        objectName: "SetupSwitchArea"
                        anchors.fill: parent
                        enabled: !SetupWindow.installing && switchArrival.placed
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: SetupWindow.start_with_windows = !SetupWindow.start_with_windows
                    }
                }
            }
        }

        TextLabel {
            objectName: "SetupMessage"
            visible: SetupWindow.status !== ""
            Layout.preferredWidth: window.content_width
            Layout.preferredHeight: implicitHeight
            width: window.content_width
            text: SetupWindow.status
            colour: Theme.danger
            wrapping: true
            horizontal_alignment: Text.AlignHCenter
        }

        Item {
            objectName: "SetupButtonRow"
            Layout.preferredWidth: window.content_width
            Layout.preferredHeight: 36

            Rectangle {
                id: button
                objectName: "SetupInstallButton"
                width: Math.min(buttonLabel.implicitWidth + 36, window.content_width)
                x: Math.max(0, (window.content_width - width) / 2)
                height: 36
                radius: 8
                color: SetupWindow.installing ? Theme.accent_disabled
                       : buttonArea.pressed ? Theme.accent_pressed
                       : buttonArea.containsMouse ? Theme.accent_hover : Theme.accent
                Behavior on color {
                    ColorAnimation {
                        id: buttonFade
                        duration: Theme.button_ms
                        easing.type: Easing.Linear
                    }
                }

                TextLabel {
                    id: buttonLabel
                    objectName: "SetupInstallLabel"
                    x: 18
                    width: button.width - 36
                    height: 36
                    text: SetupWindow.installing ? "Installing\u2026" : "Install"
                    font_weight: Font.DemiBold
                    colour: SetupWindow.installing ? Theme.white_disabled : Theme.white
                    horizontal_alignment: Text.AlignHCenter
                }

                // Takes clicks once a frame shows it usable again after an installation, its
                // colour faded in.
                PlacedWatch {
                    id: buttonArrival
                    enabled: !SetupWindow.installing
                    settling: buttonFade.running
                }

                MouseArea {
                    id: buttonArea
                    objectName: "SetupInstallArea"
                    anchors.fill: parent
                    enabled: !SetupWindow.installing && buttonArrival.placed
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: SetupWindow.install()
                }
            }
        }
    }
}
