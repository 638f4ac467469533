import QtQuick
import Galvony.Ui

// A line icon from SVG path data on a 24 × 24 grid. The grid is fitted into the box less the
// stroke width and shifted by half of it, so a stroke along the grid's edge stays inside the box;
// a filled icon has no stroke and fills the whole box.
Item {
    id: icon

    property string commands: ""
    property color colour: Theme.text
    property bool filled: false
    property real stroke_width: 1.8

    width: 18
    height: 18

    readonly property real inset: filled ? 0 : stroke_width
    readonly property real unit: Math.max(0, Math.min(width, height) - inset) / 24

    // Drawn on the CPU into a picture of the icon's box, which the software scene graph clips and
    // repaints like any other item's.
    PathIconPainter {
        objectName: "PathIconShape"
        width: icon.width
        height: icon.height
        visible: icon.unit > 0
        commands: icon.commands
        unit: icon.unit
        origin: icon.inset / 2
        // The stroke is given in grid units, as the grid is scaled as a whole.
        stroke_width: icon.filled || icon.unit <= 0 ? 0 : icon.stroke_width / icon.unit
        stroke_colour: icon.filled ? Theme.transparent : icon.colour
        fill_colour: icon.filled ? icon.colour : Theme.transparent
    }
}
