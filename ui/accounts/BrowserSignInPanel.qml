import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The Medal card while a linked-account or passkey sign-in goes on in the browser.
RowLayout {
    objectName: "BrowserSignInPanel"
    spacing: 12

    TextLabel {
        objectName: "BrowserSignInText"
        Layout.fillWidth: true
        Layout.fillHeight: true
        text: "Continue in browser"
        colour: Theme.text_muted
    }

    SecondaryButton {
        objectName: "BrowserSignInCancel"
        Layout.alignment: Qt.AlignTop
        text: "Cancel"
        onClicked: MedalState.cancel_sign_in()
    }
}
