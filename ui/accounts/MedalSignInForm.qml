import QtQuick
import QtQml.Models
import QtQuick.Layouts
import Galvony.Ui

// The Medal card while signed out: the linked-account buttons, the two fields and "Sign in". The
// typed texts belong to the section; submitting goes through its submit_sign_in.
ColumnLayout {
    id: form
    objectName: "MedalSignInForm"

    // The Medal section that holds the texts; null once it is gone.
    property Item section

    spacing: 10

    // Counts the provider rows as they come and go.
    DelegateModel {
        id: providerRows
        model: MedalState.providers
        delegate: Item {}
    }

    Loader {
        objectName: "SignInProviderListSlot"
        Layout.fillWidth: true
        Layout.minimumHeight: item ? item.implicitHeight : 0
        Layout.maximumHeight: item ? item.implicitHeight : 0
        active: providerRows.count > 0
        visible: active
        sourceComponent: SignInProviderList {}
    }

    TextField {
        objectName: "EmailField"
        Layout.fillWidth: true
        Layout.minimumHeight: 36
        Layout.maximumHeight: 36
        placeholder: "Email or username"
        enabled: !MedalState.busy
        text: form.section ? form.section.login : ""
        onEdited: if (form.section) form.section.login = text
        onAccepted: if (form.section) form.section.submit_sign_in()
    }

    TextField {
        objectName: "PasswordField"
        Layout.fillWidth: true
        Layout.minimumHeight: 36
        Layout.maximumHeight: 36
        placeholder: "Password"
        input_type: TextField.Password
        enabled: !MedalState.busy
        text: form.section ? form.section.password : ""
        onEdited: if (form.section) form.section.password = text
        onAccepted: if (form.section) form.section.submit_sign_in()
    }

    Item {
        id: buttonRow
        objectName: "SignInButtonRow"
        Layout.fillWidth: true
        Layout.minimumWidth: signInButton.Layout.minimumWidth
        Layout.minimumHeight: 40
        Layout.maximumHeight: 40
        implicitHeight: 40

        PrimaryButton {
            id: signInButton
            objectName: "SignInButton"
            y: 4
            // Its natural width within the row, but never narrower than its label allows.
            width: Math.max(Math.min(implicitWidth, buttonRow.width), Layout.minimumWidth)
            enabled: !MedalState.busy && form.section !== null && form.section.login !== ""
                     && form.section.password !== ""
            text: MedalState.busy ? "Signing in\u2026" : "Sign in"
            onClicked: if (form.section) form.section.submit_sign_in()
        }
    }
}
