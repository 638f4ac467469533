import QtQuick
import QtQuick.Layouts
import Galvony.Ui

// The one text element of the windows. Its text is always plain: titles, messages and account
// names from outside never render as markup. Assistive tools read it as static text named by its
// text, which its text interface holds too, and it takes no focus (text_accessible.cpp): Qt Quick
// exposes nothing of a plain Text on its own.
TextLabelBase {
    id: label

    Accessible.role: Accessible.StaticText
    Accessible.name: shown.text
    // A label with nothing to say (a card's empty description) is no stop for a reader.
    Accessible.ignored: shown.text.trim() === ""

    enum Overflow { Clip, Elide }

    property alias text: shown.text
    property color colour: Theme.text
    property real font_size: Theme.font_size
    property int font_weight: Font.Normal
    property int horizontal_alignment: Text.AlignLeft
    property int vertical_alignment: Text.AlignVCenter
    property int overflow: TextLabel.Clip
    // Word wrap; with it on the label reports the height of its text wrapped at its width.
    property bool wrapping: false

    // The natural size, rounded up to whole pixels.
    implicitWidth: Math.ceil(shown.implicitWidth)
    implicitHeight: Math.ceil(wrapping ? shown.contentHeight : shown.implicitHeight)
    // A wrapping label takes the width it is given and wraps to it; an eliding one may be squeezed
    // down to its ellipsis; a clipping one never below its text.
    Layout.minimumWidth: wrapping ? 0
                       : overflow === TextLabel.Elide ? Math.min(Math.ceil(ellipsis.advanceWidth), implicitWidth)
                                                      : implicitWidth
    Layout.minimumHeight: implicitHeight

    Text {
        id: shown
        objectName: "TextLabelText"
        anchors.fill: parent
        textFormat: Text.PlainText
        color: label.colour
        font.family: Theme.font_family
        font.pixelSize: Math.round(label.font_size)
        font.weight: label.font_weight
        // Inter's contextual alternates draw an x between digits as a multiplication sign, so an
        // error code such as 0x00000014 would not read as written. Such texts are laid out without
        // shaping, which Latin text does not need; scripts that need it are still shaped.
        font.preferShaping: !/[0-9]x[0-9A-Fa-f]/.test(shown.text)
        horizontalAlignment: label.horizontal_alignment
        verticalAlignment: label.vertical_alignment
        elide: label.overflow === TextLabel.Elide ? Text.ElideRight : Text.ElideNone
        wrapMode: label.wrapping ? Text.Wrap : Text.NoWrap
        clip: label.overflow === TextLabel.Clip
    }

    TextMetrics {
        id: ellipsis
        font: shown.font
        text: "\u2026"
    }
}
