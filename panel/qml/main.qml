// devpanel's scene: a frameless window with a title bar, one device page at a time, and the root
// functions the native side calls by name ("setProtectUI", "initUI", "run", "ylwCtrl",
// "detectKeyboard", "detectMouse", "setCurrentDPI", "setProfile").
import QtQuick 2.15
import QtQuick.Controls 2.15 as T
import "qrc:/modules/qml/basic"
import "qrc:/modules/qml/common" as C
import "qrc:/modules/qml/J2" as J2

Rectangle {
    id: root
    objectName: "root"
    width: 900
    height: 600
    color: environment.window
    radius: 6

    property int connectState: 0
    property int status: 0
    readonly property bool headsetConnected: (connectState & (1 << deviceOf.headset)) !== 0
    // Whether the volumes the sliders show were read from the headset: until then a pair of sliders
    // stands for no level at all, so it is disabled and sends nothing.
    property bool playbackRead: false
    property bool micRead: false
    property string page: "headset"
    property int profile: 0
    // The profile names stored for the page's device, "" for a profile that has none. The list shows
    // those with the translated placeholder; only a name the user typed is ever stored.
    property var storedProfileNames: []
    readonly property var profileNames: {
        var names = []
        for (var i = 0; i < 10; ++i)
            names.push(i < storedProfileNames.length && storedProfileNames[i] !== "" ? storedProfileNames[i]
                                                                                    : t("profile", 0, "Profile") + " " + (i + 1))
        return names
    }
    property int copyTo: 0
    // What the headset's equaliser and voice effects run, as their controls show it: placed at each
    // device check (setEffects) from what it read, a switch it could not read off; until a check
    // finds the headset, what the user last set here. What the user sets is kept in the panel's
    // settings; a check only shows what it found, so a start leaves the settings file as it was. A
    // band change sends the ten bands as shown.
    property bool eqOn: false
    property var eqBands: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
    property bool clarityOn: false
    property int clarityPos: 0
    property int clarityNoisePos: 0
    property bool changerOn: false
    property int changerMode: 0
    property var keyEntries: []
    // The settings file when the panel cannot read it (the view names it), else "".
    property string damagedSettings: ""
    // How the last "Reset device settings" ended: "" done, else what kept the file (the view's).
    property string resetFailure: ""
    // The banner's line on the settings file: a reset that could not run, a damaged file, a file
    // that keeps nothing; "" when there is nothing to say.
    readonly property string settingsLine: resetFailure === "shipped"
        ? t("main", 12, "Not reset: the settings the panel came with (modules/setting/apConfigD.bin) are missing or damaged.")
        : resetFailure !== ""
        ? t("main", 13, "Not reset: the settings file %1 cannot be replaced.").arg("modules/setting/apConfig.bin")
        : damagedSettings !== ""
        ? t("main", 10, "The settings file %1 is damaged and cannot be read. “Reset device settings” replaces it with the settings the panel came with (apConfigD.bin).").arg(damagedSettings)
        : environment.unwritableSettings !== ""
        ? t("main", 11, "The settings file %1 cannot be written: what you change here is not kept.").arg(environment.unwritableSettings)
        : ""
    // What the last press of a button that starts a program, or the last light change, could not
    // do; the lines under them show it in the language shown.
    property bool equaliserNotStarted: false
    property bool lightNotSent: false
    // The device index of each page, as the HID thread numbers its records.
    readonly property var deviceOf: ({ keyboard: 0, mouse: 1, mousepad: 2, headset: 3, mouse3336: 4, accessory: 5 })
    readonly property var devicePages: [ { name: "headset", text: 1, label: "Headset" }, { name: "mouse", text: 2, label: "Mouse" },
                                         { name: "mouse3336", text: 3, label: "Mouse 2" }, { name: "keyboard", text: 4, label: "Keyboard" },
                                         { name: "mousepad", text: 5, label: "Mouse pad" }, { name: "accessory", text: 6, label: "Accessory" } ]
    readonly property bool isMouse: page === "mouse" || page === "mouse3336"
    readonly property int is3336: page === "mouse3336" ? 1 : 0
    readonly property bool isGun: String(ui_View.getGlobalData("mouse/isGun")) === "true"

    Environment { id: environment }
    KeyCodeString { id: keyNames }
    function t(section, index, fallback) { return environment.t(section, index, fallback) }

    // ---- Root functions
    function setProtectUI(busyTime) {
        console.log("setProtectUI", busyTime)
        busyCover.visible = busyTime > 0
        busyTimer.interval = Math.max(1, busyTime)
        busyTimer.restart()
    }
    function initUI() {
        console.log("initUI")
        connectState = Number(ui_View.getDeviceConnectState())
        damagedSettings = ui_View.damagedSettings
        if (!pageConnected(page))
            page = "headset"
        loadProfileNames()
        loadKeyEntries()
        mouseMacros.reload()
        keyboardMacros.reload()
    }
    function run() {
        console.log("run")
        surround.checked = Number(ui_View.headSetGet71()) !== 0
        noise.checked = Number(ui_View.headSetGetHJJZ()) !== 0
        micMute.checked = Number(ui_View.headSetGetMicStatus()) !== 0
    }
    // The headset's volumes as levels 0..100, read at each device check, -1 for one that could not
    // be read: with the lock on, both sides show the master volume that the locked sliders send.
    // Each send carries both sides, so a pair is placed only when both of its levels were read.
    function setVolumes(master, left, right, mic) {
        console.log("setVolumes", master, left, right, mic)
        var playLevels = volumeLock.checked ? [master, master] : [left, right]
        playbackRead = playLevels[0] >= 0 && playLevels[1] >= 0
        if (playbackRead) {
            playLeft.value = playLevels[0]
            playRight.value = playLevels[1]
        }
        micRead = mic >= 0
        if (micRead) {
            micLeft.value = mic
            micRight.value = mic
        }
    }
    // A slider's level (0 silent .. 100 full) as the bridge's volume value (0 full .. 272 silent),
    // rounded down so that the bridge's percent of it is the level itself.
    function bridgeVolume(level) {
        return Math.floor((100 - level) * 272 / 100)
    }
    function sendVolume() {
        if (playbackRead)
            ui_View.headSetYLKZVoice(volumeLock.checked ? 1 : 0, bridgeVolume(playLeft.value), bridgeVolume(playRight.value))
    }
    function sendMicVolume() {
        if (micRead)
            ui_View.headSetYLKZMic(micLock.checked ? 1 : 0, bridgeVolume(micLeft.value), bridgeVolume(micRight.value))
    }
    function connectedNames() {
        var names = []
        for (var i = 0; i < devicePages.length; ++i)
            if ((connectState & (1 << deviceOf[devicePages[i].name])) !== 0)
                names.push(t("main", devicePages[i].text, devicePages[i].label))
        return names.join(", ")
    }
    // The equaliser [enable, band 1..10] and the voice effects [clarity enable, clarity level, its
    // background level, changer enable, changer mode] as the headset holds them, at a device check
    // or read back after a change; a value left out or undefined leaves its control as it is.
    function setEffects(eq, voice) {
        console.log("setEffects", eq, voice)
        function known(i, list) { return list.length > i && list[i] !== undefined && list[i] !== null && !isNaN(Number(list[i])) }
        function whole(v, low, high) { return Math.max(low, Math.min(high, Math.round(Number(v)))) }
        if (known(0, eq))
            eqOn = Number(eq[0]) !== 0
        var bands = eqBands.slice()
        for (var i = 0; i < 10; ++i)
            if (known(i + 1, eq))
                bands[i] = whole(eq[i + 1], -12, 12)
        eqBands = bands
        if (known(0, voice))
            clarityOn = Number(voice[0]) !== 0
        // The device's levels are the bridge's mappings of the sliders' steps: 4..9, and 0..18 by 2.
        // A level on none of them (the start-up default 0, say) holds the position at none (-1), so
        // that whatever step the user moves to next is sent.
        function stepOf(level, first, stride, last) {
            var p = (Number(level) - first) / stride
            return p >= 0 && p <= last && p === Math.floor(p) ? p : -1
        }
        if (known(1, voice))
            clarityPos = stepOf(voice[1], 4, 1, 5)
        if (known(2, voice))
            clarityNoisePos = stepOf(voice[2], 0, 2, 9)
        if (known(3, voice))
            changerOn = Number(voice[3]) !== 0
        if (known(4, voice))
            changerMode = whole(voice[4], 0, 3)
    }
    // After a change, a headset control shows what the headset holds, read back as the 7.1 switch
    // reads its own: a change it refused, or a property it does not know, shows off (or what was read
    // last), is kept so, and goes so in the light's stop report. A switch the user flipped follows
    // the value again, whether or not the read changed it.
    function readBackEqualiser() {
        setEffects(ui_View.headsetEqualiser, [])
        eqEnableBox.checked = Qt.binding(function() { return root.eqOn })
        keepEffects()
    }
    function readBackClarity() {
        setEffects([], ui_View.headsetVoiceClarity)
        clarityBox.checked = Qt.binding(function() { return root.clarityOn })
        clarityLevel.position = Qt.binding(function() { return root.clarityPos })
        clarityNoise.position = Qt.binding(function() { return root.clarityNoisePos })
        keepEffects()
    }
    function readBackChanger() {
        setEffects([], [undefined, undefined, undefined].concat(ui_View.headsetVoiceChanger))
        changerBox.checked = Qt.binding(function() { return root.changerOn })
        keepEffects()
    }
    // What the window shows of the settings file, placed again once a reset replaced it: the
    // language, the lights and, until a device check finds the headset, the effects.
    function resetSettings() {
        ui_View.resetApconfig()
        resetFailure = ui_View.resetFailure
        damagedSettings = ui_View.damagedSettings
        environment.unwritableSettings = ui_View.unwritableSettings
        if (resetFailure !== "")
            return
        environment.load(String(ui_View.getGlobalData("common/language")) === "de" ? "de" : "en")
        if (!headsetConnected)
            placeKeptEffects()
        headsetLightOn.checked = Number(ui_View.getGlobalData("light/headsetOn")) === 1
        environment.settingsReplaced()
    }
    function placeKeptEffects() {
        var eqLimits = [[0, 1]]
        for (var i = 0; i < 10; ++i)
            eqLimits.push([-12, 12])
        var eq = environment.keptNumbers("headset/eq", eqLimits)
        if (eq) {
            eqOn = eq[0] === 1
            eqBands = eq.slice(1)
        } else {
            eqOn = false
            eqBands = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
        }
        var voice = environment.keptNumbers("headset/voice", [[0, 1], [-1, 5], [-1, 9], [0, 1], [0, 3]])
        if (voice) {
            clarityOn = voice[0] === 1
            clarityPos = voice[1]
            clarityNoisePos = voice[2]
            changerOn = voice[3] === 1
            changerMode = voice[4]
        } else {
            clarityOn = false
            clarityPos = 0
            clarityNoisePos = 0
            changerOn = false
            changerMode = 0
        }
    }
    function keepEffects() {
        environment.keep("headset/eq", [eqOn ? 1 : 0].concat(eqBands))
        environment.keep("headset/voice", [clarityOn ? 1 : 0, clarityPos, clarityNoisePos, changerOn ? 1 : 0, changerMode])
    }
    // A click's press and release may both report a move: a band is sent only when it changed.
    function setBand(band, value) {
        var v = Math.round(value)
        if (v === eqBands[band])
            return
        var b = eqBands.slice()
        b[band] = v
        ui_View.headSetJHQData(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9])
        readBackEqualiser()
    }
    function ylwCtrl(value) {
        console.log("ylwCtrl", value)
        status = value
    }
    function detectKeyboard(pressed, code) {
        console.log("detectKeyboard", pressed, code)
        mouseMacros.record("k", pressed, code)
        keyboardMacros.record("k", pressed, code)
    }
    function detectMouse(pressed, code, x, y) {
        console.log("detectMouse", pressed, code, x, y)
        mouseMacros.record("m", pressed, code)
        keyboardMacros.record("m", pressed, code)
    }
    function setCurrentDPI(dpi) {
        console.log("setCurrentDPI", dpi)
        currentDpi.shown = dpi
    }
    function setProfile(no) {
        console.log("setProfile", no)
        if (no >= 0 && no < 10)
            chooseProfile(no)
    }

    // ---- Device pages and profiles
    function pageConnected(name) {
        return name === "headset" || (connectState & (1 << deviceOf[name])) !== 0
    }
    function showPage(name) {
        ui_View.setDeviceIndex(deviceOf[name])
        page = name
        loadProfileNames()
        loadKeyEntries()
    }
    function loadProfileNames() {
        var stored = ui_View.getNameList(2, deviceOf[page])
        var names = []
        for (var i = 0; i < 10; ++i) {
            var name = i < stored.length ? String(stored[i]) : ""
            names.push(name === "quillbrasten" || name === "0" ? "" : name)
        }
        storedProfileNames = names
    }
    // Stored up to the last named profile: the others stay unnamed, shown with the placeholder.
    function renameProfile(name) {
        var names = storedProfileNames.slice()
        names[profile] = name
        while (names.length > 0 && names[names.length - 1] === "")
            names.pop()
        ui_View.updataNameList(2, names, deviceOf[page])
        loadProfileNames()
    }
    function chooseProfile(index) {
        profile = index
        ui_View.setCurrentProfile(index)
        if (isMouse)
            ui_View.mouseSwitchKeyMatrix(index + 1)
        loadKeyEntries()
        xy.profileToken++
    }
    function loadKeyEntries() {
        var entries = []
        for (var k = 0; k < 16; ++k)
            entries.push(ui_View.mouseGetKeydefine(k, false))
        keyEntries = entries
    }
    function assignMouseKey(key, entry) {
        var entries = keyEntries.slice()
        entries[key] = entry
        keyEntries = entries
        ui_View.setDataList("mouseKeyMatrix/" + key, entry)
        if (entry[0] === 4) {
            var name = mouseMacros.macroNames[entry[2]]
            ui_View.setData("mouseMacroKey/" + entry[2], name)
            mouseMacros.load(name)
            ui_View.mouseSendMacroData(mouseMacros.bytes(), entry[2])
        }
        var flat = []
        for (var i = 0; i < 16; ++i)
            for (var b = 0; b < 4; ++b)
                flat.push(entries[i] && b < entries[i].length ? Number(entries[i][b]) : 0)
        ui_View.mouseSetKeyMatrix(is3336, flat)
    }
    function sendDpi() {
        ui_View.mouseSetDpi(dpiStages.current, dpiStages.selectList(), dpiStages.valueList(), is3336)
        currentDpi.shown = dpiStages.valueList()[dpiStages.current]
    }
    function sendHeadsetLight() {
        var list = []
        for (var i = 0; i < 31; ++i)
            list.push(0)
        list[0] = headsetLight.colour.r
        list[1] = headsetLight.colour.g
        list[2] = headsetLight.colour.b
        // "Off" is the light-on element cleared, which the bridge sends as a dark light.
        list[21] = headsetLightOn.checked && headsetLight.effect !== 0 ? 1 : 0
        list[22] = headsetLight.effect
        list[23] = Math.round(headsetLight.brightness / 218 * 10)
        list[24] = Math.round(headsetLight.speed / 218 * 10)
        // The light's stop report carries the headset's effects: what the panel shows of them, as read
        // from the headset or last set, so that a light change switches none of them off.
        list[26] = root.clarityOn ? 1 : 0
        list[27] = surround.checked ? 1 : 0
        list[28] = noise.checked ? 1 : 0
        list[29] = root.changerOn ? 1 : 0
        list[30] = micMute.checked ? 1 : 0
        ui_View.headSetSetLED(list)
        lightNotSent = ui_View.lightFailed
    }
    function sendLight(light, device) {
        var c = light.colour
        if (device === "mouse" || device === "mouse3336")
            ui_View.mouseSetRGBEffect(is3336, light.effect, light.brightness, light.speed, light.colourful ? 1 : 0, light.direction ? 1 : 0, c.r, c.g, c.b)
        else if (device === "keyboard")
            ui_View.keyboardSetRGBEffect(light.effect, light.brightness, light.speed, light.colourful ? 1 : 0, light.direction ? 1 : 0, c.r, c.g, c.b)
        else if (device === "mousepad")
            ui_View.mousePadSetRGBEffect(light.effect, light.brightness, light.speed, light.colourful ? 1 : 0, light.direction ? 1 : 0, c.r, c.g, c.b)
        else
            ui_View.supportSetRGBEffect(light.effect, light.brightness, light.speed, light.colourful ? 1 : 0, light.direction ? 1 : 0, c.r, c.g, c.b)
    }

    Component.onCompleted: {
        environment.load(String(ui_View.getGlobalData("common/language")) === "de" ? "de" : "en")
        placeKeptEffects()
        headsetLightOn.checked = Number(ui_View.getGlobalData("light/headsetOn")) === 1
        damagedSettings = ui_View.damagedSettings
        environment.unwritableSettings = ui_View.unwritableSettings
    }

    // ---- Title bar: drag, language, minimise, close to the tray
    Rectangle {
        id: titleBar
        width: parent.width
        height: 36
        color: environment.bar
        radius: 6
        Text { anchors.verticalCenter: parent.verticalCenter; x: 14; text: "Halvard Zelko T610"; color: environment.text; font.pixelSize: 15; font.bold: true }
        MouseArea {
            anchors.fill: parent
            property point last
            onPressed: last = Qt.point(mouse.x, mouse.y)
            onPositionChanged: {
                ui_Ctl.onXChanged(mouse.x - last.x)
                ui_Ctl.onYChanged(mouse.y - last.y)
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Repeater {
                model: ["en", "de"]
                C.Button {
                    objectName: "lang_" + modelData
                    text: modelData.toUpperCase()
                    highlighted: environment.language === modelData
                    onClicked: { environment.load(modelData); environment.keep("common/language", modelData) }
                }
            }
            C.Button { objectName: "minimise"; text: "_"; onClicked: ui_Ctl.onMinimize() }
            C.Button { objectName: "close"; text: "×"; tint: "#c0392b"; onClicked: ui_Ctl.onClose() }
        }
    }

    // ---- Device selector: the connected devices and the headset
    Row {
        id: selector
        y: 44
        x: 14
        spacing: 6
        Repeater {
            model: root.devicePages
            C.Button {
                objectName: "select_" + modelData.name
                text: root.t("main", modelData.text, modelData.label)
                visible: root.pageConnected(modelData.name)
                highlighted: root.page === modelData.name
                onClicked: root.showPage(modelData.name)
            }
        }
    }

    // One banner between the title and the pages, whose top it must not cover: a damaged settings
    // file takes the place of "No device connected", which the status line still shows.
    Item {
        y: 80
        width: parent.width
        Rectangle {
            id: banner
            objectName: "noDevice"
            visible: root.connectState === 0 && root.settingsLine === ""
            width: parent.width
            height: 30
            color: "#8a3b2e"
            Text { anchors.centerIn: parent; text: root.t("main", 0, "No device connected"); color: "white"; font.pixelSize: 15 }
        }
        // A settings file the panel cannot read or write is named, a damaged one with the way back;
        // only the user's word replaces it.
        Rectangle {
            objectName: "damagedSettings"
            visible: root.settingsLine !== ""
            width: parent.width
            height: 36
            color: "#8a3b2e"
            Text { objectName: "damagedSettingsText"; x: 14; anchors.verticalCenter: parent.verticalCenter
                   width: parent.width - (resetDamaged.visible ? resetDamaged.width : 0) - 40
                   wrapMode: Text.WordWrap; color: "white"; font.pixelSize: 12
                   text: root.settingsLine }
            C.Button { id: resetDamaged; objectName: "resetDamagedSettings"; anchors.right: parent.right; anchors.rightMargin: 14; anchors.verticalCenter: parent.verticalCenter
                       visible: root.damagedSettings !== ""
                       text: root.t("profile", 10, "Reset device settings")
                       onClicked: root.resetSettings() }
        }
    }

    // ---- The device's picture and, for mice and the keyboard, its profiles
    Column {
        x: 14
        y: 118
        spacing: 8
        Image {
            objectName: "skin"
            width: 240
            height: 180
            source: "qrc:/modules/img/skin1/" + root.page + ".png"
        }
        J2.Frame {
            objectName: "profiles"
            title: root.t("profile", 1, "Profiles")
            width: 240
            visible: root.isMouse || root.page === "keyboard"
            Column {
                spacing: 4
                J2.DropList { objectName: "profileChoice"; width: 220; model: root.profileNames; chosen: root.profile
                              onActivated: root.chooseProfile(index) }
                J2.RectInput { id: profileName; objectName: "profileName"; width: 220; placeholder: root.t("profile", 2, "New name")
                               onAccepted: { root.renameProfile(text); text = "" } }
                Row {
                    spacing: 4
                    // A cancelled dialog is no failure: the line is cleared.
                    J2.Button { objectName: "profileImport"; text: root.t("profile", 3, "Import")
                                onClicked: {
                                    if (ui_View.loadProfile(root.profile))
                                        root.chooseProfile(root.profile)
                                    profileMessage.text = ui_View.fileFailure === ""
                                            ? "" : root.t("profile", 11, "Not imported: the file is not a profile or cannot be read")
                                } }
                    J2.Button { objectName: "profileExport"; text: root.t("profile", 4, "Export")
                                onClicked: {
                                    ui_View.saveProfile(root.profile)
                                    profileMessage.text = ui_View.fileFailure === ""
                                            ? "" : root.t("profile", 12, "Not exported: the profile's file is missing or the chosen file cannot be written")
                                } }
                    J2.Button { objectName: "profileReset"; text: root.t("profile", 5, "Reset"); onClicked: { ui_View.resetProfile(root.profile); root.chooseProfile(root.profile) } }
                }
                Row {
                    spacing: 4
                    J2.DropList { objectName: "copyTarget"; width: 120; model: root.profileNames; chosen: root.copyTo; onActivated: root.copyTo = index }
                    J2.Button { objectName: "profileCopy"; text: root.t("profile", 6, "Copy to"); onClicked: ui_View.copyProfile(root.copyTo, root.profile) }
                }
                Row {
                    spacing: 4
                    visible: root.isMouse
                    J2.Button { objectName: "profileRead"; text: root.t("profile", 7, "Read"); onClicked: ui_View.mouseReadProfile(root.profile + 1) }
                    J2.Button { objectName: "profileWrite"; text: root.t("profile", 8, "Write"); onClicked: ui_View.mouseSetProfile(root.profile + 1) }
                    J2.Button { objectName: "profileCurrent"; text: root.t("profile", 9, "Current")
                                onClicked: { var n = Number(ui_View.mouseReadCurrentProfile()); if (n >= 1 && n <= 10) root.chooseProfile(n - 1) } }
                }
                J2.Button { objectName: "resetSettings"; text: root.t("profile", 10, "Reset device settings"); onClicked: root.resetSettings() }
                J2.MessageLine { id: profileMessage; objectName: "profileMessage" }
            }
        }
    }

    // ---- Sections of a page: a row of tabs above the section shown
    component Tabs: Row {
        property var names: []
        property int current: 0
        spacing: 4
        Repeater {
            model: parent.names
            J2.Button { objectName: "tab_" + modelData; text: modelData; highlighted: index === parent.current; onClicked: parent.current = index }
        }
    }

    // ---- A page's firmware update: the updater of the device shown, and a line when none started
    component Firmware: Row {
        id: firmware
        property string device: ""
        property bool notStarted: false
        spacing: 8
        J2.Button { objectName: parent.device + "Firmware"; text: root.t("main", 7, "Firmware update")
                    onClicked: { ui_View.openUpdateExe(); firmware.notStarted = ui_View.launchFailed } }
        J2.MessageLine { objectName: parent.device + "FirmwareMessage"; width: 420; anchors.verticalCenter: parent.verticalCenter
                         text: firmware.notStarted ? root.t("main", 8, "Not started: the update program is missing or cannot be run") : "" }
    }

    // ---- Headset page
    Item {
        id: headsetPage
        objectName: "headsetPage"
        visible: root.page === "headset"
        x: 270
        y: 118
        width: 616
        height: 470
        Tabs { id: headsetTabs; names: [root.t("headset", 0, "Sound"), root.t("headset", 1, "Voice"), root.t("headset", 2, "Volume"), root.t("headset", 3, "Light")] }
        Column {
            y: 40
            spacing: 8
            visible: headsetTabs.current === 0
            enabled: root.headsetConnected
            opacity: enabled ? 1 : 0.4
            Row {
                spacing: 14
                J2.CheckBox { id: eqEnableBox; objectName: "eqEnable"; text: root.t("headset", 4, "Equaliser"); checked: root.eqOn
                              onToggled: { ui_View.headSetJHQEnable(checked); root.readBackEqualiser() } }
                J2.CheckBox { id: surround; objectName: "surround"; text: root.t("headset", 5, "7.1 surround")
                              onToggled: { ui_View.headSetSet71(checked); checked = Number(ui_View.headSetGet71()) !== 0 } }
                J2.CheckBox { id: noise; objectName: "noise"; text: root.t("headset", 6, "Noise reduction")
                              onToggled: { ui_View.headSetHJJZEnable(checked); checked = Number(ui_View.headSetGetHJJZ()) !== 0 } }
            }
            J2.Frame {
                title: root.t("headset", 7, "Equaliser bands")
                width: 420
                Row {
                    spacing: 6
                    Repeater {
                        model: ["31", "62", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"]
                        J2.EqSlider { objectName: "eqBand" + (index + 1); label: modelData; value: root.eqBands[index]; onMoved: root.setBand(index, value) }
                    }
                }
            }
            J2.Button { objectName: "equaliserProgram"; text: root.t("headset", 8, "Equaliser…")
                        onClicked: { ui_View.openSubExe(); root.equaliserNotStarted = ui_View.launchFailed } }
            J2.MessageLine { objectName: "equaliserMessage"; width: 420
                             text: root.equaliserNotStarted ? root.t("headset", 26, "Not started: the equaliser program is missing or cannot be run") : "" }
        }
        Column {
            y: 40
            spacing: 8
            visible: headsetTabs.current === 1
            enabled: root.headsetConnected
            opacity: enabled ? 1 : 0.4
            J2.CheckBox { id: clarityBox; objectName: "clarity"; text: root.t("headset", 9, "Voice clarity"); checked: root.clarityOn
                          onToggled: { ui_View.headSetYYQXEnable(checked); root.readBackClarity() } }
            J2.VoiceSlider { id: clarityLevel; objectName: "clarityLevel"; label: root.t("headset", 10, "Clarity"); steps: [-1, 65, 131, 197, 263, 329]
                             position: root.clarityPos; none: root.clarityPos < 0
                             onMoved: if (Math.round(position) !== root.clarityPos) {
                                          ui_View.headSetYYQX0(stepValue); root.readBackClarity() }
                             onSettled: position = Qt.binding(function() { return root.clarityPos }) }
            J2.VoiceSlider { id: clarityNoise; objectName: "clarityNoise"; label: root.t("headset", 11, "Background"); steps: [-1, 38, 78, 117, 157, 197, 236, 276, 315, 355]
                             position: root.clarityNoisePos; none: root.clarityNoisePos < 0
                             onMoved: if (Math.round(position) !== root.clarityNoisePos) {
                                          ui_View.headSetYYQX1(stepValue); root.readBackClarity() }
                             onSettled: position = Qt.binding(function() { return root.clarityNoisePos }) }
            J2.CheckBox { id: changerBox; objectName: "changer"; text: root.t("headset", 12, "Voice changer"); checked: root.changerOn
                          onToggled: { ui_View.headSetMYQEnable(checked); root.readBackChanger() } }
            J2.DropGrid { objectName: "changerMode"; items: [root.t("headset", 13, "Man"), root.t("headset", 14, "Woman"), root.t("headset", 15, "Child"), root.t("headset", 16, "Robot")]
                          current: root.changerMode
                          onChosen: { ui_View.headSetMYQMode(index); root.readBackChanger() } }
        }
        Column {
            y: 40
            spacing: 8
            visible: headsetTabs.current === 2
            enabled: root.headsetConnected
            opacity: enabled ? 1 : 0.4
            J2.CheckBox { id: volumeLock; objectName: "volumeLock"; text: root.t("headset", 17, "Lock left and right"); checked: true }
            // Levels 0..100, loud to the right; placed from the headset by setVolumes, and disabled
            // until it could. Dimmed here only while connected: without a device the column dims.
            J2.SliderButton { id: playLeft; objectName: "playLeft"; label: root.t("headset", 18, "Left"); from: 0; to: 100; value: 0
                              enabled: root.playbackRead; opacity: enabled || !root.headsetConnected ? 1 : 0.4
                              onMoved: { if (volumeLock.checked) playRight.value = value; root.sendVolume() } }
            J2.SliderButton { id: playRight; objectName: "playRight"; label: root.t("headset", 19, "Right"); from: 0; to: 100; value: 0
                              enabled: root.playbackRead; opacity: enabled || !root.headsetConnected ? 1 : 0.4
                              onMoved: { if (volumeLock.checked) playLeft.value = value; root.sendVolume() } }
            J2.CheckBox { id: micLock; objectName: "micLock"; text: root.t("headset", 20, "Lock microphone"); checked: true }
            J2.SliderButton { id: micLeft; objectName: "micLeft"; label: root.t("headset", 21, "Mic left"); from: 0; to: 100; value: 0
                              enabled: root.micRead; opacity: enabled || !root.headsetConnected ? 1 : 0.4
                              onMoved: { if (micLock.checked) micRight.value = value; root.sendMicVolume() } }
            J2.SliderButton { id: micRight; objectName: "micRight"; label: root.t("headset", 22, "Mic right"); from: 0; to: 100; value: 0
                              enabled: root.micRead; opacity: enabled || !root.headsetConnected ? 1 : 0.4
                              onMoved: { if (micLock.checked) micLeft.value = value; root.sendMicVolume() } }
            J2.CheckBox { id: micMute; objectName: "micMute"; text: root.t("headset", 23, "Microphone mute")
                          onToggled: { ui_View.headSetMicClose(checked ? 1 : 0); checked = Number(ui_View.headSetGetMicStatus()) !== 0 } }
        }
        Column {
            y: 40
            spacing: 8
            visible: headsetTabs.current === 3
            enabled: root.headsetConnected
            opacity: enabled ? 1 : 0.4
            J2.CheckBox { id: headsetLightOn; objectName: "light"; text: root.t("headset", 24, "Light on")
                          onToggled: { environment.keep("light/headsetOn", checked ? 1 : 0); root.sendHeadsetLight() } }
            // The headset's packing has no place for colourful and direction, and takes brightness and
            // speed in eleven levels: one for each step of its sliders.
            J2.LightControl { id: headsetLight; objectName: "headsetLight"; key: "light/headset"; env: environment; withFlags: false
                              levelStep: 21.8; onChanged: root.sendHeadsetLight() }
            J2.MessageLine { objectName: "lightMessage"; width: 420
                             text: root.lightNotSent ? root.t("headset", 27, "Not sent: the headset did not take the light's reports") : "" }
        }
        Text { objectName: "status"; anchors.bottom: parent.bottom; color: environment.dim; font.pixelSize: 14
               text: root.connectState === 0 ? root.t("main", 0, "No device connected")
                                             : root.t("headset", 25, "Connected:") + " " + root.connectedNames() }
    }

    // ---- Mouse page (both mice)
    Item {
        objectName: "mousePage"
        visible: root.isMouse
        x: 270
        y: 118
        width: 616
        height: 470
        Tabs { id: mouseTabs; names: [root.t("mouse", 0, "DPI"), root.t("mouse", 1, "Keys"), root.t("light", 0, "Light"), root.t("macro", 8, "Macros"), root.t("mouse", 2, "Gun"), root.t("mouse", 3, "System")] }
        Column {
            y: 40
            spacing: 10
            visible: mouseTabs.current === 0
            Text { id: currentDpi; objectName: "currentDpi"; property int shown: 0; color: environment.text; font.pixelSize: 16; text: root.t("mouse", 4, "Current DPI") + " " + shown }
            J2.DpiSetting { id: dpiStages; onChanged: root.sendDpi() }
            J2.Button { objectName: "dpiRead"; text: root.t("mouse", 5, "Read DPI"); onClicked: root.setCurrentDPI(Number(ui_View.mouseGetCurrentDPI())) }
            Text { color: environment.text; text: root.t("mouse", 6, "Report rate") }
            J2.ReportRate { objectName: "reportRate"; onChosen: ui_View.mouseSetReportRate(root.is3336, index) }
        }
        Row {
            y: 40
            spacing: 16
            visible: mouseTabs.current === 1
            J2.KeyMatrix { id: keyMatrix; objectName: "keyMatrix"; names: keyNames; entries: root.keyEntries }
            Column {
                spacing: 8
                J2.Mouse { width: 160; height: 120; source: "qrc:/modules/img/skin1/" + root.page + ".png"; chosen: keyMatrix.chosen }
                J2.KeyAssign { names: keyNames; macros: mouseMacros.macroNames; onChosen: root.assignMouseKey(keyMatrix.chosen, entry) }
                J2.Button { objectName: "keysReset"; text: root.t("mouse", 7, "Reset keys"); onClicked: ui_View.mouseResetKeyMatrix() }
            }
        }
        J2.LightControl { id: mouseLight; objectName: "mouseLight"; key: "light/mouse"; env: environment; y: 40; visible: mouseTabs.current === 2; onChanged: root.sendLight(mouseLight, root.page) }
        J2.MacroEditor { id: mouseMacros; y: 40; deviceNo: 0; names: keyNames; env: environment; visible: mouseTabs.current === 3 }
        Column {
            y: 40
            spacing: 8
            visible: mouseTabs.current === 4
            Text { color: environment.dim; text: root.isGun ? root.t("mouse", 8, "Gun presets") : root.t("mouse", 9, "This mouse has no gun presets"); font.pixelSize: 13 }
            Row {
                spacing: 6
                visible: root.isGun
                J2.DropList { id: gunChoice; objectName: "gunChoice"; model: root.isGun ? ui_View.getGunDataKey() : [] }
                J2.Button { objectName: "gunApply"; text: root.t("mouse", 10, "Apply")
                            onClicked: ui_View.mouseSendGundata(root.profile, ui_View.getGunData(gunChoice.currentText)) }
            }
        }
        Column {
            y: 40
            spacing: 8
            visible: mouseTabs.current === 5
            J2.XYSetting { id: xy }
            Row {
                spacing: 8
                J2.RadioButton { id: optionA; objectName: "optionAngle"; text: root.t("mouse", 11, "Angle snapping") }
                J2.RadioButton { objectName: "optionNone"; text: root.t("mouse", 12, "Plain"); checked: true }
                J2.Button { objectName: "optionsSend"; text: root.t("mouse", 10, "Apply")
                            onClicked: { var o = ui_View.GetKeyboardoption(); ui_View.mouseSetKeyboardoption(optionA.checked ? 1 : 0, o.length > 1 ? o[1] : 0, o.length > 2 ? o[2] : 0, o.length > 3 ? o[3] : 0) } }
            }
            J2.SystemSetting { speedText: root.t("mouse", 13, "Pointer speed"); doubleText: root.t("mouse", 14, "Double-click"); scrollText: root.t("mouse", 15, "Scroll lines") }
        }
        Firmware { device: "mouse"; anchors.bottom: parent.bottom }
    }

    // ---- Keyboard page
    Item {
        objectName: "keyboardPage"
        visible: root.page === "keyboard"
        x: 270
        y: 118
        width: 616
        height: 470
        Tabs { id: keyboardTabs; names: [root.t("light", 0, "Light"), root.t("keyboard", 0, "Keys"), root.t("macro", 8, "Macros"), root.t("keyboard", 1, "Advanced")] }
        Row {
            y: 40
            spacing: 12
            visible: keyboardTabs.current === 0
            J2.LightControl { id: keyboardLight; objectName: "keyboardLight"; key: "light/keyboard"; env: environment; onChanged: root.sendLight(keyboardLight, "keyboard") }
            J2.KeyboardLightColor {}
        }
        Column {
            y: 40
            spacing: 8
            visible: keyboardTabs.current === 1
            J2.Keyboard { id: board; names: keyNames }
            J2.KeyAssign {
                names: keyNames
                macros: keyboardMacros.macroNames
                onChosen: {
                    var list = ui_View.getDataList("keyboardKeyMatrix", false)
                    var full = []
                    for (var i = 0; i < 512; ++i)
                        full.push(i < list.length ? Number(list[i]) : 0)
                    if (board.chosen >= 0 && board.chosen < 128) {
                        full[board.chosen * 4] = entry[0]
                        full[board.chosen * 4 + 1] = entry[1]
                        full[board.chosen * 4 + 2] = entry[2]
                    }
                    ui_View.setDataList("keyboardKeyMatrix", full)
                    ui_View.keyboardSetKeyMatrix(full)
                    if (entry[0] === 4) {
                        keyboardMacros.load(keyboardMacros.macroNames[entry[2]])
                        ui_View.keyboardSendMacroData(keyboardMacros.bytes(), entry[2])
                    }
                }
            }
        }
        J2.MacroEditor { id: keyboardMacros; y: 40; deviceNo: 1; names: keyNames; env: environment; visible: keyboardTabs.current === 2 }
        Column {
            y: 40
            spacing: 6
            visible: keyboardTabs.current === 3
            Repeater {
                model: 4
                Row {
                    spacing: 6
                    Text { width: 60; color: environment.text; text: "G" + (index + 1); anchors.verticalCenter: parent.verticalCenter }
                    Text { id: target; width: 260; color: environment.dim; elide: Text.ElideMiddle; anchors.verticalCenter: parent.verticalCenter
                           text: String(ui_View.getData("keyboard/advaceFunction" + index, false) || "") }
                    J2.Button { objectName: "advancedChoose" + index; text: root.t("keyboard", 2, "Choose")
                                onClicked: { var p = ui_View.getOpenSomeVendorPath(""); if (p !== "") { ui_View.setData("keyboard/advaceFunction" + index, p); target.text = p } } }
                    J2.Button { objectName: "advancedRun" + index; text: root.t("keyboard", 3, "Open"); onClicked: ui_View.keyboardAdvaceFunctionProc(index) }
                }
            }
        }
        Firmware { device: "keyboard"; anchors.bottom: parent.bottom }
    }

    // ---- Mouse pad and accessory: their lights
    Repeater {
        model: ["mousepad", "accessory"]
        Item {
            objectName: modelData + "Page"
            visible: root.page === modelData
            x: 270
            y: 118
            width: 616
            height: 470
            J2.LightControl { id: padLight; objectName: modelData + "Light"; key: "light/" + modelData; env: environment; onChanged: root.sendLight(padLight, modelData) }
            Firmware { device: modelData; anchors.bottom: parent.bottom }
        }
    }

    // ---- Busy cover: no new device command while one is in flight
    Rectangle {
        id: busyCover
        objectName: "busyCover"
        anchors.fill: parent
        visible: false
        color: "#a0000000"
        radius: 6
        BusyIndicator { anchors.centerIn: parent; running: busyCover.visible }
        MouseArea { anchors.fill: parent }
        Timer { id: busyTimer; onTriggered: busyCover.visible = false }
    }
}
