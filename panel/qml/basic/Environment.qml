// The scene's language and its texts: one list per text type, read through the view from the
// language files. A text that is missing shows its built-in English form.
import QtQuick 2.15

QtObject {
    property string language: "en"
    property var texts: ({})
    // The settings file was replaced: what the controls keep in it is placed again.
    signal settingsReplaced()
    // The settings file when it keeps no change, else "": read again at each change stored.
    property string unwritableSettings: ""
    function keep(key, value) {
        ui_View.setGlobalData(key, value)
        unwritableSettings = ui_View.unwritableSettings
    }
    readonly property var sections: ["main", "headset", "mouse", "keyboard", "light", "profile", "macro"]

    function load(code) {
        var all = {}
        for (var i = 0; i < sections.length; ++i)
            all[sections[i]] = ui_View.getLangStrings(sections[i], code)
        language = code
        texts = all
    }
    // A list kept in the panel's settings as whole numbers, each within its [low, high]; null when it is
    // missing or anything else. A list read from the file's text comes as a list of strings, which
    // the script sees as a sequence, not an array; an empty entry in it is no number, although
    // Number() makes it 0.
    function keptNumbers(key, limits) {
        var kept = ui_View.getGlobalData(key)
        if (kept === undefined || kept === null || typeof kept === "string" || kept.length !== limits.length)
            return null
        var v = []
        for (var i = 0; i < limits.length; ++i) {
            if (kept[i] === undefined || kept[i] === null || String(kept[i]).trim() === "")
                return null
            var n = Number(kept[i])
            if (!(n >= limits[i][0] && n <= limits[i][1] && n === Math.floor(n)))
                return null
            v.push(n)
        }
        return v
    }
    function t(section, index, fallback) {
        var list = texts[section]
        return list && index < list.length && list[index] !== "" ? list[index] : fallback
    }

    // The scene's colours.
    readonly property color window: "#2b2c30"
    readonly property color panel: "#34363b"
    readonly property color bar: "#1d1e21"
    readonly property color text: "#e1e1e1"
    readonly property color dim: "#9a9ca3"
    readonly property color accent: "#e65a28"
}
