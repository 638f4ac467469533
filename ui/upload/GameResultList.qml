import QtQuick
import Galvony.Ui

// The games a search found, under the game field. A click on a row chooses that game; the pointer
// drives the list, no key does.
Rectangle {
    id: list
    objectName: "GameResultList"

    width: 412
    height: 8 + 30 * rows.count
    radius: 8
    color: Theme.background
    border.width: 1
    border.color: Theme.card_border

    Column {
        x: 4
        y: 4

        Repeater {
            id: rows
            model: MedalState.game_results

            delegate: Rectangle {
                id: row
                objectName: "GameResultRow"

                required property var model
                readonly property string game_id: model.id
                readonly property string game_name: model.name

                width: 404
                height: 30
                radius: 6
                color: touch.containsMouse ? Theme.surface : Theme.transparent

                TextLabel {
                    objectName: "GameResultName"
                    x: 10
                    y: (30 - height) / 2
                    width: 384
                    height: implicitHeight
                    text: row.game_name
                    overflow: TextLabel.Elide
                }

                // Takes clicks once placed: the rows of a newer answer all lie at the list's top
                // until the list lays them out.
                PlacedWatch { id: arrival }

                MouseArea {
                    id: touch
                    objectName: "GameResultRowTouch"
                    anchors.fill: parent
                    enabled: arrival.placed
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        const id = row.game_id
                        const name = row.game_name
                        MedalState.upload_game_id = id
                        MedalState.game_query = name
                        MedalState.game_results = null
                    }
                }
            }
        }
    }
}
