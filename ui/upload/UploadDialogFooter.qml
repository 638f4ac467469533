import QtQuick
import Galvony.Ui

// The upload dialog's buttons, packed against the right edge: "Cancel" always, "Open" while the
// account must verify its phone, "Upload" while the form is ready. "Cancel" stops a running upload
// and closes the dialog in every other state.
Item {
    id: footer
    objectName: "UploadDialogFooter"

    readonly property int upload_state: MedalState.upload_state
    // A running upload stops only once its worker has: until the state moves on, "Cancel" shows
    // that it took the click.
    property bool cancelling: false
    onUpload_stateChanged: cancelling = false
    readonly property string cloud_icon: "M7.5 18.5 H6.8 C4.4 18.5 2.5 16.6 2.5 14.2 C2.5 12 4.1 10.2 6.2 9.9 C6.9 7.1 9.2 5 12 5 C15.3 5 18 7.6 18.2 10.9 C20.1 11.2 21.5 12.8 21.5 14.8 C21.5 16.9 19.8 18.5 17.7 18.5 H16.5 M12 19.5 V11.5 M9 14.5 L12 11.5 L15 14.5"

    width: 412
    height: 44
    implicitWidth: 412
    implicitHeight: 44

    Row {
        anchors.right: parent.right
        y: 8
        spacing: 10

        SecondaryButton {
            objectName: "UploadCancelButton"
            text: "Cancel"
            opacity: footer.cancelling ? 0.5 : 1
            // It stops a running upload, else it closes the dialog.
            ClickGuard.shows: footer.upload_state === 4 ? "stop" : "close"
            onClicked: {
                if (MedalState.upload_state === 4) {
                    footer.cancelling = true
                    MedalState.cancel_upload()
                } else {
                    MedalState.upload_state = 0
                }
            }
        }

        Loader {
            active: footer.upload_state === 3
            visible: active
            sourceComponent: PrimaryButton {
                objectName: "OpenMedalSiteButton"
                text: "Open"
                onClicked: MedalState.open_medal_site()
            }
        }

        Loader {
            active: footer.upload_state === 2
            visible: active
            sourceComponent: PrimaryButton {
                objectName: "UploadStartButton"
                text: "Upload"
                icon_commands: footer.cloud_icon
                onClicked: MedalState.start_upload()
            }
        }
    }
}
