import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Galvony.Ui

// The settings page: a header with the way back to the library, and below it a scroll view over
// one column of cards: Capture, Recording with its note, Discord, Medal and App. The window builds
// it afresh on every visit, so it opens scrolled to the top.
SettingsPageBase {
    id: settingsPage
    objectName: "SettingsPage"
    window_state: MainWindow

    readonly property real visible_width: Math.max(width - 56, 50)
    readonly property real visible_height: Math.max(height - 56, 50)
    readonly property real column_width: Math.min(visible_width, 760)
    // Constraint values are capped at the largest single-precision float.
    readonly property real largest_float: 3.4028234663852886e38

    // What this page asks of the window's page area.
    readonly property real header_minimum: backLink.width + 12 + title.Layout.minimumWidth
    readonly property real header_preferred: backLink.width + 12 + title.implicitWidth
    readonly property real scroll_preferred_height: content.implicitHeight + 24
    Layout.minimumWidth: Math.max(header_minimum, 50) + 56
    Layout.preferredWidth: Math.min(Math.max(56 + Math.max(header_preferred, 50, 0), Layout.minimumWidth),
                                    largest_float)
    Layout.maximumWidth: largest_float
    Layout.fillWidth: true
    Layout.minimumHeight: 106
    Layout.preferredHeight: Math.min(56 + Math.max(scroll_preferred_height, 50), largest_float)
    Layout.maximumHeight: largest_float
    Layout.fillHeight: true

    onRefocus: keyHandler.forceActiveFocus()

    Component.onCompleted: {
        keyHandler.forceActiveFocus()
        MedalState.start_sign_in()
        DiscordState.refresh_status()
    }

    // Holds the whole page, so a key that the field with the keys does not use (Escape) comes up
    // to it too. Not a stop of the Tab chain: Tab goes round the visible text fields only. An
    // item, not a focus scope: giving it the keys back must not hand them on to the field inside
    // that had them last.
    Item {
        id: keyHandler
        objectName: "SettingsKeyHandler"
        anchors.fill: parent
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                settingsPage.back()
            } else {
                event.accepted = false
            }
        }

        // A click that no control takes gives the keys back to the page.
        MouseArea {
            anchors.fill: parent
            onPressed: mouse => {
                keyHandler.forceActiveFocus(Qt.MouseFocusReason)
                mouse.accepted = false
            }
        }

        Item {
            id: header
            objectName: "SettingsHeader"
            x: 28
            width: settingsPage.width - 56
            height: 40

            Item {
                id: backLink
                objectName: "SettingsBackLink"
                y: 2
                width: 52 + backText.implicitWidth
                height: 36

                Rectangle {
                    objectName: "SettingsBackLinkFrame"
                    anchors.fill: parent
                    radius: 8
                    border.width: 1
                    border.color: Theme.surface_border
                    color: backTouch.pressed ? Theme.card_hover : backTouch.containsMouse ? Theme.surface : Theme.card_hover
                    Behavior on color {
                        ColorAnimation { duration: Theme.button_ms; easing.type: Easing.Linear }
                    }

                    PathIcon {
                        objectName: "SettingsBackButton"
                        x: 12
                        y: 10
                        width: 16
                        height: 16
                        commands: "M14.5 5.5 L8 12 L14.5 18.5"
                        colour: Theme.text_muted
                    }
                    TextLabel {
                        id: backText
                        objectName: "SettingsBackText"
                        x: 36
                        height: 36
                        text: "Library"
                        font_weight: Font.DemiBold
                    }
                    MouseArea {
                        id: backTouch
                        objectName: "SettingsBackTouch"
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: settingsPage.back()
                    }
                }
            }

            TextLabel {
                id: title
                objectName: "SettingsTitle"
                x: backLink.width + 12
                width: Math.max(header.width - x, 0)
                height: 40
                text: "Settings"
                font_size: 16
                font_weight: Font.Bold
            }
        }

        PageScrollView {
            id: scroll
            objectName: "SettingsScrollView"
            x: 28
            y: 56
            width: settingsPage.visible_width
            height: settingsPage.visible_height
            contentWidth: settingsPage.visible_width
            contentHeight: content.implicitHeight + 24
            clip: true
            keys_home: keyHandler
            // The style's bar hides at rest; this page shows it for as long as there is more to scroll to.
            ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            // Empty parts of the content give the keys back to the page, as the header's do.
            MouseArea {
                width: settingsPage.visible_width
                height: content.implicitHeight + 24
                onPressed: mouse => {
                    keyHandler.forceActiveFocus(Qt.MouseFocusReason)
                    mouse.accepted = false
                }
            }

            ColumnLayout {
                id: content
                objectName: "SettingsContent"
                width: settingsPage.column_width
                height: implicitHeight
                spacing: 16

                CaptureSection {
                    page: settingsPage
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredHeight: implicitHeight
                }

                RecordingSection {
                    page: settingsPage
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredHeight: implicitHeight
                }

                TextLabel {
                    objectName: "ReplayBufferNote"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0
                    Layout.preferredHeight: implicitHeight
                    text: "Changes here clear the replay buffer."
                    font_size: 12
                    colour: Theme.text_faint
                    wrapping: true
                }

                DiscordSection {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredHeight: implicitHeight
                }
                MedalSection {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredHeight: implicitHeight
                }

                AppSection {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredHeight: implicitHeight
                }
            }
        }
    }
}
