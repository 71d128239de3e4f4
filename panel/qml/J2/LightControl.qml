// A light: effect, brightness (0-218), speed (0-218), colourful, direction and colour; a light whose
// device has no place for colourful and direction leaves them out (withFlags false). With a key,
// what the user sets is kept in the panel's settings under it and placed again when the scene starts,
// before anything is sent.
import QtQuick 2.15
import QtQuick.Controls 2.15 as T

Column {
    id: light
    property var env: null
    property string key: ""
    function text(i, fallback) { return env ? env.t("light", i, fallback) : fallback }
    property var effects: [text(5, "Off"), text(6, "Static"), text(7, "Breathing"), text(8, "Wave"), text(9, "Cycle"),
                           text(10, "Reactive"), text(11, "Ripple"), text(12, "Flash")]
    property string brightnessText: text(1, "Brightness")
    property string speedText: text(2, "Speed")
    property string colourfulText: text(3, "Colourful")
    property string directionText: text(4, "Reverse")
    // The effect's index in `effects`, kept here: the list's own index follows its texts.
    property int effect: 1
    property bool withFlags: true
    // How far one step of brightness or speed moves: a device that takes fewer levels than 0-218 gets
    // one level a step.
    property real levelStep: 1
    property alias brightness: brightness.value
    property alias speed: speed.value
    property alias colourful: colourful.checked
    property alias direction: direction.checked
    property alias colour: colour
    signal changed()
    spacing: 4

    function settings() {
        return [light.effect, Math.round(light.brightness), Math.round(light.speed), light.colourful ? 1 : 0, light.direction ? 1 : 0,
                colour.r, colour.g, colour.b]
    }
    // A kept list that is not eight whole numbers in range is left aside: the defaults are placed.
    property var defaults: null
    function place() {
        var v = env ? env.keptNumbers(key, [[0, effects.length - 1], [0, 218], [0, 218], [0, 1], [0, 1], [0, 255], [0, 255], [0, 255]]) : null
        if (!v)
            v = defaults
        light.effect = v[0]
        light.brightness = v[1]
        light.speed = v[2]
        light.colourful = v[3] === 1
        light.direction = v[4] === 1
        colour.r = v[5]
        colour.g = v[6]
        colour.b = v[7]
    }
    function userChanged() {
        if (key !== "")
            env.keep(key, settings())
        changed()
    }
    Component.onCompleted: {
        defaults = settings()
        if (key !== "")
            place()
    }
    Connections {
        target: light.env
        ignoreUnknownSignals: true
        function onSettingsReplaced() { if (light.key !== "") light.place() }
    }

    DropList { id: effectList; objectName: light.objectName + "Effect"; model: light.effects; chosen: light.effect
               onActivated: { light.effect = index; light.userChanged() } }
    SliderButton { id: brightness; objectName: light.objectName + "Brightness"; label: light.brightnessText; from: 0; to: 218; value: 218; stepSize: light.levelStep; showSteps: light.levelStep !== 1; onMoved: light.userChanged() }
    SliderButton { id: speed; objectName: light.objectName + "Speed"; label: light.speedText; from: 0; to: 218; value: 109; stepSize: light.levelStep; showSteps: light.levelStep !== 1; onMoved: light.userChanged() }
    Row {
        spacing: 12
        visible: light.withFlags
        CheckBox { id: colourful; objectName: light.objectName + "Colourful"; text: light.colourfulText; onToggled: light.userChanged() }
        CheckBox { id: direction; objectName: light.objectName + "Direction"; text: light.directionText; onToggled: light.userChanged() }
    }
    ColorControl { id: colour; objectName: light.objectName + "Colour"; onChanged: light.userChanged() }
}
