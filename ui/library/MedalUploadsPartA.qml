import QtQuick
import Galvony.Ui

// The status line of the Medal uploads: loading, empty, or why the first page failed.
TextLabel {
    objectName: "MedalUploadsPartA"
    height: 30
    overflow: TextLabel.Elide
    text: MedalState.uploads_status === 0 ? "Loading\u2026"
        : MedalState.uploads_status === 2 ? MedalState.uploads_error : "No uploads"
    colour: MedalState.uploads_status === 2 ? Theme.danger : Theme.text_muted
}
