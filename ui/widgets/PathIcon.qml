import QtQuick
import QtQuick.Shapes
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

    // Drawn through a texture of the icon's box: the software renderer does not clip a shape that
    // lies wholly outside an enclosing clip (a scrolled-away card's icons would show over the header).
    // That texture is not always redrawn when the path changes (the play button kept its triangle
    // through playback), so a new path gets a new texture. It belongs to an inner item that never
    // moves: the play button's icon also shifts by a pixel as it turns to pause.
    onCommandsChanged: {
        layered.layer.enabled = false
        layered.layer.enabled = true
    }

    Item {
        id: layered
        objectName: "PathIconLayer"
        width: icon.width
        height: icon.height
        layer.enabled: true

        Shape {
            objectName: "PathIconShape"
            x: icon.inset / 2
            y: icon.inset / 2
            width: 24
            height: 24
            visible: icon.unit > 0
            scale: icon.unit
            transformOrigin: Item.TopLeft
            antialiasing: true

            ShapePath {
                // The shape is scaled as a whole, so the stroke is given in grid units.
                strokeWidth: icon.filled || icon.unit <= 0 ? 0 : icon.stroke_width / icon.unit
                strokeColor: icon.filled ? Theme.transparent : icon.colour
                fillColor: icon.filled ? icon.colour : Theme.transparent
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.MiterJoin
                fillRule: ShapePath.WindingFill

                PathSvg {
                    path: icon.commands
                }
            }
        }
    }
}
