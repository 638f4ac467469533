import QtQuick
import Galvony.Ui

// The look both clip cards share: a framed card with a 16:9 thumbnail over a 61 px info row of
// title, subtitle and the icon buttons its user puts in. It lights up while hovered and fades in a
// dark overlay with an accent disc; a click anywhere but on a button raises `clicked`.
Item {
    id: card

    // The library page whose grid this card sits on; the card reads it and never keeps it alive. The
    // card places itself from its row number and the page's grid lengths, below `grid_top`.
    property Item page: null
    property int index: 0
    property real grid_top: 0
    readonly property int columns: page ? page.columns : 1

    x: page ? 28 + (index % columns) * (page.card_width + 18) : 0
    y: page ? grid_top + Math.floor(index / columns) * page.pitch : 0
    width: page ? page.card_width : 0
    height: page ? page.card_height : 0

    property string title: ""
    property string subtitle: ""
    property string duration: ""
    property var thumbnail
    property bool has_thumbnail: false
    // Whether hovering shows the overlay with the disc.
    property bool overlay_allowed: true
    property string disc_commands: ""
    property int touch_cursor: Qt.PointingHandCursor
    // The top-left badge.
    property bool corner_shown: false
    property string corner_text: ""
    property color corner_colour: Theme.badge_dark
    property color corner_text_colour: Theme.white
    property string corner_name: ""
    // Names of the conditional parts, which differ between the two cards.
    property string film_name: ""
    property string duration_name: ""
    // The user's buttons report their hover here so the card stays lit while on them.
    property bool buttons_hovered: false
    // The icon buttons, laid out right to left from the info row's right padding, 2 px apart.
    default property alias buttons: buttonRow.data

    readonly property bool hovered: touch.containsMouse || buttons_hovered
    readonly property real thumbnail_height: width * 9 / 16
    readonly property real info_height: height - thumbnail_height - 1
    signal clicked()

    readonly property string film_commands: "M4 6 C4 5.4 4.4 5 5 5 H19 C19.6 5 20 5.4 20 6 V18 C20 18.6 19.6 19 19 19 H5 C4.4 19 4 18.6 4 18 Z M8 5 V19 M16 5 V19 M4 9.7 H8 M4 14.3 H8 M16 9.7 H20 M16 14.3 H20"

    Rectangle {
        objectName: "CardFrame"
        anchors.fill: parent
        radius: 12
        color: card.hovered ? Theme.card_hover : Theme.card
        Behavior on color {
            ColorAnimation { duration: Theme.card_ms; easing.type: Easing.Linear }
        }
    }

    Item {
        objectName: "CardContent"
        anchors.fill: parent
        clip: true

        MouseArea {
            id: touch
            objectName: "CardTouch"
            width: card.width
            height: card.height
            hoverEnabled: true
            cursorShape: card.touch_cursor
            onClicked: card.clicked()
        }

        Item {
            id: thumbnailArea
            objectName: "CardThumbnail"
            x: 1
            y: 1
            width: card.width - 2
            height: card.thumbnail_height
            clip: true

            ThumbnailGradient {
                objectName: "CardGradient"
                width: thumbnailArea.width
                height: thumbnailArea.height
                // A thumbnail covers it.
                visible: !card.has_thumbnail
                from_colour: Theme.thumbnail_top
                to_colour: Theme.card
            }

            Loader {
                x: (thumbnailArea.width - 28) / 2
                y: (thumbnailArea.height - 28) / 2
                active: !card.has_thumbnail
                sourceComponent: PathIcon {
                    objectName: card.film_name
                    width: 28
                    height: 28
                    colour: Theme.text_faint
                    commands: card.film_commands
                }
            }

            ImageItem {
                objectName: "CardImage"
                width: thumbnailArea.width
                height: thumbnailArea.height
                cover: true
                visible: card.has_thumbnail
                Accessible.role: Accessible.Graphic
                Accessible.name: card.title
                image: card.thumbnail
            }

            Item {
                id: overlay
                objectName: "CardOverlay"
                width: thumbnailArea.width
                height: thumbnailArea.height
                opacity: card.hovered && card.overlay_allowed ? 1 : 0
                visible: opacity > 0
                Behavior on opacity {
                    NumberAnimation { duration: Theme.card_ms; easing.type: Easing.Linear }
                }

                Rectangle {
                    objectName: "CardScrim"
                    anchors.fill: parent
                    color: Theme.thumbnail_scrim

                    CardShadow {
                        x: disc.x - blur
                        y: disc.y - blur
                        width: disc.width + 2 * blur
                        height: disc.height + 2 * blur
                        radius: 22
                        blur: 12
                        colour: Theme.shadow
                    }

                    Rectangle {
                        id: disc
                        objectName: "CardDisc"
                        x: (thumbnailArea.width - 44) / 2
                        y: (thumbnailArea.height - 44) / 2
                        width: 44
                        height: 44
                        radius: 22
                        color: Theme.accent

                        PathIcon {
                            objectName: "CardDiscIcon"
                            x: 13
                            y: 13
                            width: 18
                            height: 18
                            stroke_width: 2
                            colour: Theme.white
                            commands: card.disc_commands
                        }
                    }
                }
            }

            Loader {
                active: card.duration !== ""
                x: item ? thumbnailArea.width - item.width - 8 : 0
                y: thumbnailArea.height - 20 - 8
                sourceComponent: CardBadge {
                    objectName: card.duration_name
                    color: Theme.badge_dark
                    text: card.duration
                    font_size: 11
                    font_weight: Font.DemiBold
                }
            }

            Loader {
                active: card.corner_shown
                x: 8
                y: 8
                sourceComponent: CardBadge {
                    objectName: card.corner_name
                    color: card.corner_colour
                    text: card.corner_text
                    text_colour: card.corner_text_colour
                    font_size: 10
                    font_weight: Font.Bold
                }
            }
        }

        Item {
            objectName: "CardInfo"
            y: card.thumbnail_height + 1
            width: card.width
            height: card.info_height

            Item {
                objectName: "CardText"
                x: 14
                width: Math.max(0, buttonRow.x - 2 - 14)
                height: parent.height

                Column {
                    width: parent.width
                    y: (parent.height - height) / 2
                    spacing: 3

                    TextLabel {
                        objectName: "CardTitle"
                        width: parent.width
                        text: card.title
                        font_size: 14
                        font_weight: Font.DemiBold
                        overflow: TextLabel.Elide
                    }
                    TextLabel {
                        objectName: "CardSubtitle"
                        width: parent.width
                        text: card.subtitle
                        font_size: 12
                        colour: Theme.text_faint
                        overflow: TextLabel.Elide
                    }
                }
            }

            Row {
                id: buttonRow
                x: card.width - 8 - width
                y: (parent.height - 32) / 2
                height: 32
                spacing: 2
            }
        }
    }

    // The scene graph clips to rectangles only: round the content off in the colour behind the card.
    CornerMask {
        x: 1
        y: 1
        width: card.width - 2
        height: card.height - 2
        radius: 11
        colour: Theme.background
    }

    Rectangle {
        objectName: "CardBorder"
        anchors.fill: parent
        radius: 12
        color: Theme.transparent
        border.width: 1
        border.color: card.hovered ? Theme.card_border_hover : Theme.card_border
        Behavior on border.color {
            ColorAnimation { duration: Theme.card_ms; easing.type: Easing.Linear }
        }
    }
}
