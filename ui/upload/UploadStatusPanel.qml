import QtQuick
import Galvony.Ui

// The running upload: its stage, a bar of the stage's progress and the progress in whole percent.
Column {
    objectName: "UploadStatusPanel"
    width: 412
    topPadding: 4
    spacing: 8

    TextLabel {
        objectName: "UploadStageText"
        width: 412
        height: implicitHeight
        text: MedalState.upload_stage
        colour: Theme.text_muted
    }

    Rectangle {
        objectName: "UploadProgressTrack"
        width: 412
        height: 6
        radius: 3
        color: Theme.background

        Rectangle {
            objectName: "UploadProgressFill"
            width: MedalState.upload_progress * 412
            height: 6
            radius: 3
            color: Theme.accent
            visible: width > 0
        }
    }

    TextLabel {
        objectName: "UploadPercentText"
        width: 412
        height: implicitHeight
        text: Math.round(MedalState.upload_progress * 100) + "%"
        colour: Theme.text_muted
        font_size: 12
    }
}
