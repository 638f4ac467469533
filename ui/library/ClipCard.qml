import QtQuick
import Galvony.Ui

// One saved clip on the library grid. It raises its three actions; the page turns them into
// MainWindow callbacks.
ThumbnailCard {
    id: card
    objectName: "ClipCard"

    // The ClipRow shown: title, subtitle, badge, duration, thumbnail, has_thumbnail, key.
    property var clip: null

    signal open_in_editor()
    signal show_in_folder()
    signal ask_delete()

    title: clip && clip.title !== undefined ? clip.title : ""
    subtitle: clip && clip.subtitle !== undefined ? clip.subtitle : ""
    duration: clip && clip.duration !== undefined ? clip.duration : ""
    thumbnail: clip ? clip.thumbnail : undefined
    has_thumbnail: clip ? clip.has_thumbnail === true : false
    corner_shown: clip ? clip.badge !== undefined && clip.badge !== "" : false
    corner_text: clip && clip.badge !== undefined ? clip.badge : ""
    corner_colour: Theme.badge_edit
    corner_text_colour: Theme.badge_edit_text
    corner_name: "ClipCardPartB"
    film_name: "ClipCardFilmIcon"
    duration_name: "ClipCardPartA"
    disc_commands: "M5 19 L5.6 15.4 L15.6 5.4 C16.4 4.6 17.6 4.6 18.4 5.4 L18.6 5.6 C19.4 6.4 19.4 7.6 18.6 8.4 L8.6 18.4 Z M13.8 7.2 L16.8 10.2"
    buttons_hovered: folderButton.hovered || deleteButton.hovered
    // The clip the card and its buttons act on: a rescan puts another into this card in place, and
    // two clips may read the same.
    ClickGuard.shows: clip && clip.key !== undefined ? clip.key : ""

    onClicked: card.open_in_editor()

    IconButton {
        id: folderButton
        objectName: "ClipCardFolderButton"
        width: 32
        height: 32
        commands: "M3.5 7.5 C3.5 6.4 4.4 5.5 5.5 5.5 H9.5 L11.5 7.5 H18.5 C19.6 7.5 20.5 8.4 20.5 9.5 V16.5 C20.5 17.6 19.6 18.5 18.5 18.5 H5.5 C4.4 18.5 3.5 17.6 3.5 16.5 Z"
        onClicked: card.show_in_folder()
    }

    IconButton {
        id: deleteButton
        objectName: "ClipCardDeleteButton"
        width: 32
        height: 32
        icon_colour: hovered ? Theme.danger : Theme.text_muted
        commands: "M4.5 7 H19.5 M9.5 7 V5 C9.5 4.4 9.9 4 10.5 4 H13.5 C14.1 4 14.5 4.4 14.5 5 V7 M6.5 7 L7.4 18.6 C7.5 19.4 8.1 20 8.9 20 H15.1 C15.9 20 16.5 19.4 16.6 18.6 L17.5 7 M10.2 10.5 V16.5 M13.8 10.5 V16.5"
        onClicked: card.ask_delete()
    }
}
