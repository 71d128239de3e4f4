// A colour: eight swatches to pick from, and the red, green and blue levels.
import QtQuick 2.15
import QtQuick.Controls 2.15 as T

Column {
    id: colour
    property int r: 255
    property int g: 0
    property int b: 0
    signal changed()
    spacing: 4
    Row {
        spacing: 3
        Repeater {
            // As levels: the scene's colour type has no parser to turn a name into them.
            model: [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0], [255, 0, 255], [0, 255, 255], [255, 128, 0], [255, 255, 255]]
            T.AbstractButton {
                objectName: colour.objectName + "Swatch" + index
                width: 20; height: 20
                background: Rectangle { radius: 3; color: Qt.rgba(modelData[0] / 255, modelData[1] / 255, modelData[2] / 255, 1); border.color: "#202020" }
                onClicked: { colour.r = modelData[0]; colour.g = modelData[1]; colour.b = modelData[2]; colour.changed() }
            }
        }
        Rectangle { width: 40; height: 20; radius: 3; color: Qt.rgba(colour.r / 255, colour.g / 255, colour.b / 255, 1); border.color: "#e1e1e1" }
    }
    SliderButton { label: "R"; from: 0; to: 255; value: colour.r; sliderWidth: 120; labelWidth: 16; onMoved: { colour.r = Math.round(value); colour.changed() } }
    SliderButton { label: "G"; from: 0; to: 255; value: colour.g; sliderWidth: 120; labelWidth: 16; onMoved: { colour.g = Math.round(value); colour.changed() } }
    SliderButton { label: "B"; from: 0; to: 255; value: colour.b; sliderWidth: 120; labelWidth: 16; onMoved: { colour.b = Math.round(value); colour.changed() } }
}
