import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The second factor of a Medal sign-in, inline in the Medal card: the choice between an
// authenticator and a recovery code when both are allowed, the code field with "Verify" when a
// code is allowed, "Use passkey" when a passkey is, and always "Cancel".
ColumnLayout {
    id: dialog
    objectName: "MedalSignInDialog"

    // The Medal section that holds the typed code; null once it is gone.
    property Item section
    readonly property bool has_code_factor: section !== null && section.has_code_factor
    signal cancel()

    function in_section(item) {
        for (let up = item; up; up = up.parent) {
            if (up === section) return true
        }
        return false
    }

    onCancel: {
        if (section) section.code = ""
        MedalState.cancel_sign_in()
    }

    spacing: 10

    Loader {
        objectName: "MfaMethodSelectSlot"
        Layout.fillWidth: true
        Layout.minimumHeight: 36
        Layout.maximumHeight: 36
        active: MedalState.totp_allowed && MedalState.recovery_allowed
        visible: active
        sourceComponent: Select {
            objectName: "MfaMethodSelect"
            options: ["Authenticator", "Recovery code"]
            current: MedalState.mfa_method
            onCurrentChanged: MedalState.mfa_method = current
        }
    }

    Loader {
        objectName: "MfaCodeStepSlot"
        Layout.fillWidth: true
        Layout.minimumHeight: 36
        Layout.maximumHeight: 36
        active: dialog.has_code_factor
        visible: active
        sourceComponent: TextField {
            objectName: "MfaCodeStep"
            placeholder_name: "MfaCodeStepPart"
            placeholder: MedalState.mfa_method === 1 ? "Recovery code" : "Code"
            enabled: !MedalState.busy
            text: dialog.section ? dialog.section.code : ""
            onEdited: if (dialog.section) dialog.section.code = text
            onAccepted: if (dialog.section) dialog.section.submit_code()
            // The Medal card's step before this one had the keys (Enter in Password; while it was
            // busy or as it went they rest at the page's home), or nothing has them: a code typed
            // next belongs here, not to the page behind.
            Component.onCompleted: {
                const had = Window.activeFocusItem
                if (!had || had === Window.contentItem || dialog.in_section(had)) input.forceActiveFocus()
                else take_fallen_keys()
            }
        }
    }

    RowLayout {
        objectName: "MfaButtonRow"
        Layout.fillWidth: true
        Layout.topMargin: 4
        spacing: 10

        Loader {
            objectName: "MfaVerifyButtonSlot"
            active: dialog.has_code_factor
            visible: active
            sourceComponent: PrimaryButton {
                objectName: "MfaVerifyButton"
                enabled: !MedalState.busy && dialog.section !== null && dialog.section.code !== ""
                text: MedalState.busy ? "Verifying\u2026" : "Verify"
                onClicked: if (dialog.section) dialog.section.submit_code()
            }
        }

        Loader {
            objectName: "UsePasskeyButtonSlot"
            active: MedalState.passkey_allowed
            visible: active
            sourceComponent: SecondaryButton {
                objectName: "UsePasskeyButton"
                text: "Use passkey"
                opacity: MedalState.busy ? 0.5 : 1
                accepting: !MedalState.busy
                onClicked: MedalState.sign_in_with_passkey()
            }
        }

        SecondaryButton {
            objectName: "MedalSignInDialogCancel"
            text: "Cancel"
            onClicked: dialog.cancel()
        }

        Item {
            Layout.fillWidth: true
        }
    }
}
