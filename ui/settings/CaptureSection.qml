import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The Capture card: the whole primary monitor or only the game's window. Exactly one of the two
// mode cards is selected; a click on the other one switches the page's setting.
SettingsCard {
    id: section
    objectName: "CaptureSection"

    required property SettingsPageBase page

    title: "Capture"

    // Two cells of one width, 12 px apart, as high as the taller card wants.
    Item {
        id: modes
        objectName: "CaptureModes"
        Layout.fillWidth: true
        Layout.minimumWidth: desktop.Layout.minimumWidth + 12 + game.Layout.minimumWidth
        implicitHeight: Math.max(desktop.implicitHeight, game.implicitHeight)
        implicitWidth: Math.max(desktop.implicitWidth, game.implicitWidth) * 2 + 12
        readonly property real cell_width: (width - 12) / 2

        CaptureModeCard {
            id: desktop
            objectName: "DesktopCard"
            width: modes.cell_width
            height: modes.height
            title: "Desktop"
            subtitle: "Primary monitor"
            icon_commands: "M3.5 6 C3.5 5.2 4.2 4.5 5 4.5 H19 C19.8 4.5 20.5 5.2 20.5 6 V14.5 C20.5 15.3 19.8 16 19 16 H5 C4.2 16 3.5 15.3 3.5 14.5 Z M8.5 19.5 H15.5 M12 16 V19.5"
            selected: !section.page.capture_game
            check_name: "SettingsStatusIconA"
            onClicked: section.page.capture_desktop_click()
        }

        CaptureModeCard {
            id: game
            objectName: "GameCard"
            x: modes.cell_width + 12
            width: modes.cell_width
            height: modes.height
            title: "Game"
            subtitle: "Game window only"
            icon_commands: "M7.5 7.5 H16.5 C19.3 7.5 21.2 10 20.8 12.8 L20.3 16.2 C20 18 17.9 18.7 16.6 17.4 L14.9 15.7 H9.1 L7.4 17.4 C6.1 18.7 4 18 3.7 16.2 L3.2 12.8 C2.8 10 4.7 7.5 7.5 7.5 Z M8 10.3 V13.3 M6.5 11.8 H9.5 M15.2 11 H15.3 M17.2 12.8 H17.3"
            selected: section.page.capture_game
            check_name: "SettingsStatusIconB"
            onClicked: section.page.capture_game_click()
        }
    }
}
