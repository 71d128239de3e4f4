// A slider over a list of steps: position i stands for steps[i]. With none set the value it stands
// for is on no step: the handle rests at the first and the number shows a dash.
import QtQuick 2.15
import QtQuick.Controls 2.15 as T

Row {
    id: row
    property var steps: [0]
    property string label: ""
    property alias position: slider.value
    property bool none: false
    readonly property int stepValue: steps[Math.round(slider.value)]
    // The step last reported in this press, -1 before any: a control that snaps the handle back
    // (a level the headset refused) sees the same step again at the release, which is no new choice.
    property int reported: -1
    signal moved()
    // A press that reported a step has ended: the handle goes back to what the control shows.
    signal settled()
    spacing: 6
    function report() {
        var step = Math.round(slider.value)
        if (slider.pressed && step === reported)
            return
        reported = slider.pressed ? step : -1
        row.moved()
    }
    Text { width: 90; text: row.label; color: "#e1e1e1"; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter }
    // The slider reports a move only when its value changes: released on the first step while it
    // shows none, the handle has not moved, yet that step is the user's choice, unless this press
    // has reported one already.
    // Drawn as the equaliser's bands: the groove in full, the part up to the handle bright.
    T.Slider { id: slider; objectName: row.objectName + "Slider"; width: 150; from: 0; to: row.steps.length - 1; stepSize: 1
               snapMode: T.Slider.SnapAlways; onMoved: row.report(); palette.dark: "#e65a28"; palette.midlight: "#8a8c93"
               onPressedChanged: {
                   if (pressed) {
                       row.reported = -1
                   } else if (row.reported >= 0) {
                       row.reported = -1
                       row.settled()
                   } else if (row.none) {
                       row.moved()
                   }
               } }
    Text { text: row.none ? "\u2013" : Math.round(slider.value); color: "#9a9ca3"; anchors.verticalCenter: parent.verticalCenter }
}
