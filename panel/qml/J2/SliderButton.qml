// A slider with a step button at each end and its value beside it; a drag stops on whole steps. A
// step button at its end moves nothing and reports nothing.
import QtQuick 2.15
import QtQuick.Controls 2.15 as T

Row {
    id: row
    property alias from: slider.from
    property alias to: slider.to
    property alias value: slider.value
    property alias stepSize: slider.stepSize
    property string label: ""
    property int sliderWidth: 160
    property int labelWidth: 90
    // Shows the value as a count of steps from `from` (0..10 for eleven levels), not in the slider's
    // units: for a device that takes fewer levels than the units it is set in.
    property bool showSteps: false
    signal moved()
    spacing: 4
    Text { width: row.label === "" ? 0 : row.labelWidth; text: row.label; color: "#e1e1e1"; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter }
    Button { objectName: row.objectName + "Minus"; text: "-"; implicitWidth: 26; onClicked: { var was = slider.value; slider.decrease(); if (slider.value !== was) row.moved() } }
    // The filled part from the left end to the handle is the level, so it is the bright one.
    T.Slider { id: slider; width: row.sliderWidth; stepSize: 1; snapMode: T.Slider.SnapAlways; onMoved: row.moved()
               palette.dark: "#e65a28"; palette.midlight: "#55575e" }
    Button { objectName: row.objectName + "Plus"; text: "+"; implicitWidth: 26; onClicked: { var was = slider.value; slider.increase(); if (slider.value !== was) row.moved() } }
    Text { objectName: row.objectName + "Value"; width: 36; color: "#9a9ca3"; font.pixelSize: 12; anchors.verticalCenter: parent.verticalCenter
           text: Math.round(row.showSteps ? (slider.value - slider.from) / slider.stepSize : slider.value) }
}
