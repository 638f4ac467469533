import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The Discord card of the settings page: whether saved clips go to Discord too, the state of the
// connection with Connect or Disconnect, and the error of the last attempt. It only reads
// DiscordState and raises its callbacks.
SettingsCard {
    id: section
    objectName: "DiscordSection"

    title: "Discord"

    // The status line's text and colour for DiscordState.state (1 waits for the user in Discord).
    readonly property string status_text: DiscordState.state === 2
                                          ? (DiscordState.status_detail !== "" ? DiscordState.status_detail : "Connected")
                                          : DiscordState.state === 1 ? "Approve Galvony in Discord" : "Call participants"

    SettingsSwitchRow {
        objectName: "DiscordClipsRow"
        Layout.fillWidth: true
        text: "Add clips to Discord"
        toggle.on: DiscordState.add_clips
        toggle.onToggled: {
            DiscordState.add_clips = !DiscordState.add_clips
            DiscordState.save_settings()
        }
    }

    RowLayout {
        objectName: "DiscordStatusRow"
        Layout.fillWidth: true
        spacing: 12

        TextLabel {
            objectName: "DiscordStatus"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: section.status_text
            colour: DiscordState.state === 1 ? Theme.text_muted : Theme.text
            font_size: 14
            font_weight: Font.DemiBold
            overflow: TextLabel.Elide
        }

        Loader {
            objectName: "DiscordConnectButtonSlot"
            Layout.preferredHeight: 36
            active: DiscordState.state === 0
            visible: active
            sourceComponent: SecondaryButton {
                objectName: "DiscordConnectButton"
                text: "Connect"
                onClicked: DiscordState.connect()
            }
        }

        Loader {
            objectName: "DiscordDisconnectButtonSlot"
            Layout.preferredHeight: 36
            active: DiscordState.state === 2
            visible: active
            sourceComponent: SecondaryButton {
                objectName: "DiscordDisconnectButton"
                text: "Disconnect"
                onClicked: DiscordState.disconnect()
            }
        }
    }

    Loader {
        objectName: "DiscordStatusTextSlot"
        // It wraps, so its whole text never sets a width.
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredWidth: 0
        Layout.preferredHeight: item ? item.implicitHeight : 0
        active: DiscordState.message !== ""
        visible: active
        sourceComponent: TextLabel {
            objectName: "DiscordStatusText"
            text: DiscordState.message
            colour: Theme.danger
            wrapping: true
        }
    }
}
