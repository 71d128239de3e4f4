// One equaliser band: a vertical slider over -12..12 dB with its value and its frequency below.
import QtQuick 2.15
import QtQuick.Controls 2.15 as T

Column {
    id: band
    property alias value: slider.value
    property string label: ""
    readonly property string shown: (Math.round(slider.value) > 0 ? "+" : "") + Math.round(slider.value) + " dB"
    signal moved()
    spacing: 2
    // The groove is drawn in full, the part from the bottom to the handle brighter, as on the other
    // sliders: on the dark page the default groove below the handle could not be seen.
    T.Slider { id: slider; orientation: Qt.Vertical; height: 110; width: 34; from: -12; to: 12; stepSize: 1; onMoved: band.moved()
               palette.dark: "#e65a28"; palette.midlight: "#8a8c93" }
    Text { objectName: band.objectName + "Value"; width: 34; horizontalAlignment: Text.AlignHCenter; text: band.shown
           color: "#e1e1e1"; font.pixelSize: 10 }
    Text { width: 34; horizontalAlignment: Text.AlignHCenter; text: band.label; color: "#9a9ca3"; font.pixelSize: 10 }
}
