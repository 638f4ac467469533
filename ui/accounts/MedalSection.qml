import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The Medal card of the settings page. Below its header it shows the one sign-in step that
// MedalState.state names, and the message line while there is a message. The texts typed into the
// rows live here, so a row that is made again (a cancelled second factor) shows them again.
Rectangle {
    id: medal
    objectName: "MedalSection"

    // The "Email or username" and "Password" fields of the sign-in form, and the second-factor code.
    property string login: ""
    property string password: ""
    property string code: ""
    // The pending second factor accepts a typed code.
    property bool has_code_factor: MedalState.totp_allowed || MedalState.recovery_allowed

    function submit_sign_in() {
        if (MedalState.busy || login === "" || password === "") return
        MedalState.sign_in(login, password)
        password = ""
    }

    function submit_code() {
        if (MedalState.busy || code === "") return
        MedalState.verify_code(code, MedalState.mfa_method)
        code = ""
    }

    implicitWidth: column.implicitWidth + 40
    implicitHeight: column.implicitHeight + 40
    color: Theme.card
    border.width: 1
    border.color: Theme.card_border
    radius: 14

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: medal.width - 40
        height: medal.height - 40
        spacing: 14

        RowLayout {
            objectName: "MedalSectionHeader"
            Layout.fillWidth: true
            spacing: 8

            TextLabel {
                objectName: "MedalSectionTitle"
                Layout.fillHeight: true
                text: "Medal"
                font_size: 15
                font_weight: Font.Bold
            }
            TextLabel {
                objectName: "MedalSectionBadge"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: "Unofficial"
                font_size: 11
                colour: Theme.text_faint
            }
        }

        Loader {
            objectName: "MedalSignInFormSlot"
            Layout.fillWidth: true
            Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
            active: MedalState.state === 0
            visible: active
            sourceComponent: MedalSignInForm { section: medal }
        }
        Loader {
            objectName: "MedalSignInDialogSlot"
            Layout.fillWidth: true
            Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
            active: MedalState.state === 1
            visible: active
            sourceComponent: MedalSignInDialog { section: medal }
        }
        Loader {
            objectName: "BrowserSignInPanelSlot"
            Layout.fillWidth: true
            Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
            active: MedalState.state === 2
            visible: active
            sourceComponent: BrowserSignInPanel {}
        }
        Loader {
            objectName: "MedalSignedInCardSlot"
            Layout.fillWidth: true
            Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
            active: MedalState.state === 3
            visible: active
            sourceComponent: MedalSignedInCard {}
        }
        Loader {
            objectName: "AutoUploadToggleSlot"
            Layout.fillWidth: true
            Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
            active: MedalState.state === 3
            visible: active
            sourceComponent: SettingsSwitchRow {
                objectName: "AutoUploadToggle"
                text: "Upload new clips"
                toggle.on: MedalState.auto_upload
                toggle.onToggled: {
                    MedalState.auto_upload = !MedalState.auto_upload
                    MedalState.save_settings()
                }
            }
        }
        Loader {
            objectName: "SettingsMessageSlot"
            // It wraps, so its whole text never sets a width.
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
            Layout.preferredHeight: item ? item.implicitHeight : 0
            active: MedalState.message !== ""
            visible: active
            // The answer to what the user typed (a refused password or code) lies under the form,
            // below the field the page scrolled to: it comes into sight with that field.
            sourceComponent: SettingsMessage {
                Component.onCompleted: Sight.show_answer(this)
                onTextChanged: Sight.show_answer(this)
            }
        }
    }
}
