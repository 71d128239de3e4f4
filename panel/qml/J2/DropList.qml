// A drop-down list of texts. The choice is the owner's, in `chosen`, never the shown index: a list
// whose content changes (a language switch, a rename) sends that index back to the first entry, so
// it is set back from `chosen` each time. A pick is announced by `activated`; the owner keeps it.
import QtQuick 2.15
import QtQuick.Controls 2.15 as T

T.ComboBox {
    id: box
    property int chosen: 0
    implicitWidth: 150
    implicitHeight: 28
    onChosenChanged: currentIndex = chosen
    onModelChanged: currentIndex = chosen
    Component.onCompleted: currentIndex = chosen
    contentItem: Text { leftPadding: 8; text: box.displayText; color: "#e1e1e1"; font.pixelSize: 13; verticalAlignment: Text.AlignVCenter; elide: Text.ElideRight }
    background: Rectangle { radius: 4; color: "#44464c"; border.color: box.activeFocus ? "#e65a28" : "#55575e" }
}
