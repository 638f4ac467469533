import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The signed-in account's name and "Sign out". The name is the service's text, shown as it is.
RowLayout {
    objectName: "MedalSignedInCard"
    spacing: 12

    TextLabel {
        objectName: "MedalAccountName"
        Layout.fillWidth: true
        Layout.fillHeight: true
        text: MedalState.account_name !== "" ? MedalState.account_name : "Signed in"
        font_size: 14
        font_weight: Font.DemiBold
        overflow: TextLabel.Elide
    }

    SecondaryButton {
        objectName: "MedalSignOutButton"
        Layout.alignment: Qt.AlignTop
        text: "Sign out"
        opacity: MedalState.busy ? 0.5 : 1
        accepting: !MedalState.busy
        onClicked: MedalState.sign_out()
    }
}
