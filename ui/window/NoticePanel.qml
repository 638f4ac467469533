import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The window's one notice: a card near the bottom centre with a badge for its kind. It takes no
// input, so clicks on it reach whatever lies beneath.
Item {
    id: panel
    objectName: "NoticePanel"

    readonly property bool banner_shown: UpdateState.update_available && UpdateState.new_version !== ""
    // 2 error, 1 information, anything else the success look.
    readonly property int kind: MainWindow.notice_kind === 2 ? 2 : MainWindow.notice_kind === 1 ? 1 : 0

    Rectangle {
        id: card
        objectName: "NoticeCard"
        height: 40
        width: Math.min(message.implicitWidth + 62, panel.width - 48)
        x: (panel.width - width) / 2
        y: panel.height - 40 - 24 - (panel.banner_shown ? 52 : 0)
        radius: 20
        color: Theme.surface
        border.width: 1
        border.color: Theme.surface_border

        CardShadow {
            z: -1
            x: -blur
            y: -blur
            width: card.width + 2 * blur
            height: card.height + 2 * blur
            radius: 20
            blur: 18
            colour: Theme.shadow
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 18
            spacing: 10

            Rectangle {
                objectName: "NoticeBadge"
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                radius: 10
                color: panel.kind === 2 ? Theme.danger : panel.kind === 1 ? Theme.badge_info : Theme.accent

                PathIcon {
                    objectName: "NoticeIcon"
                    x: 3.5
                    y: 3.5
                    width: 13
                    height: 13
                    colour: Theme.white
                    stroke_width: 2.6
                    commands: panel.kind === 2 ? "M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5"
                            : panel.kind === 1 ? "M12 10.5 V17.5 M12 6.5 V6.6"
                                               : "M5.5 12.5 L10 17 L18.5 7.5"
                }
            }

            TextLabel {
                id: message
                objectName: "NoticeText"
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                text: MainWindow.notice_text
                overflow: TextLabel.Elide
            }
        }
    }
}
