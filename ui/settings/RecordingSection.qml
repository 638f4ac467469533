import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The Recording card: pause when not gaming, clip length, resolution, frame rate and the save
// sound. Each change is written into the window's settings first and then reported through the
// page's `changed`. In Game mode pausing is always on: the switch is locked on and a note says so.
SettingsCard {
    id: section
    objectName: "RecordingSection"

    required property SettingsPageBase page

    title: "Recording"

    SettingsSwitchRow {
        objectName: "PauseRow"
        Layout.fillWidth: true
        text: "Pause when not gaming"
        label.colour: section.page.capture_game ? Theme.text_muted : Theme.text
        toggle.on: section.page.capture_game || section.page.pause_when_not_gaming
        toggle.enabled: !section.page.capture_game
        toggle.onToggled: section.page.pause_switch_toggle()

        Loader {
            objectName: "GameModeNoteSlot"
            Layout.fillWidth: true
            active: section.page.capture_game
            visible: active
            sourceComponent: TextLabel {
                objectName: "GameModeNote"
                text: "Always on in Game mode"
                font_size: 12
                colour: Theme.text_faint
            }
        }
    }

    SettingsChoiceRow {
        objectName: "ClipLengthRow"
        Layout.fillWidth: true
        text: "Clip length"
        select.options: ["15 s", "30 s", "1 min", "2 min", "5 min"]
        select.current: MainWindow.clip_length_index
        select.onCurrentChanged: MainWindow.clip_length_index = select.current
        select.onSelected: index => section.page.recording_select_changed(index)
    }

    SettingsChoiceRow {
        objectName: "ResolutionRow"
        Layout.fillWidth: true
        text: "Resolution"
        select.options: ["Native", "1440p", "1080p", "720p"]
        select.current: MainWindow.resolution_index
        select.onCurrentChanged: MainWindow.resolution_index = select.current
        select.onSelected: index => section.page.recording_select_changed(index)
    }

    SettingsChoiceRow {
        objectName: "FrameRateRow"
        Layout.fillWidth: true
        text: "Frame rate"
        select.options: ["30 fps", "60 fps", "120 fps"]
        select.current: MainWindow.fps_index
        select.onCurrentChanged: MainWindow.fps_index = select.current
        select.onSelected: index => section.page.recording_select_changed(index)
    }

    SettingsSwitchRow {
        objectName: "SoundRow"
        Layout.fillWidth: true
        text: "Sound when saving"
        toggle.on: section.page.clip_sound
        toggle.onToggled: section.page.clip_sound_switch_toggle()
    }
}
