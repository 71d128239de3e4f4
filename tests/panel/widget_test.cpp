// The host window over simulated devices, the library stand-in and a program folder of its own.
#include "device/headset_fixture.h"
#include "device/hid_rig.h"
#include "panel_data_fixture.h"
#include "support/qt_scene.h"

#include "panel/device/hid_scrambler.h"
#include "panel/device/hid_transport_factory.h"
#include "panel/input_hooks.h"
#include "panel/single_instance.h"
#include "panel/widget.h"

#include <sim/user32_sim.h>

#include <QAction>
#include <QMenu>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTimer>

#include <cstring>
#include <random>
#include <thread>

#include <unistd.h>

namespace
{
struct RecordingTray : TrayShell
{
    void showIcon(QWidget *, QMenu *m, const QString &tip, const QIcon &,
                  std::function<void(QSystemTrayIcon::ActivationReason)>) override
    {
        menu = m;
        toolTip = tip;
        ++icons;
    }
    void showBalloon(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                     int ms) override
    {
        balloons << QString("%1|%2|%3|%4").arg(title, text).arg(int(icon)).arg(ms);
    }
    void warning(const QString &title, const QString &text) override { warnings << title + "|" + text; }
    QMenu *menu = nullptr;
    QString toolTip;
    int icons = 0;
    QStringList balloons, warnings;
};

// The device timer on a virtual clock: advance() runs it out once its wait is over.
struct VirtualTimer : DeviceTimer
{
    void start(int milliseconds) override
    {
        deadline = now + milliseconds;
        intervals.push_back(milliseconds);
    }
    bool isActive() const override { return deadline >= 0; }
    void advance(int milliseconds)
    {
        now += milliseconds;
        if (deadline >= 0 && now >= deadline)
        {
            deadline = -1;
            expired();
        }
    }
    int64_t now = 0, deadline = -1;
    std::vector<int> intervals;
};

// The headset's record (index 3) matches usage page ff00 / usage 1, its second interface ff01 / 2.
QString deviceFile(int records)
{
    QString ini = QString("[common]\ndeviceCount=%1\n").arg(records);
    for (int d = 0; d < records; ++d)
        ini += QString("[%1]\ntype=%1\nvid=%2\npid=1\nusagePage=ff00\nusage=1\nusagePage2=ff01\nusage2=2\n")
                   .arg(d)
                   .arg(0x1000 + d, 0, 16);
    return ini + "[mouse]\nicType=560\n";
}

HidDeviceInfo entry(int device, uint16_t page, uint16_t usage, int interfaceNumber)
{
    HidDeviceInfo info;
    info.path = "sim:" + std::to_string(device) + ":" + std::to_string(interfaceNumber);
    info.vid = uint16_t(0x1000 + device);
    info.pid = 1;
    info.usagePage = page;
    info.usage = usage;
    info.interfaceNumber = interfaceNumber;
    return info;
}
} // namespace

class WidgetTest : public PanelDataTest
{
protected:
    void SetUp() override
    {
        PanelDataTest::SetUp();
        conf.Reset();
        write("modules/setting/apConfig.bin", deviceFile(6).toUtf8());
    }
    void TearDown() override
    {
        widget.reset();
        PanelDataTest::TearDown();
    }
    // Devices 0..5; the headset offers the interfaces given.
    void plug(std::vector<HidDeviceInfo> headsetEntries)
    {
        for (int d = 0; d < 6; ++d)
        {
            SimDeviceConfig c;
            c.entries = d == 3 ? headsetEntries : std::vector<HidDeviceInfo>{entry(d, 0xFF00, 1, 1)};
            sim->addDevice(c);
        }
    }
    void start(const QString &library = CONFLIB_PATH, HidTransport *transport = nullptr)
    {
        WidgetSetup setup;
        setup.view.programDir = root;
        setup.view.source = scene;
        setup.view.launcher = &launcher;
        setup.tray = &tray;
        setup.configLibrary = library;
        setup.deviceTimer = &timer;
        widget = std::make_unique<Widget>(transport ? *transport : *sim, setup);
    }
    // The production scene's root functions each write one console line, led by their name.
    QStringList calls()
    {
        static const QRegularExpression root("^(initUI|run|ylwCtrl|detectKeyboard|detectMouse)\\b");
        QStringList out;
        for (const std::string &line : log.Texts())
            if (root.match(QString::fromStdString(line)).hasMatch())
                out << QString::fromStdString(line);
        return out;
    }
    HidDeviceRecord headsetRecord()
    {
        HidDeviceRecord r;
        widget->hid().deviceAt(3, &r);
        return r;
    }

    std::unique_ptr<SimHidTransport> sim = std::make_unique<SimHidTransport>(hidCodec());
    // Device changes are posted: each reaches the widget once the events have run.
    void deviceChange(WPARAM wParam)
    {
        sim::user32::postDeviceChange(wParam);
        QCoreApplication::processEvents();
    }
    // A device check, then the scene's calls it queued.
    void checkAndRun()
    {
        widget->checkDevice();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    void click(const char *name)
    {
        QMetaObject::invokeMethod(control(widget->view()->rootObject(), name), "clicked");
    }
    std::string damagedLine() { return value("damagedSettingsText", "text").toString().toStdString(); }
    // A property of one of the production scene's controls, found by its name.
    QVariant value(const char *name, const char *property)
    {
        QObject *found = control(widget->view()->rootObject(), name);
        EXPECT_NE(found, nullptr) << name;
        return found ? found->property(property) : QVariant();
    }
    // The headset alone, the panel's settings holding the headset values `kept`, the library
    // stand-in told `library`: the program starts and runs one device check.
    void checkHeadsetWith(const char *kept, const char *library)
    {
        plug({entry(3, 0xFF00, 1, 1)});
        write("modules/setting/apConfig.bin", deviceFile(6).toUtf8() + "[headset]\n" + kept);
        conf.Apply(library);
        start();
        checkAndRun();
    }
    // The library's property sets since its log was last reset.
    std::vector<std::string> librarySets()
    {
        std::vector<std::string> out;
        for (const ConfSimCall &call : conf.Calls("PropertyControl"))
            if (call.direction == CONFLIB_SET)
                out.push_back(Describe(call));
        return out;
    }
    size_t checks() const
    {
        size_t n = 0;
        for (const std::string &line : log.Texts())
            n += line.rfind("Device Connect State", 0) == 0;
        return n;
    }
    // Runs the GUI thread's events until cond holds, for a bounded number of rounds.
    template <typename F> bool until(F cond)
    {
        for (int round = 0; round < 200000 && !cond(); ++round)
        {
            QCoreApplication::processEvents();
            std::this_thread::yield();
        }
        return cond();
    }

    QUrl scene = QUrl("qrc:modules/qml/main.qml");
    RecordingTray tray;
    VirtualTimer timer;
    ConfLibSimClient conf{CONFLIB_PATH};
    std::unique_ptr<Widget> widget;
};

TEST_F(WidgetTest, AHeadsetOnBothInterfacesIsFoundAndTheSceneRunsAfter)
{
    plug({entry(3, 0xFF00, 1, 1), entry(3, 0xFF01, 2, 2)});
    start();
    EXPECT_EQ(tray.icons, 1);
    EXPECT_EQ(tray.toolTip, "Halvard Zelko T610");
    ASSERT_NE(tray.menu, nullptr);
    EXPECT_TRUE(tray.menu->styleSheet().endsWith("padding-right: 2px; } "));
    EXPECT_EQ(widget->windowTitle(), "Halvard Zelko T610");
    conf.ResetLog();
    widget->checkDevice();
    EXPECT_EQ(headsetRecord().path, "sim:3:1");
    EXPECT_EQ(headsetRecord().path2, "sim:3:2");
    EXPECT_EQ(widget->hid().connectionBits(), 8u);
    EXPECT_EQ(log.Count("Device Connect State 8"), 1u);
    EXPECT_EQ(log.Count("open device..."), 2u) << "each interface found is logged once";
    EXPECT_EQ(tray.balloons, QStringList{"Info|Detect Device|1|10000"});
    EXPECT_EQ(conf.Calls("CreateDeviceList").size(), 2u);
    EXPECT_FALSE(conf.Calls("PropertyControl").empty()) << "the default pass ran";
    EXPECT_TRUE(calls().isEmpty()) << "initUI and run come after the current event";
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls(), (QStringList{"initUI", "run"}));
}

TEST_F(WidgetTest, NoHeadsetGivesStateZeroAndTheSceneStillRuns)
{
    struct Case
    {
        int records;
        std::vector<HidDeviceInfo> entries;
    };
    for (const Case &c : {Case{6, {entry(3, 0xFF01, 2, 2)}}, Case{6, {}}, Case{3, {entry(3, 0xFF00, 1, 1)}}})
    {
        write("modules/setting/apConfig.bin", deviceFile(c.records).toUtf8());
        sim = std::make_unique<SimHidTransport>(hidCodec());
        plug(c.entries);
        tray.balloons.clear();
        log.Clear();
        start();
        widget->checkDevice();
        EXPECT_EQ(widget->hid().connectionBits(), 0u);
        EXPECT_EQ(headsetRecord().path, "");
        EXPECT_EQ(headsetRecord().path2, "");
        EXPECT_EQ(log.Count("Device Connect State 0"), 1u);
        EXPECT_TRUE(tray.balloons.isEmpty());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(calls(), (QStringList{"initUI", "run"})) << c.records;
        widget.reset();
    }
}

TEST_F(WidgetTest, ThePollStillRunsAfterTheDeviceCheck)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    widget->checkDevice();
    Bytes report(16, 0);
    report[0] = 0xFF;
    report[1] = 0x40;
    sim->queueInput(3, report);
    widget->hid().startPollingUSBVendorCmd();
    EXPECT_TRUE(until([&] { return calls().contains("ylwCtrl 64"); }));
    EXPECT_EQ((widget->hid().getSupportData().toUInt() >> 8) & 0xFF, 0x40u);
    widget->hid().stopPollingUSBVendorCmd();
}

TEST_F(WidgetTest, ABurstOfDeviceChangesGivesOneCheckAfterTheLast)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    ASSERT_EQ(sim::user32::deviceRegistrations().size(), 1u);
    const auto filter = sim::user32::deviceRegistrations()[0].filter;
    EXPECT_EQ(filter.dbcc_size, 32u);
    EXPECT_EQ(filter.dbcc_devicetype, 5u);
    EXPECT_EQ(filter.dbcc_classguid.Data1, 0x4D1E55B2u);
    EXPECT_EQ(filter.dbcc_classguid.Data4[7], 0x30);
    for (WPARAM other : {WPARAM(0x0007), WPARAM(0x8001), WPARAM(0x8003)})
        deviceChange(other);
    EXPECT_FALSE(timer.isActive()) << "only arrival and removal start a check";

    // Five changes 400 ms apart: one check, 2048 ms after the last.
    for (int i = 0; i < 5; ++i)
    {
        if (i > 0)
            timer.advance(400);
        deviceChange(i % 2 ? DBT_DEVICEREMOVECOMPLETE : DBT_DEVICEARRIVAL);
    }
    EXPECT_EQ(timer.intervals, std::vector<int>(5, 2048));
    timer.advance(2047);
    EXPECT_EQ(checks(), 0u);
    timer.advance(1);
    EXPECT_EQ(checks(), 1u);
    timer.advance(60000);
    EXPECT_EQ(checks(), 1u);
    EXPECT_EQ(log.Count("Device Connect State 8"), 1u);
}

// The headset leaves while the status poll runs: after the burst the state is 0, and the poll goes
// on, so the headset's status arrives again once it is back.
TEST_F(WidgetTest, AnUnpluggedHeadsetGivesStateZeroAndThePollGoesOn)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    widget->checkDevice();
    widget->hid().startPollingUSBVendorCmd();
    sim->unplug(3);
    for (int i = 0; i < 3; ++i)
        deviceChange(DBT_DEVICEREMOVECOMPLETE);
    timer.advance(2048);
    EXPECT_EQ(widget->hid().connectionBits(), 0u);
    EXPECT_EQ(headsetRecord().path, "");
    EXPECT_EQ(log.Count("Device Connect State 0"), 1u);

    sim->replug(3);
    deviceChange(DBT_DEVICEARRIVAL);
    timer.advance(2048);
    EXPECT_EQ(widget->hid().connectionBits(), 8u);
    Bytes report(16, 0);
    report[0] = 0xFF;
    report[1] = 0x40;
    sim->queueInput(3, report);
    EXPECT_TRUE(until([&] { return calls().contains("ylwCtrl 64"); }));
    widget->hid().stopPollingUSBVendorCmd();
}

TEST_F(WidgetTest, TrayAndSecondStartsRestoreTheWindowAndQuitEndsTheLoop)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    widget->hide();
    widget->trayIconActivated(QSystemTrayIcon::Trigger);
    QCoreApplication::processEvents();
    EXPECT_FALSE(widget->isVisible());
    widget->trayIconActivated(QSystemTrayIcon::DoubleClick);
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget->isVisible());
    widget->hide();
    widget->receiveMessage("");
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget->isVisible());
    // The window's messages go on to their other handlers: none is ever consumed.
    for (UINT message : {UINT(WM_DEVICECHANGE), UINT(WM_SYSCOMMAND), UINT(WM_COPYDATA)})
        for (WPARAM wParam : {WPARAM(DBT_DEVICEARRIVAL), WPARAM(SC_RESTORE), WPARAM(0)})
            EXPECT_FALSE(
                widget->handleWindowsMessage({widget->nativeWindow(), message, wParam, 0, 0, {0, 0}}));

    QAction *quit = nullptr;
    for (QAction *action : tray.menu->actions())
        if (action->text() == "Quit (&Q)")
            quit = action;
    ASSERT_NE(quit, nullptr);
    widget->hid().startPollingUSBVendorCmd();
    QTimer::singleShot(0, quit, &QAction::trigger);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(sim->openHandles(), 0) << "the poll was stopped and joined";
}

// The window's "_" leaves it minimised: a tray double click brings it back, not minimised and shown,
// and so does a second start, before that start is answered.
TEST_F(WidgetTest, AMinimisedWindowComesBackByTrayAndBySecondStart)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    widget->show();
    const auto minimise = [&]
    {
        QMetaObject::invokeMethod(control(widget->view()->rootObject(), "minimise"), "clicked");
        QCoreApplication::processEvents();
        ASSERT_TRUE(widget->isMinimized());
    };
    minimise();
    widget->trayIconActivated(QSystemTrayIcon::DoubleClick);
    QCoreApplication::processEvents();
    EXPECT_FALSE(widget->isMinimized());
    EXPECT_TRUE(widget->isVisible());

    minimise();
    SingleInstance first("devpanel-restore", nullptr, root);
    SingleInstance second("devpanel-restore", nullptr, root);
    ASSERT_TRUE(second.isRunning());
    QObject::connect(&first, &SingleInstance::messageReceived, widget.get(), &Widget::receiveMessage);
    // The first answers once its receivers are done: the window is back by then, so the second's
    // line says what happened.
    bool minimisedWhenHandled = true;
    QObject::connect(&first, &SingleInstance::messageReceived,
                     [&] { minimisedWhenHandled = widget->isMinimized(); });
    ASSERT_TRUE(second.sendMessage("", 5000));
    EXPECT_FALSE(minimisedWhenHandled);
    EXPECT_TRUE(widget->isVisible());
}

// The tray's menu speaks the scene's language: German from a start in German, and after each choice
// of the language.
TEST_F(WidgetTest, TheTrayMenuFollowsTheScenesLanguage)
{
    write("modules/i18n/de.ini", "[main]\ntotal=10\n9=Beenden (&B)\n");
    write("modules/setting/apConfig.bin",
          deviceFile(6).replace("deviceCount=6\n", "deviceCount=6\nlanguage=de\n").toUtf8());
    start();
    ASSERT_EQ(tray.menu->actions().size(), 1);
    QAction *quit = tray.menu->actions()[0];
    EXPECT_EQ(quit->text().toStdString(), "Beenden (&B)");
    QMetaObject::invokeMethod(control(widget->view()->rootObject(), "lang_en"), "clicked");
    EXPECT_EQ(quit->text().toStdString(), "Quit (&Q)") << "no English file: the built-in text";
    QMetaObject::invokeMethod(control(widget->view()->rootObject(), "lang_de"), "clicked");
    EXPECT_EQ(quit->text().toStdString(), "Beenden (&B)");
}

// One NUL byte in the settings file: the window names the file and the way back, the headset is
// still found from the device list the panel came with, and the file stays as it is until the user
// resets it.
TEST_F(WidgetTest, ADamagedSettingsFileIsNamedAndTheHeadsetStillFound)
{
    plug({entry(3, 0xFF00, 1, 1)});
    QByteArray damaged = deviceFile(6).toUtf8();
    damaged.insert(damaged.indexOf("[3]"), '\0');
    write("modules/setting/apConfig.bin", damaged);
    write("modules/setting/apConfigD.bin", deviceFile(6).toUtf8());
    start();
    checkAndRun();
    EXPECT_EQ(log.Count("Device Connect State 8"), 1u);
    EXPECT_EQ(value("status", "text").toString().toStdString(), "Connected: Headset");
    EXPECT_FALSE(value("noDevice", "visible").toBool());
    EXPECT_TRUE(value("surround", "enabled").toBool()) << "the headset's controls work";
    EXPECT_TRUE(value("damagedSettings", "visible").toBool());
    EXPECT_EQ(value("damagedSettingsText", "text").toString().toStdString(),
              "The settings file modules/setting/apConfig.bin is damaged and cannot be read. “Reset device "
              "settings” replaces it with the settings the panel came with (apConfigD.bin).");
    QMetaObject::invokeMethod(control(widget->view()->rootObject(), "lang_de"), "clicked");
    QObject *light = control(widget->view()->rootObject(), "light");
    light->setProperty("checked", true);
    QMetaObject::invokeMethod(light, "toggled");
    checkAndRun();
    EXPECT_EQ(read("modules/setting/apConfig.bin"), damaged);

    QMetaObject::invokeMethod(control(widget->view()->rootObject(), "resetDamagedSettings"), "clicked");
    EXPECT_EQ(read("modules/setting/apConfig.bin"), deviceFile(6).toUtf8());
    EXPECT_FALSE(value("damagedSettings", "visible").toBool());
}

// With the shipped copy gone too, no device is found: the damaged file's line takes the banner's
// place, above the page's tabs, in either language, and the status line says no device is connected.
TEST_F(WidgetTest, ADamagedSettingsLineLeavesThePageUncovered)
{
    plug({entry(3, 0xFF00, 1, 1)});
    QByteArray damaged = deviceFile(6).toUtf8();
    damaged.insert(damaged.indexOf("[3]"), '\0');
    write("modules/setting/apConfig.bin", damaged);
    QFile german(QString(PANEL_QML_DIR) + "/../modules/i18n/de.ini");
    ASSERT_TRUE(german.open(QIODevice::ReadOnly));
    write("modules/i18n/de.ini", german.readAll());
    start();
    checkAndRun();
    EXPECT_EQ(value("status", "text").toString().toStdString(), "No device connected");
    EXPECT_FALSE(value("noDevice", "visible").toBool());
    auto *line = qobject_cast<QQuickItem *>(control(widget->view()->rootObject(), "damagedSettings"));
    auto *text = qobject_cast<QQuickItem *>(control(widget->view()->rootObject(), "damagedSettingsText"));
    auto *page = qobject_cast<QQuickItem *>(control(widget->view()->rootObject(), "headsetPage"));
    ASSERT_TRUE(line && text && page);
    EXPECT_TRUE(line->isVisible());
    for (const char *language : {"lang_en", "lang_de"})
    {
        QMetaObject::invokeMethod(control(widget->view()->rootObject(), language), "clicked");
        widget->view()->grabFramebuffer(); // lays the scene out as a shown window would be
        const QRectF lineBox = line->mapRectToScene(line->boundingRect());
        const QRectF textBox =
            text->mapRectToScene(QRectF(0, 0, text->width(), text->property("contentHeight").toReal()));
        EXPECT_LE(lineBox.bottom(), page->mapToScene(QPointF(0, 0)).y()) << language;
        EXPECT_TRUE(lineBox.contains(textBox)) << language << ": the text spills out of its line";
    }
}

TEST_F(WidgetTest, HooksReachTheSceneAndCopyDataShowsAWarning)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    InputHooks hooks(0);
    hooks.setKeyboardCallback(&Widget::onKeyboard, widget.get());
    hooks.setMouseCallback(&Widget::onMouse, widget.get());
    sim::user32::injectKey(WM_KEYDOWN, 0x1E, 0); // the A key
    EXPECT_TRUE(calls().isEmpty()) << "queued";
    QCoreApplication::processEvents();
    EXPECT_EQ(calls(), QStringList{"detectKeyboard true 4"});

    // Another program sends a text to the window by its title; it passes the native filter.
    hooks.setCopyDataFilter(&Widget::onCopyData, QCoreApplication::instance(), widget.get());
    auto send = [](ULONG_PTR tag, QByteArray bytes, DWORD count)
    {
        COPYDATASTRUCT record{tag, count, bytes.data()};
        return InputHooks::sendCopyData("Halvard Zelko T610", &record, nullptr);
    };
    const QByteArray text = "Zu heiß";
    EXPECT_EQ(send(kCopyDataTag, text, DWORD(text.size())), 1);
    EXPECT_EQ(tray.warnings, QStringList{"Halvard Zelko T610|Zu heiß"});
    send(9486, text, DWORD(text.size()));
    send(kCopyDataTag, text + '\0' + "x", DWORD(text.size() + 2));
    send(kCopyDataTag, text, DWORD(text.size() - 1)); // cut inside the last character
    send(kCopyDataTag, QByteArray("\xff\xfe"), 2);
    send(kCopyDataTag, QByteArray(), 0);
    COPYDATASTRUCT none{kCopyDataTag, 4, nullptr};
    InputHooks::sendCopyData("Halvard Zelko T610", &none, nullptr);
    Widget::onCopyData(nullptr, widget.get());
    COPYDATASTRUCT good{kCopyDataTag, DWORD(text.size()), const_cast<char *>(text.data())};
    Widget::onCopyData(&good, nullptr);
    Widget::onKeyboard(4, 1, nullptr);
    EXPECT_EQ(tray.warnings.size(), 1) << tray.warnings.join("; ").toStdString();
    hooks.removeHooks();
}

TEST_F(WidgetTest, DamagedStartUpInputLeavesThePanelRunning)
{
    std::mt19937 rng(2727);
    QByteArray random(4096, 0);
    for (char &c : random)
        c = char(rng());
    const std::vector<std::pair<const char *, QByteArray>> files = {
        {"huge", QByteArray(2 * 1024 * 1024, 'a')},
        {"random", random},
        {"cut", "[common]\ndeviceCount=6\n[3"},
    };
    scene = QUrl::fromLocalFile(QString(PANEL_TEST_QML_DIR) + "/probe.qml"); // the scene is not the subject
    plug({entry(3, 0xFF00, 1, 1)});
    for (const auto &[name, bytes] : files)
    {
        write("modules/setting/apConfig.bin", bytes);
        const auto before = snapshot();
        log.Clear();
        start();
        widget->show();
        widget->checkDevice();
        EXPECT_TRUE(widget->isVisible());
        EXPECT_EQ(log.Count("Device Connect State 0"), 1u) << name;
        // Both the device list and the view read it: one line between them.
        EXPECT_EQ(linesWith(log, "apConfig.bin"), 1) << name;
        EXPECT_EQ(linesWith(log, "damaged data file " + path("modules/setting/apConfig.bin") + ":"), 1)
            << name;
        // A language chosen on the damaged file is not written into it.
        widget->view()->setGlobalData("common/language", "de");
        widget.reset();
        EXPECT_EQ(snapshot(), before) << name;
    }
    QFile::remove(path("modules/setting/apConfig.bin"));
    const auto before = snapshot();
    log.Clear();
    sim::user32::failRegisterDeviceNotification(true);
    sim::user32::failHookInstall(WH_KEYBOARD_LL, true);
    start(root + "/no-such-library");
    InputHooks hooks(0);
    EXPECT_EQ(hooks.keyboardHook(), nullptr);
    widget->show();
    widget->checkDevice();
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(log.Count("Device Connect State 0"), 1u);
    EXPECT_EQ(linesWith(log, "apConfig.bin missing"), 1);
    EXPECT_EQ(log.Count("hInpOutDll == NULL"), 1u);
    EXPECT_EQ(linesWith(log, "device notifications unavailable"), 1);
    widget.reset();
    EXPECT_EQ(snapshot(), before);
}

// A scenario of the wrong shape is refused in one line, and the panel runs on without devices.
TEST_F(WidgetTest, ABadHidScenarioStartsThePanelWithNoDevice)
{
    scene = QUrl::fromLocalFile(QString(PANEL_TEST_QML_DIR) + "/probe.qml");
    for (const QByteArray &json :
         {QByteArray(R"({"devices": 5})"),
          QByteArray(
              R"({"devices": [{"family": 560, "entries": [{"path": "sim:3:1", "vid": "1003", "pid": "1",
                          "usagePage": "ff00", "usage": "1"}]}]})")})
    {
        write("scenario.json", json);
        log.Clear();
        qputenv("DEVPANEL_HID_BACKEND", ("sim:" + path("scenario.json")).toUtf8());
        const std::unique_ptr<HidTransport> transport = makeHidTransport();
        qunsetenv("DEVPANEL_HID_BACKEND");
        start(CONFLIB_PATH, transport.get());
        widget->checkDevice();
        EXPECT_EQ(widget->hid().connectionBits(), 0u) << json.constData();
        EXPECT_EQ(log.Count("Device Connect State 0"), 1u);
        EXPECT_EQ(linesWith(log, "HID scenario"), 1) << json.constData();
        widget.reset();
    }
}

namespace
{
// Sets a scalar volume in the library stand-in directly, as the system's mixer would have left it.
void setLibraryVolume(uint32_t handle, int32_t channel, float scalar)
{
    QLibrary library(CONFLIB_PATH);
    ASSERT_TRUE(library.load());
    const auto property = reinterpret_cast<PropertyControlProc>(library.resolve("PropertyControl"));
    ASSERT_NE(property, nullptr);
    alignas(8) unsigned char value[CONFLIB_BUFFER_BYTES] = {};
    alignas(8) int32_t param[CONFLIB_BUFFER_BYTES / 4] = {channel};
    std::memcpy(value, &scalar, sizeof scalar);
    void *valueAddress = value, *paramAddress = param;
    ASSERT_EQ(
        property(DevInfo{handle, 0, 0, 1}, u"VolumeScalarControl", &valueAddress, &paramAddress, CONFLIB_SET),
        0);
}
} // namespace

// The volume sliders open at the headset's volumes and read as a user means them: the right end is
// loud and "+" louder; the library gets the bridge's percent of the level, truncated.
TEST_F(WidgetTest, VolumeSlidersOpenAtTheHeadsetsVolumesAndPlusIsLouder)
{
    plug({entry(3, 0xFF00, 1, 1)});
    // Master and channels apart, so that the locked sliders are seen to take the master volume.
    setLibraryVolume(0x10, -1, 0.8f);
    setLibraryVolume(0x10, 0, 0.6f);
    setLibraryVolume(0x10, 1, 0.7f);
    setLibraryVolume(0x20, -1, 0.3f);
    start();
    checkAndRun();
    QQuickItem *scene = widget->view()->rootObject();
    ASSERT_NE(scene, nullptr);
    QObject *left = control(scene, "playLeft"), *right = control(scene, "playRight");
    QObject *micLeft = control(scene, "micLeft"), *micRight = control(scene, "micRight");
    ASSERT_TRUE(left && right && micLeft && micRight);
    EXPECT_EQ(left->property("value").toDouble(), 80);
    EXPECT_EQ(right->property("value").toDouble(), 80);
    EXPECT_EQ(micLeft->property("value").toDouble(), 30);
    EXPECT_EQ(micRight->property("value").toDouble(), 30);

    const auto click = [&](const QString &name)
    {
        QObject *button = control(scene, name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    };
    const auto sets = [&]
    {
        std::vector<std::string> out;
        for (const ConfSimCall &call : conf.Calls("PropertyControl"))
            if (call.direction == CONFLIB_SET && PropertyName(call) == "VolumeScalarControl")
                out.push_back(Describe(call));
        conf.ResetLog();
        return out;
    };
    // Locked: one master volume, and both sides move together.
    conf.ResetLog();
    click("playLeftPlus");
    EXPECT_EQ(sets(), std::vector<std::string>{"render set VolumeScalarControl(-1,0,0)=0.81"});
    EXPECT_EQ(right->property("value").toDouble(), 81);
    click("playRightMinus");
    click("playRightMinus");
    EXPECT_EQ(sets(), (std::vector<std::string>{"render set VolumeScalarControl(-1,0,0)=0.8",
                                                "render set VolumeScalarControl(-1,0,0)=0.79"}));
    EXPECT_EQ(left->property("value").toDouble(), 79);
    click("micRightPlus");
    EXPECT_EQ(sets(), std::vector<std::string>{"capture set VolumeScalarControl(-1,0,0)=0.31"});
    EXPECT_EQ(micLeft->property("value").toDouble(), 31);
    click("micLeftMinus");
    click("micLeftMinus");
    EXPECT_EQ(sets(), (std::vector<std::string>{"capture set VolumeScalarControl(-1,0,0)=0.3",
                                                "capture set VolumeScalarControl(-1,0,0)=0.29"}));
    EXPECT_EQ(micRight->property("value").toDouble(), 29);

    // The ends are silence and full volume; a level between steps is truncated, never rounded up.
    const auto moveTo = [&](QObject *slider, double level)
    {
        slider->setProperty("value", level);
        QMetaObject::invokeMethod(slider, "moved");
    };
    moveTo(left, 0);
    moveTo(left, 100);
    moveTo(left, 80.6);
    EXPECT_EQ(sets(), (std::vector<std::string>{"render set VolumeScalarControl(-1,0,0)=0",
                                                "render set VolumeScalarControl(-1,0,0)=1",
                                                "render set VolumeScalarControl(-1,0,0)=0.8"}));

    // Unlocked: each side its own channel.
    control(scene, "volumeLock")->setProperty("checked", false);
    moveTo(right, 25);
    EXPECT_EQ(sets(), (std::vector<std::string>{"render set VolumeScalarControl(0,0,0)=0.8",
                                                "render set VolumeScalarControl(1,0,0)=0.25"}));
    EXPECT_EQ(left->property("value").toDouble(), 80.6);

    // Each device check places the sliders again from what the headset now holds; unlocked, each
    // side shows its own channel.
    setLibraryVolume(0x10, -1, 0.9f);
    setLibraryVolume(0x10, 0, 0.45f);
    setLibraryVolume(0x10, 1, 0.55f);
    setLibraryVolume(0x20, -1, 0.65f);
    checkAndRun();
    EXPECT_EQ(left->property("value").toDouble(), 45);
    EXPECT_EQ(right->property("value").toDouble(), 55);
    EXPECT_EQ(micLeft->property("value").toDouble(), 65);
    EXPECT_EQ(micRight->property("value").toDouble(), 65);
}

// A volume the library could not read is never shown or sent: its sliders wait, disabled and dimmed,
// for a device check that reads it, at start as at any later check.
TEST_F(WidgetTest, VolumeSlidersTheLibraryCouldNotReadWaitDisabled)
{
    plug({entry(3, 0xFF00, 1, 1)});
    const auto volumes = [](float play, float mic)
    {
        for (int32_t channel : {-1, 0, 1})
            setLibraryVolume(0x10, channel, play);
        setLibraryVolume(0x20, -1, mic);
    };
    volumes(0.8f, 0.3f);
    conf.Apply("fail get VolumeScalarControl");
    start();
    checkAndRun();
    QQuickItem *scene = widget->view()->rootObject();
    ASSERT_NE(scene, nullptr);
    const char *const sliders[] = {"playLeft", "playRight", "micLeft", "micRight"};
    // Each slider's level, led by "off" while it cannot be used; only a usable slider is undimmed.
    const auto shown = [&]
    {
        std::vector<std::string> out;
        for (const char *name : sliders)
        {
            QObject *slider = control(scene, name);
            const bool usable = slider->property("enabled").toBool();
            EXPECT_EQ(slider->property("opacity").toDouble() == 1, usable) << name;
            out.push_back((usable ? "" : "off ") + std::to_string(slider->property("value").toInt()));
        }
        return out;
    };
    using Shown = std::vector<std::string>;
    const auto volumeSets = [&]
    {
        size_t n = 0;
        for (const ConfSimCall &call : conf.Calls("PropertyControl"))
            n += call.direction == CONFLIB_SET && PropertyName(call) == "VolumeScalarControl";
        conf.ResetLog();
        return n;
    };
    EXPECT_EQ(shown(), (Shown{"off 0", "off 0", "off 0", "off 0"}));
    // Nothing is sent while the library could take it but no check has read the volumes yet.
    conf.Reset();
    volumes(0.8f, 0.3f);
    conf.ResetLog();
    for (const char *button : {"playLeftPlus", "playRightMinus", "micLeftPlus", "micRightMinus"})
        QMetaObject::invokeMethod(control(scene, button), "clicked");
    EXPECT_EQ(volumeSets(), 0u) << "a level never read is never sent";

    // The next check that reads the volumes places the sliders and lets them be used.
    checkAndRun();
    EXPECT_EQ(shown(), (Shown{"80", "80", "30", "30"}));
    conf.ResetLog();
    QMetaObject::invokeMethod(control(scene, "micLeftPlus"), "clicked");
    EXPECT_EQ(volumeSets(), 1u);

    // A later check that cannot read them, or finds the library without its devices, takes them away
    // again: the headset may have changed meanwhile.
    for (const char *fault : {"fail get VolumeScalarControl", "count render 0"})
    {
        SCOPED_TRACE(fault);
        conf.Reset();
        volumes(0.5f, 0.5f);
        checkAndRun();
        ASSERT_EQ(shown(), (Shown{"50", "50", "50", "50"}));
        conf.Apply(fault);
        volumes(0.2f, 0.2f);
        checkAndRun();
        EXPECT_EQ(shown(), (Shown{"off 50", "off 50", "off 50", "off 50"}));
    }

    // A check that reads the master but not the right channel: locked, the pair shows the master it
    // sends; unlocked, the pair waits, for each of its sends carries both channels. The failing call
    // is the channel's read-back, found in the calls of a check made just before.
    conf.Reset();
    volumes(0.6f, 0.4f);
    conf.ResetLog();
    checkAndRun();
    const std::vector<ConfSimCall> calls = conf.Calls();
    size_t rightRead = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].direction == CONFLIB_GET && calls[i].handle == 0x10 && calls[i].param[0] == 1 &&
            PropertyName(calls[i]) == "VolumeScalarControl")
            rightRead = i + 1;
    ASSERT_NE(rightRead, 0u);
    for (const bool locked : {true, false})
    {
        control(scene, "volumeLock")->setProperty("checked", locked);
        conf.ResetLog();
        conf.Apply("fail call " + std::to_string(rightRead));
        checkAndRun();
        EXPECT_EQ(shown(),
                  locked ? (Shown{"60", "60", "40", "40"}) : (Shown{"off 60", "off 60", "40", "40"}));
    }
}

// The Sound and Voice tabs open at what the headset runs, read at the device check, before any of
// their controls is sent; a band change then sends the bands as shown, with the changed one, once.
TEST_F(WidgetTest, EqualiserAndVoiceOpenAtTheHeadsetsSettings)
{
    plug({entry(3, 0xFF00, 1, 1)});
    conf.Apply(
        "answer EQ_Slider1 6\nanswer EQ_Slider2 -4\nanswer EQ_Slider3 3\nanswer Enable_EQ_GFX 1\n"
        "answer Enable_VOICECLARITY_LFX 1\nanswer VOICECLARITY_LEVEL 7\n"
        "answer VOICECLARITY_NOISESUPP_LEVEL 6\nanswer Enable_MAGICVOICE 1\nanswer MagicVoice_Selection 3");
    start();
    checkAndRun();
    ASSERT_NE(widget->view()->rootObject(), nullptr);
    EXPECT_EQ(value("eqBand1", "value").toInt(), 6);
    EXPECT_EQ(value("eqBand2", "value").toInt(), -4);
    EXPECT_EQ(value("eqBand3", "value").toInt(), 3);
    EXPECT_EQ(value("eqBand4", "value").toInt(), 0);
    EXPECT_EQ(value("eqBand1Value", "text").toString().toStdString(), "+6 dB");
    EXPECT_EQ(value("eqBand2Value", "text").toString().toStdString(), "-4 dB");
    EXPECT_EQ(value("eqBand4Value", "text").toString().toStdString(), "0 dB");
    EXPECT_TRUE(value("eqEnable", "checked").toBool());
    EXPECT_TRUE(value("clarity", "checked").toBool());
    EXPECT_EQ(value("clarityLevel", "stepValue").toInt(), 197) << "level 7";
    EXPECT_EQ(value("clarityNoise", "stepValue").toInt(), 117) << "level 6";
    EXPECT_TRUE(value("changer", "checked").toBool());
    EXPECT_EQ(value("changerMode", "current").toInt(), 3) << "Robot";

    // One click on the 125 Hz band: its press and release both report the move, one send goes out.
    QObject *band = control(widget->view()->rootObject(), "eqBand3");
    conf.ResetLog();
    band->setProperty("value", 5);
    QMetaObject::invokeMethod(band, "moved");
    QMetaObject::invokeMethod(band, "moved");
    EXPECT_EQ(librarySets(),
              (std::vector<std::string>{"render set EQ_Slider1=6", "render set EQ_Slider2=-4",
                                        "render set EQ_Slider3=5", "render set EQ_Slider4=0",
                                        "render set EQ_Slider5=0", "render set EQ_Slider6=0",
                                        "render set EQ_Slider7=0", "render set EQ_Slider8=0",
                                        "render set EQ_Slider9=0", "render set EQ_Slider10=0"}));

    // A later check places what it reads; a value it cannot read leaves its control as it was.
    conf.Apply("fail both MagicVoice_Selection\nanswer EQ_Slider1 -2\nanswer VOICECLARITY_NOISESUPP_LEVEL 2");
    checkAndRun();
    EXPECT_EQ(value("eqBand1", "value").toInt(), -2);
    EXPECT_EQ(value("eqBand3", "value").toInt(), 5);
    EXPECT_EQ(value("clarityNoise", "stepValue").toInt(), 38) << "level 2";
    EXPECT_EQ(value("changerMode", "current").toInt(), 3);
    EXPECT_TRUE(value("changer", "checked").toBool());
}

// A property the check can neither read nor set, or could not read but its default pass set to 0,
// shows off or its default, not what the panel kept; the light's stop report says it does not run.
TEST_F(WidgetTest, AnEffectTheCheckCanNeitherReadNorSetShowsOff)
{
    struct Case
    {
        const char *kept, *library;
        bool clarity;
        int clarityStep;
    };
    for (const Case &c :
         {Case{"voice=1, 3, 1, 1, 2\neq=1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5\n",
               "fail both MagicVoice_Selection\nfail both Enable_EQ_GFX\nanswer VOICECLARITY_LEVEL 5\n"
               "answer Enable_VOICECLARITY_LFX 1",
               true, 65},
          // The default pass set what it could not read to 0.
          Case{"voice=1, 3, 1, 1, 2\neq=1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5\n",
               "fail get Enable_VOICECLARITY_LFX\nfail get Enable_EQ_GFX\nfail get EQ_Slider10\n"
               "fail get Enable_MAGICVOICE\nfail get MagicVoice_Selection\nfail both EQ_Slider9",
               false, -1},
          // The changer unknown to the library, kept on at "Robot".
          Case{"voice=0, -1, 0, 1, 3\n", "fail both Enable_MAGICVOICE\nfail both MagicVoice_Selection", false,
               -1},
          // A library that knows none of the effects.
          Case{"voice=1, 3, 4, 1, 3\neq=1, 6, 0, 0, 0, 0, 0, 0, 0, 4, 0\n", "fail both *", false, -1}})
    {
        SCOPED_TRACE(c.library);
        sim = std::make_unique<SimHidTransport>(hidCodec());
        conf.Reset();
        checkHeadsetWith(c.kept, c.library);
        ASSERT_NE(widget->view()->rootObject(), nullptr);
        EXPECT_FALSE(value("changer", "checked").toBool());
        EXPECT_EQ(value("changerMode", "current").toInt(), 0) << "Man: no mode was ever read";
        EXPECT_FALSE(value("eqEnable", "checked").toBool());
        for (const char *band : {"eqBand1", "eqBand9", "eqBand10"})
            EXPECT_EQ(value(band, "value").toInt(), 0) << band;
        EXPECT_EQ(value("clarity", "checked").toBool(), c.clarity);
        EXPECT_EQ(value("clarityLevel", "stepValue").toInt(), c.clarityStep);

        sim->clearLog();
        QObject *light = control(widget->view()->rootObject(), "light");
        light->setProperty("checked", true);
        QMetaObject::invokeMethod(light, "toggled");
        std::vector<Bytes> writes;
        for (const SimLogEntry &e : sim->log())
            if (e.dir == SimDir::Write && e.device == 3)
                writes.push_back(e.bytes);
        ASSERT_EQ(writes.size(), 4u);
        EXPECT_EQ(Bytes(writes[0].begin(), writes[0].begin() + 7),
                  (Bytes{0xFF, 0x02, uint8_t(c.clarity), 0, 0, 0, 0}));
        widget.reset();
    }
}

// A clarity level on none of the sliders' steps (the start-up default 0, an odd background level)
// holds no position: whatever step the user then moves to is sent, the one the handle rests at too.
TEST_F(WidgetTest, AClarityLevelOffTheStepsSendsTheNextMove)
{
    plug({entry(3, 0xFF00, 1, 1)});
    conf.Apply("answer VOICECLARITY_LEVEL 0\nanswer VOICECLARITY_NOISESUPP_LEVEL 5");
    start();
    checkAndRun();
    ASSERT_NE(widget->view()->rootObject(), nullptr);
    const auto moveTo = [&](const char *name, int position)
    {
        QObject *slider = control(widget->view()->rootObject(), name);
        slider->setProperty("position", position);
        QMetaObject::invokeMethod(slider, "moved");
        QMetaObject::invokeMethod(slider, "moved");
    };
    conf.ResetLog();
    moveTo("clarityLevel", 0);
    moveTo("clarityNoise", 3);
    EXPECT_EQ(librarySets(), (std::vector<std::string>{"render set VOICECLARITY_LEVEL=4",
                                                       "render set VOICECLARITY_NOISESUPP_LEVEL=6"}));
}

// What a device check reads is shown, not kept: a start with no change leaves the settings as they
// were. The user's next change of an effect keeps what the controls show, what was read included, so
// a later start without the headset shows it; one whose reads fail shows what the headset is known to
// run: nothing.
TEST_F(WidgetTest, WhatTheCheckReadIsKeptWithTheUsersNextChange)
{
    const char *const answers =
        "answer Enable_EQ_GFX 1\nanswer EQ_Slider2 -4\nanswer Enable_VOICECLARITY_LFX 1\n"
        "answer VOICECLARITY_LEVEL 7\nanswer Enable_MAGICVOICE 1\nanswer MagicVoice_Selection 3";
    checkHeadsetWith("voice=0, 1, 1, 0, 1\neq=0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0\n", answers);
    EXPECT_TRUE(value("changer", "checked").toBool()) << "shown as read";
    const auto startWith = [&](const char *library)
    {
        widget.reset();
        conf.Reset();
        conf.Apply(library);
        start();
        checkAndRun();
    };
    startWith("fail both *");
    ASSERT_NE(widget->view()->rootObject(), nullptr);
    EXPECT_FALSE(value("changer", "checked").toBool()) << "as kept";
    EXPECT_EQ(value("eqBand2", "value").toInt(), 0);

    startWith(answers);
    QObject *noise = control(widget->view()->rootObject(), "clarityNoise");
    noise->setProperty("position", 2);
    QMetaObject::invokeMethod(noise, "moved");
    startWith("fail both *");
    EXPECT_FALSE(value("eqEnable", "checked").toBool());
    EXPECT_FALSE(value("clarity", "checked").toBool());
    EXPECT_FALSE(value("changer", "checked").toBool());
    widget.reset();
    sim = std::make_unique<SimHidTransport>(hidCodec()); // no headset
    start();
    checkAndRun();
    EXPECT_TRUE(value("eqEnable", "checked").toBool());
    EXPECT_EQ(value("eqBand2", "value").toInt(), -4);
    EXPECT_TRUE(value("clarity", "checked").toBool());
    EXPECT_EQ(value("clarityLevel", "stepValue").toInt(), 197) << "level 7";
    EXPECT_EQ(value("clarityNoise", "stepValue").toInt(), 78) << "the step set";
    EXPECT_TRUE(value("changer", "checked").toBool());
    EXPECT_EQ(value("changerMode", "current").toInt(), 3);
}

// A start, its device checks and what they read write nothing: the settings file stays byte for byte
// as the user left it, comments and order included, and so does a choice of what the file holds. A
// changed setting changes its one value in the text.
TEST_F(WidgetTest, OnlyAChangedSettingIsWrittenAndOnlyItsValue)
{
    plug({entry(3, 0xFF00, 1, 1)});
    QString devices = deviceFile(6);
    devices.replace("deviceCount=6\n", "deviceCount=6\n; the panel's language\nlanguage = en ; or de\n");
    const QByteArray file = "; set by hand: nothing here may get lost\n[light]\nheadsetOn=0\n\n[headset]\n"
                            "voice=1, 3, 1, 1, 2\neq=0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5\n\n" +
                            devices.toUtf8() + "; the end\n";
    write("modules/setting/apConfig.bin", file);
    conf.Apply("answer Enable_EQ_GFX 1\nanswer EQ_Slider2 -4\nanswer VOICECLARITY_LEVEL 7");
    start();
    checkAndRun();
    ASSERT_NE(widget->view()->rootObject(), nullptr);
    ASSERT_EQ(value("eqBand2", "value").toInt(), -4) << "the check read the headset";
    checkAndRun();
    QMetaObject::invokeMethod(control(widget->view()->rootObject(), "lang_en"), "clicked");
    widget.reset();
    EXPECT_EQ(read("modules/setting/apConfig.bin").toStdString(), file.toStdString());

    start();
    checkAndRun();
    QMetaObject::invokeMethod(control(widget->view()->rootObject(), "lang_de"), "clicked");
    QObject *light = control(widget->view()->rootObject(), "light");
    light->setProperty("checked", true);
    QMetaObject::invokeMethod(light, "toggled");
    widget.reset();
    QByteArray changed = file;
    changed.replace("language = en ; or de", "language = de ; or de").replace("headsetOn=0", "headsetOn=1");
    EXPECT_EQ(read("modules/setting/apConfig.bin").toStdString(), changed.toStdString());
}

// An empty settings file, or one without its device list, is named damaged in the window, and the
// headset is found through the shipped copy; the file is left as it was.
TEST_F(WidgetTest, AnEmptySettingsFileIsNamedAndTheHeadsetStillFound)
{
    plug({entry(3, 0xFF00, 1, 1)});
    write("modules/setting/apConfigD.bin", deviceFile(6).toUtf8());
    for (const QByteArray &bytes : {QByteArray(), QByteArray("\n"), QByteArray("[common]\nlanguage=de\n")})
    {
        SCOPED_TRACE(bytes.toStdString());
        write("modules/setting/apConfig.bin", bytes);
        start();
        checkAndRun();
        EXPECT_EQ(value("status", "text").toString().toStdString(), "Connected: Headset");
        EXPECT_TRUE(value("damagedSettings", "visible").toBool());
        EXPECT_TRUE(value("damagedSettingsText", "text")
                        .toString()
                        .startsWith("The settings file modules/setting/apConfig.bin is damaged"));
        widget.reset();
        EXPECT_EQ(read("modules/setting/apConfig.bin"), bytes);
    }
}

// A window restored behind the toolkit's back, then hidden, comes back on screen at a tray double
// click or a second start, which is told what the window then is.
TEST_F(WidgetTest, AWindowTheToolkitThinksRestoredComesBackOnScreen)
{
    plug({entry(3, 0xFF00, 1, 1)});
    start();
    widget->show();
    const auto restoredBehindTheToolkitsBackThenClosed = [&]
    {
        click("minimise");
        QCoreApplication::processEvents();
        ASSERT_TRUE(widget->windowHandle()->windowStates() & Qt::WindowMinimized);
        widget->overrideWindowState(Qt::WindowNoState);
        ASSERT_FALSE(widget->isMinimized()) << "the widget says normal while its window is iconic";
        click("close");
        ASSERT_FALSE(widget->isVisible());
    };
    const auto onScreen = [&]
    {
        return widget->isVisible() && !widget->isMinimized() &&
               !(widget->windowHandle()->windowStates() & Qt::WindowMinimized);
    };
    restoredBehindTheToolkitsBackThenClosed();
    widget->trayIconActivated(QSystemTrayIcon::DoubleClick);
    QCoreApplication::processEvents();
    EXPECT_TRUE(onScreen());

    restoredBehindTheToolkitsBackThenClosed();
    SingleInstance first("devpanel-restore", nullptr, root);
    SingleInstance second("devpanel-restore", nullptr, root);
    ASSERT_TRUE(second.isRunning());
    widget->serve(first);
    const SingleInstance::Answer answer = second.request("", 5000);
    EXPECT_TRUE(onScreen());
    EXPECT_EQ(std::string(Widget::secondStartLine(answer)),
              "devpanel is already running: its window was restored and brought to the front");

    // A window that stays minimised whatever the restore did: the line says so.
    QObject::connect(&first, &SingleInstance::messageReceived, widget.get(),
                     [&] { widget->showMinimized(); });
    EXPECT_EQ(std::string(Widget::secondStartLine(second.request("", 5000))),
              "devpanel is already running, but its window could not be brought on screen");
}

// A read-only settings file is named in the window, in the language shown, and stays as it is; one
// others may write is not.
TEST_F(WidgetTest, AReadOnlySettingsFileIsNamed)
{
    QFile german(QString(PANEL_QML_DIR) + "/../modules/i18n/de.ini");
    ASSERT_TRUE(german.open(QIODevice::ReadOnly));
    write("modules/i18n/de.ini", german.readAll());
    plug({entry(3, 0xFF00, 1, 1)});
    const QByteArray file = deviceFile(6).toUtf8();
    const QString settings = path("modules/setting/apConfig.bin");
    // Another user's file that all but its owner may write: a change is kept (chown needs root).
    if (::chown(QFile::encodeName(settings).constData(), 4242, 4242) == 0)
    {
        QFile::setPermissions(settings, QFile::ReadOwner | QFile::ReadGroup | QFile::WriteGroup |
                                            QFile::ReadOther | QFile::WriteOther);
        start();
        checkAndRun();
        EXPECT_FALSE(value("damagedSettings", "visible").toBool()) << "a file others may write";
        click("lang_de");
        EXPECT_FALSE(value("damagedSettings", "visible").toBool());
        widget.reset();
        EXPECT_TRUE(read("modules/setting/apConfig.bin").contains("language=de"));
        write("modules/setting/apConfig.bin", file);
    }

    QFile::setPermissions(settings, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    start();
    checkAndRun();
    EXPECT_TRUE(value("damagedSettings", "visible").toBool());
    EXPECT_FALSE(value("resetDamagedSettings", "visible").toBool());
    EXPECT_EQ(damagedLine(), "The settings file modules/setting/apConfig.bin cannot be written: what you "
                             "change here is not kept.");
    click("lang_de");
    EXPECT_EQ(damagedLine(),
              "Die Einstellungsdatei modules/setting/apConfig.bin kann nicht geschrieben werden: "
              "Änderungen hier werden nicht gespeichert.");
    widget.reset();
    EXPECT_EQ(read("modules/setting/apConfig.bin"), file);
    QFile::setPermissions(settings, QFile::ReadOwner | QFile::WriteOwner);
}

// After a reset the window is the new file, not the choices made meanwhile; a reset that cannot run
// says why and keeps the file.
TEST_F(WidgetTest, AResetLeavesTheWindowAsTheNewFileAndOneThatCannotRunSaysSo)
{
    plug({entry(3, 0xFF00, 1, 1)});
    QByteArray damaged = deviceFile(6).toUtf8();
    damaged.insert(damaged.indexOf("[3]"), '\0');
    write("modules/setting/apConfig.bin", damaged);
    start();
    checkAndRun();
    click("resetDamagedSettings");
    EXPECT_EQ(damagedLine(),
              "Not reset: the settings the panel came with (modules/setting/apConfigD.bin) are missing "
              "or damaged.");
    EXPECT_TRUE(value("resetDamagedSettings", "visible").toBool()) << "the way back stays";
    EXPECT_EQ(read("modules/setting/apConfig.bin"), damaged);

    // The user's choices while the file keeps none: German, the light on, a red static light.
    write("modules/i18n/de.ini", "[main]\ntotal=10\n9=Beenden (&B)\n[headset]\ntotal=1\n0=Klang\n");
    click("lang_de");
    QObject *light = control(widget->view()->rootObject(), "light");
    light->setProperty("checked", true);
    QMetaObject::invokeMethod(light, "toggled");
    control(widget->view()->rootObject(), "headsetLight")->setProperty("brightness", 100);
    ASSERT_EQ(value("tab_Klang", "text").toString().toStdString(), "Klang");
    const QByteArray shipped = deviceFile(6).toUtf8() + "[light]\nheadset=1, 200, 50, 0, 0, 0, 255, 0\n";
    write("modules/setting/apConfigD.bin", shipped);
    click("resetDamagedSettings");
    EXPECT_EQ(read("modules/setting/apConfig.bin"), shipped);
    EXPECT_FALSE(value("damagedSettings", "visible").toBool());
    EXPECT_FALSE(value("light", "checked").toBool());
    EXPECT_EQ(value("headsetLight", "brightness").toInt(), 200);
    EXPECT_NE(control(widget->view()->rootObject(), "tab_Sound"), nullptr)
        << "English, as the new file has no language";
    EXPECT_EQ(tray.menu->actions()[0]->text().toStdString(), "Quit (&Q)");

    // A folder where the settings file should be.
    widget.reset();
    QFile::remove(path("modules/setting/apConfig.bin"));
    QDir().mkpath(path("modules/setting/apConfig.bin"));
    start();
    checkAndRun();
    click("resetDamagedSettings");
    EXPECT_EQ(damagedLine(), "Not reset: the settings file modules/setting/apConfig.bin cannot be replaced.");
    EXPECT_TRUE(QFileInfo(path("modules/setting/apConfig.bin")).isDir());
}
