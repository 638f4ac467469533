import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The strip along the window's top: logo, title, recording status with the hotkey, and the
// folder and settings buttons. Its background is the window's colour, opaque, and the window draws it
// above the page, so nothing a page scrolls out of view shows through.
Rectangle {
    id: header
    color: Theme.background

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 22
        spacing: 12

        ImageItem {
            objectName: "HeaderLogo"
            Layout.preferredWidth: 26
            Layout.preferredHeight: 26
            image: MainWindow.app_icon
        }

        TextLabel {
            objectName: "HeaderTitle"
            Layout.fillWidth: true
            Layout.preferredHeight: header.height
            text: "Galvony"
            font_size: 18
            font_weight: Font.Bold
        }

        StatusPill {
            objectName: "StatusPill"
            // It may shrink below its preferred width (the recording label elides), never grow.
            Layout.fillWidth: true
            Layout.minimumWidth: minimum_width
            Layout.preferredWidth: implicitWidth
            Layout.maximumWidth: implicitWidth
            Layout.preferredHeight: 34
        }

        IconButton {
            objectName: "FolderButton"
            commands: "M3.5 7.5 C3.5 6.4 4.4 5.5 5.5 5.5 H9.5 L11.5 7.5 H18.5 C19.6 7.5 20.5 8.4 20.5 9.5 V16.5 C20.5 17.6 19.6 18.5 18.5 18.5 H5.5 C4.4 18.5 3.5 17.6 3.5 16.5 Z"
            onClicked: MainWindow.open_clips_folder()
        }

        IconButton {
            objectName: "SettingsButton"
            commands: "M4 7.5 H12.5 M17.5 7.5 H20 M15 5 A2.5 2.5 0 1 0 15 10 A2.5 2.5 0 1 0 15 5 M4 16.5 H6.5 M11.5 16.5 H20 M9 14 A2.5 2.5 0 1 0 9 19 A2.5 2.5 0 1 0 9 14"
            icon_colour: MainWindow.view_state === 2 ? (hovered ? Theme.accent_hover : Theme.accent)
                                                      : (hovered ? Theme.text : Theme.text_muted)
            // It leaves the settings, else it opens them.
            ClickGuard.shows: MainWindow.view_state === 2 ? "leave" : "open"
            onClicked: {
                // From the editor: close it first; its handler returns to the library.
                if (MainWindow.view_state === 1)
                    MainWindow.editor_close()
                if (MainWindow.view_state !== 1)
                    MainWindow.view_state = MainWindow.view_state === 2 ? 0 : 2
            }
        }
    }
}
