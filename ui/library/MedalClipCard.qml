import QtQuick
import Galvony.Ui

// One clip uploaded to Medal, on the grid below the local clips. A click on the card or on the
// open button opens its link, the link button copies it, the trash button asks the page to confirm
// the deletion; the card deletes nothing itself.
ThumbnailCard {
    id: card
    objectName: "MedalClipCard"

    // The MedalUploadRow shown: duration, content_id, privacy, subtitle, title, thumbnail,
    // has_link, has_thumbnail, is_public.
    property var upload: null

    readonly property string content_id: upload && upload.content_id !== undefined ? upload.content_id : ""
    readonly property bool has_link: upload ? upload.has_link === true : false

    function open_link() { MedalState.open_link(card.content_id) }
    function copy_link() { MedalState.copy_link(card.content_id) }
    function ask_delete_upload() {
        if (page) page.ask_delete_upload(card.upload)
    }

    grid_top: page ? page.medal_grid_top : 0

    title: upload && upload.title !== undefined ? upload.title : ""
    subtitle: upload && upload.subtitle !== undefined ? upload.subtitle : ""
    duration: upload && upload.duration !== undefined ? upload.duration : ""
    thumbnail: upload ? upload.thumbnail : undefined
    has_thumbnail: upload ? upload.has_thumbnail === true : false
    overlay_allowed: card.has_link
    touch_cursor: card.has_link ? Qt.PointingHandCursor : Qt.ArrowCursor
    corner_shown: true
    corner_text: upload && upload.privacy !== undefined ? upload.privacy : ""
    corner_colour: upload && upload.is_public === true ? Theme.accent : Theme.badge_dark
    corner_text_colour: Theme.white
    corner_name: "MedalClipPrivacyBadge"
    film_name: "MedalClipFilmIcon"
    duration_name: "MedalClipCardPart"
    disc_commands: card.open_commands
    buttons_hovered: openButton.hovered || copyButton.hovered || deleteButton.hovered
    // The upload the card and its buttons act on: a reload puts another into this card in place.
    ClickGuard.shows: card.content_id

    readonly property string open_commands: "M14 4.5 H19.5 V10 M19.5 4.5 L11.5 12.5 M17.5 13.5 V18 C17.5 18.8 16.8 19.5 16 19.5 H6 C5.2 19.5 4.5 18.8 4.5 18 V8 C4.5 7.2 5.2 6.5 6 6.5 H10.5"

    onClicked: card.open_link()

    // The open and copy buttons keep their cells while hidden, so the title never changes width.
    Item {
        width: 32
        height: 32
        IconButton {
            id: openButton
            objectName: "MedalClipOpenButton"
            width: 32
            height: 32
            visible: card.has_link
            commands: card.open_commands
            onClicked: card.open_link()
        }
    }

    Item {
        width: 32
        height: 32
        IconButton {
            id: copyButton
            objectName: "MedalClipCopyButton"
            width: 32
            height: 32
            visible: card.has_link
            commands: "M10 14 C11.2 15.3 13.2 15.3 14.4 14 L17.6 10.8 C18.9 9.5 18.9 7.5 17.6 6.2 C16.3 4.9 14.3 4.9 13 6.2 L12 7.2 M14 10 C12.8 8.7 10.8 8.7 9.6 10 L6.4 13.2 C5.1 14.5 5.1 16.5 6.4 17.8 C7.7 19.1 9.7 19.1 11 17.8 L12 16.8"
            onClicked: card.copy_link()
        }
    }

    IconButton {
        id: deleteButton
        objectName: "MedalClipDeleteButton"
        width: 32
        height: 32
        icon_colour: hovered ? Theme.danger : Theme.text_muted
        commands: "M4.5 7 H19.5 M9.5 7 V5 C9.5 4.4 9.9 4 10.5 4 H13.5 C14.1 4 14.5 4.4 14.5 5 V7 M6.5 7 L7.4 18.6 C7.5 19.4 8.1 20 8.9 20 H15.1 C15.9 20 16.5 19.4 16.6 18.6 L17.5 7 M10.2 10.5 V16.5 M13.8 10.5 V16.5"
        onClicked: card.ask_delete_upload()
    }
}
