import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Galvony.Ui

// The clip library: the "Clips" heading with the summary, and under it one scrolling area with the
// grid of local clips (or the empty-library hint) and, while signed in to Medal, the uploaded clips.
// The page owns no data: it shows MainWindow and MedalState and forwards what the user does.
Item {
    id: libraryPage
    objectName: "LibraryPage"

    property var clips: MainWindow.clips
    property string summary_text: MainWindow.clips_summary
    property string hotkey_text: MainWindow.hotkey_text
    property bool hotkey_available: MainWindow.hotkey_available
    property bool medal_signed_in: MedalState.state === 3

    // The grid's arithmetic: every child places itself from these.
    readonly property real header_height: Math.max(title.implicitHeight, summary.implicitHeight) + 22
    readonly property real view_height: Math.max(height - header_height, 50)
    readonly property real content_width: Math.fround(Math.max(width, 50))
    readonly property int columns: column_count(content_width)
    readonly property real card_width: Math.fround((content_width - 56 - (columns - 1) * 18) / columns)
    readonly property real card_height: Math.fround(card_width * 9 / 16 + 62)
    readonly property real pitch: card_height + 18
    readonly property int clip_count: clipRows.source_count
    readonly property int upload_count: uploadRows.source_count
    readonly property real grid_height: Math.fround(clip_count >= 1 ? pitch * Math.ceil(clip_count / columns)
                                                  : medal_signed_in ? 200 : Math.max(view_height - 28, 200))
    readonly property real medal_list_height: Math.fround(upload_count >= 1 ? pitch * Math.ceil(upload_count / columns) : 48)
    readonly property real medal_height: medal_list_height + 48 + (MedalState.uploads_has_more ? 56 : 0)
    readonly property real content_height: medal_signed_in ? grid_height + 8 + medal_height + 28 : grid_height + 28
    readonly property real scroll_offset: flick.contentY
    readonly property int first_visible_row: row_index(Math.floor(scroll_offset / pitch), columns)
    readonly property int end_visible_row: row_index(Math.ceil((view_height + scroll_offset) / pitch), columns)
    // Cards exist for the grid lines in view and one more on each side, whatever the library's size.
    readonly property int card_capacity: columns * (Math.ceil(view_height / pitch) + 3)
    // Where the Medal uploads' grid starts: below the clips and the Medal header.
    readonly property real medal_grid_top: grid_height + 56

    // The most columns for which every card keeps 250 px with 18 px gaps inside 28 px margins.
    function column_count(width) {
        let n = Math.fround(Math.floor((width - 56 + 18) / 268))
        if (!(n >= 1)) n = 1
        return n > 2147483647 ? 2147483647 : Math.trunc(n)
    }
    // A whole number of grid rows as the index of the first clip on that row.
    function row_index(rows, n) {
        let r = Math.fround(rows)
        if (r < 0) r = 0
        const index = n * r
        if (isNaN(index)) return 0
        return Math.trunc(Math.max(-2147483648, Math.min(2147483647, index)))
    }

    function open_in_editor(row) { MainWindow.open_in_editor(row) }
    function show_in_folder(row) { MainWindow.show_in_folder(row) }
    function ask_delete(row) { MainWindow.delete_index = row }
    function ask_delete_upload(upload) {
        if (upload) MainWindow.delete_upload_id = upload.content_id
    }
    function visible_rows_changed(first, end) {
        MainWindow.visible_first = first
        MainWindow.visible_end = end
        MainWindow.load_thumbnails()
    }
    // Loads the next page of uploads once the view's bottom comes within 200 px of the end.
    function check_more_uploads() {
        if (!medal_signed_in || !MedalState.uploads_has_more || MedalState.uploads_loading_more) return
        if (view_height + scroll_offset >= content_height - 200) MedalState.load_more_uploads()
    }

    property bool watching: false
    Component.onCompleted: {
        visible_rows_changed(first_visible_row, end_visible_row)
        watching = true
    }
    onFirst_visible_rowChanged: if (watching) visible_rows_changed(first_visible_row, end_visible_row)
    onEnd_visible_rowChanged: if (watching) visible_rows_changed(first_visible_row, end_visible_row)
    onScroll_offsetChanged: if (watching) check_more_uploads()

    // What the window may shrink the page to: the header's labels, and 50 px of scroll view.
    readonly property real minimum_width: Math.max(title.Layout.minimumWidth + summary.Layout.minimumWidth + 68, 50)
    readonly property real minimum_height: header_height + 50
    Layout.minimumWidth: minimum_width
    Layout.minimumHeight: minimum_height

    // The header is opaque and drawn above the scroll view: the software renderer does not always
    // clip a card's badges once they lie wholly above the view, and they must not show here.
    Rectangle {
        objectName: "LibraryHeaderBackground"
        z: 1
        width: libraryPage.width
        height: libraryPage.header_height
        color: Theme.background
    }

    RowLayout {
        objectName: "LibraryHeader"
        z: 1
        width: libraryPage.width
        height: libraryPage.header_height
        spacing: 12

        TextLabel {
            id: title
            objectName: "LibraryTitle"
            Layout.leftMargin: 28
            Layout.topMargin: 6
            Layout.bottomMargin: 16
            Layout.fillHeight: true
            text: "Clips"
            font_size: 22
            font_weight: Font.Bold
        }
        TextLabel {
            id: summary
            objectName: "LibrarySummary"
            Layout.rightMargin: 28
            Layout.topMargin: 6
            Layout.bottomMargin: 16
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: libraryPage.summary_text
            colour: Theme.text_faint
        }
    }

    PageScrollView {
        id: view
        objectName: "ClipArea"
        y: libraryPage.header_height
        width: libraryPage.content_width
        height: libraryPage.view_height
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: libraryPage.content_height > libraryPage.view_height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff

        Flickable {
            id: flick
            objectName: "ClipAreaFlickable"
            contentWidth: libraryPage.content_width
            contentHeight: libraryPage.content_height
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            RowWindow {
                id: clipRows
                source: libraryPage.clips
                first: libraryPage.row_index(Math.floor(libraryPage.scroll_offset / libraryPage.pitch) - 1,
                                             libraryPage.columns)
                capacity: libraryPage.card_capacity
            }

            Repeater {
                model: clipRows
                ClipCard {
                    page: libraryPage
                    index: model.row
                    clip: model
                    onOpen_in_editor: libraryPage.open_in_editor(index)
                    onShow_in_folder: libraryPage.show_in_folder(index)
                    onAsk_delete: libraryPage.ask_delete(index)
                }
            }

            Loader {
                width: libraryPage.content_width
                height: libraryPage.grid_height
                active: libraryPage.clip_count === 0
                sourceComponent: EmptyLibraryHint {
                    hotkey_text: libraryPage.hotkey_text
                    hotkey_available: libraryPage.hotkey_available
                }
            }

            Loader {
                x: 28
                y: libraryPage.grid_height + 8
                width: libraryPage.content_width - 56
                height: 34
                active: libraryPage.medal_signed_in
                sourceComponent: MedalClipsHeader {}
            }

            RowWindow {
                id: uploadRows
                source: MedalState.uploads
                first: libraryPage.row_index(
                    Math.floor((libraryPage.scroll_offset - libraryPage.medal_grid_top) / libraryPage.pitch) - 1,
                    libraryPage.columns)
                capacity: libraryPage.card_capacity
            }

            Repeater {
                model: uploadRows
                MedalClipCard {
                    page: libraryPage
                    index: model.row
                    upload: model
                }
            }

            Loader {
                x: 28
                y: libraryPage.medal_grid_top
                width: libraryPage.content_width - 56
                height: 30
                active: libraryPage.medal_signed_in && (MedalState.uploads_status !== 1 || libraryPage.upload_count === 0)
                sourceComponent: MedalUploadsPartA {}
            }

            Loader {
                y: libraryPage.medal_grid_top + libraryPage.medal_list_height
                width: libraryPage.content_width
                height: 40
                active: libraryPage.medal_signed_in && MedalState.uploads_has_more
                sourceComponent: MedalUploadsPartB {}
            }
        }
    }
}
