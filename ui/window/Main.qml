import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Galvony.Ui

// The main window: the header, the page area with the one page MainWindow.view_state names, and
// above them, in this order, the hotkey capture scope, the update banner, the notice and the dialogs.
Window {
    id: window
    objectName: "MainWindow"
    title: "Galvony"
    color: Theme.background
    visible: false
    width: 1180
    height: 760
    minimumWidth: Math.max(820, pageArea.minimum_width)
    minimumHeight: 560
    maximumWidth: Math.min(window.size_limit, pageArea.maximum_width)
    maximumHeight: Math.min(window.size_limit, window.header_height + pageArea.maximum_height)

    readonly property int header_height: 68
    // The largest size a window may have.
    readonly property real size_limit: 16777215

    Component.onCompleted: width = Math.max(1180, pageArea.preferred_width)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        MainHeader {
            objectName: "Header"
            z: 1
            Layout.fillWidth: true
            Layout.preferredHeight: window.header_height
        }

        Item {
            id: pageArea
            objectName: "PageArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The page that exists reports its size limits through its Layout attached properties.
            readonly property Item page: libraryPage.item ? libraryPage.item
                                       : settingsPage.item ? settingsPage.item : editorPage.item
            readonly property real minimum_width: page ? page.Layout.minimumWidth : 0
            readonly property real preferred_width: page ? page.Layout.preferredWidth : 0
            readonly property real maximum_width: page ? page.Layout.maximumWidth : Infinity
            readonly property real maximum_height: page ? page.Layout.maximumHeight : Infinity

            Loader {
                id: libraryPage
                objectName: "LibraryPageSlot"
                anchors.fill: parent
                active: MainWindow.view_state === 0
                sourceComponent: LibraryPage {}
            }
            Loader {
                id: settingsPage
                objectName: "SettingsPageSlot"
                anchors.fill: parent
                active: MainWindow.view_state === 2
                sourceComponent: SettingsPage {}
            }
            Loader {
                id: editorPage
                objectName: "EditorPageSlot"
                anchors.fill: parent
                active: MainWindow.view_state === 1
                sourceComponent: EditorPage {}
            }
        }
    }

    Loader {
        objectName: "HotkeyCaptureScopeSlot"
        anchors.fill: parent
        active: MainWindow.hotkey_picking
        sourceComponent: MouseArea {
            // Catches every click while a hotkey is picked, so the click only ends the pick.
            objectName: "HotkeyCaptureScope"
            onClicked: {
                MainWindow.hotkey_picking = false
                MainWindow.apply_hotkey()
            }
        }
    }
    Loader {
        objectName: "UpdateNoticeSlot"
        anchors.fill: parent
        active: UpdateState.update_available && UpdateState.new_version !== ""
        sourceComponent: UpdateNotice {}
    }
    Loader {
        objectName: "NoticePanelSlot"
        anchors.fill: parent
        active: MainWindow.notice_visible
        sourceComponent: NoticePanel {}
    }
    Loader {
        objectName: "DeleteClipDialogSlot"
        anchors.fill: parent
        active: MainWindow.delete_index >= 0
        sourceComponent: DeleteClipDialog {}
    }
    Loader {
        objectName: "DeleteFromMedalDialogSlot"
        anchors.fill: parent
        // Only over the library, where the upload is listed; the pending id waits on other pages.
        active: MainWindow.delete_upload_id !== "" && MainWindow.view_state === 0
        sourceComponent: DeleteFromMedalDialog {}
    }
    Loader {
        objectName: "UploadDialogSlot"
        anchors.fill: parent
        active: MedalState.upload_state !== 0
        sourceComponent: UploadDialog {}
    }
    Loader {
        objectName: "ExportDialogSlot"
        anchors.fill: parent
        active: MainWindow.export_dialog_open
        sourceComponent: ExportDialog {}
    }
}
