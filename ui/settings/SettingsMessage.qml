import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The Medal card's last line: its sign-in messages and errors, in red, wrapped to the width the
// card gives it. The card creates it while there is a message.
TextLabel {
    objectName: "SettingsMessage"
    text: MedalState.message
    colour: Theme.danger
    wrapping: true
    // It wraps, so its whole text never sets a width.
    Layout.minimumWidth: 0
    Layout.preferredWidth: 0
    Layout.fillWidth: true
    Layout.preferredHeight: implicitHeight
}
