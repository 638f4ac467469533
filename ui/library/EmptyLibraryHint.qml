import QtQuick
import Galvony.Ui

// Stands in for the grid while there are no clips: a film tile and, under it, which hotkey saves a
// clip, or that none could be registered. Display only: no pointer or key handling.
Item {
    id: hint
    objectName: "EmptyLibraryHint"

    property string hotkey_text: ""
    property bool hotkey_available: true

    // Tile row, 14 px, one 22 px line: 100 px, centred in the height.
    readonly property real block_top: (height - 100) / 2

    Item {
        objectName: "EmptyLibraryIconRow"
        y: hint.block_top
        width: hint.width
        height: 64

        Rectangle {
            objectName: "EmptyLibraryTile"
            x: (hint.width - 64) / 2
            width: 64
            height: 64
            radius: 18
            color: Theme.accent_tint

            PathIcon {
                objectName: "EmptyLibraryIcon"
                x: 17
                y: 17
                width: 30
                height: 30
                colour: Theme.accent
                commands: "M4 6 C4 5.4 4.4 5 5 5 H19 C19.6 5 20 5.4 20 6 V18 C20 18.6 19.6 19 19 19 H5 C4.4 19 4 18.6 4 18 Z M8 5 V19 M16 5 V19 M4 9.7 H8 M4 14.3 H8 M16 9.7 H20 M16 14.3 H20"
            }
        }
    }

    Loader {
        y: hint.block_top + 64 + 14
        width: hint.width
        height: 22
        active: hint.hotkey_available
        sourceComponent: Item {
            id: saveHint
            objectName: "SaveClipHint"

            readonly property real row_width: press.width + 6 + keyCap.width + 6 + save.width
            readonly property real row_x: (width - row_width) / 2

            TextLabel {
                id: press
                objectName: "SaveClipPress"
                x: saveHint.row_x
                height: 22
                text: "Press"
                colour: Theme.text_muted
            }

            Rectangle {
                id: keyCap
                objectName: "HotkeyKeyCap"
                property alias text: keyText.text
                x: press.x + press.width + 6
                width: keyText.width + 14
                height: 22
                radius: 5
                color: Theme.surface
                border.width: 1
                border.color: Theme.surface_border
                text: hint.hotkey_text

                TextLabel {
                    id: keyText
                    objectName: "HotkeyKeyCapText"
                    x: (keyCap.width - width) / 2
                    y: (22 - height) / 2
                    font_size: 11
                    font_weight: Font.Bold
                    horizontal_alignment: Text.AlignHCenter
                }
            }

            TextLabel {
                id: save
                objectName: "SaveClipRest"
                x: keyCap.x + keyCap.width + 6
                height: 22
                text: "to save a clip"
                colour: Theme.text_muted
            }
        }
    }

    Loader {
        y: hint.block_top + 64 + 14
        width: hint.width
        height: 22
        active: !hint.hotkey_available
        sourceComponent: TextLabel {
            objectName: "HotkeyUnavailableHint"
            text: "Hotkey unavailable"
            colour: Theme.text_muted
            horizontal_alignment: Text.AlignHCenter
        }
    }
}
