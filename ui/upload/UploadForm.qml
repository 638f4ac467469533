import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The upload's title, game and privacy. Everything lives in MedalState, so the entries outlive the
// form while an upload runs. Typing in the game field asks for a search once the user has paused
// for 350 ms; a change the program makes to the game's text is no edit and starts nothing.
Item {
    id: form
    objectName: "UploadForm"

    width: 412
    implicitWidth: 412
    implicitHeight: 4 + rows.implicitHeight
    height: implicitHeight

    // Only the count matters here: it decides whether the result list exists.
    Repeater {
        id: resultCount
        model: MedalState.game_results
        delegate: Item { visible: false }
    }

    Timer {
        id: search_delay
        objectName: "search_delay"
        interval: 350
        repeat: false
        onTriggered: {
            stop()
            MedalState.search_games(MedalState.game_query)
        }
    }

    ColumnLayout {
        id: rows
        y: 4
        width: 412
        spacing: 8

        TextLabel {
            objectName: "UploadTitleCaption"
            Layout.preferredWidth: 412
            Layout.preferredHeight: implicitHeight
            text: "Title"
            font_size: 12
            font_weight: Font.DemiBold
            colour: Theme.text_faint
        }

        TextField {
            id: titleField
            objectName: "UploadTitleField"
            Layout.preferredWidth: 412
            Layout.preferredHeight: 36
            placeholder: "Untitled"
            placeholder_name: "UploadTitlePlaceholder"
            text: MedalState.upload_title
            onEdited: MedalState.upload_title = text
            Component.onCompleted: input.objectName = "title_input"
        }

        TextLabel {
            objectName: "UploadGameCaption"
            Layout.preferredWidth: 412
            Layout.preferredHeight: implicitHeight
            text: "Game"
            font_size: 12
            font_weight: Font.DemiBold
            colour: Theme.text_faint
        }

        TextField {
            id: gameField
            objectName: "UploadGameField"
            Layout.preferredWidth: 412
            Layout.preferredHeight: 36
            placeholder: "Search"
            placeholder_name: "GameSearchPlaceholder"
            text: MedalState.game_query
            onEdited: {
                MedalState.game_query = text
                MedalState.upload_game_id = ""
                search_delay.restart()
            }
            Component.onCompleted: input.objectName = "game_input"
        }

        Loader {
            objectName: "GameResultListSlot"
            Layout.preferredWidth: 412
            Layout.preferredHeight: item ? item.height : 0
            active: MedalState.upload_game_id === "" && resultCount.count > 0
            visible: active
            sourceComponent: GameResultList {}
        }

        TextLabel {
            objectName: "UploadPrivacyCaption"
            Layout.preferredWidth: 412
            Layout.preferredHeight: implicitHeight
            text: "Privacy"
            font_size: 12
            font_weight: Font.DemiBold
            colour: Theme.text_faint
        }

        Select {
            objectName: "UploadPrivacySelect"
            Layout.preferredWidth: 412
            Layout.preferredHeight: 36
            options: ["Unlisted", "Public", "Private"]
            current: MedalState.upload_privacy
            onCurrentChanged: MedalState.upload_privacy = current
        }
    }
}
