// The production scene as devpanel shows it, over the simulated devices and the library stand-in,
// worked through its controls as a user works them.
#pragma once

#include "view_fixture.h"

#include <QCoreApplication>
#include <QMouseEvent>

// The German texts the tests ask for; every other text keeps its built-in English form.
inline constexpr char kGerman[] =
    "[light]\ntotal=13\n0=Licht\n1=Helligkeit\n2=Tempo\n3=Bunt\n4=Umgekehrt\n5=Aus\n"
    "6=Statisch\n7=Atmen\n8=Welle\n9=Zyklus\n10=Reaktiv\n11=Kreise\n12=Blitz\n"
    "[profile]\ntotal=3\n0=Profil\n1=Profile\n2=Neuer Name\n";

class SceneTest : public ViewTest
{
protected:
    void SetUp() override
    {
        ViewTest::SetUp();
        write("modules/i18n/de.ini", kGerman);
    }
    // The scene as devpanel shows it, on the mouse page.
    void start()
    {
        build(560, QUrl("qrc:modules/qml/main.qml"));
        ASSERT_NE(scene(), nullptr);
        QMetaObject::invokeMethod(scene(), "showPage", Q_ARG(QVariant, "mouse"));
        rig->sim.clearLog();
        conf.ResetLog();
    }
    // The headset page with the headset connected, as a device check that found it leaves the scene,
    // on one of its tabs ("Sound", "Voice", "Volume", "Light").
    void headsetTab(const QString &tab)
    {
        rig->hid->setConnectionBits(1u << 3);
        QMetaObject::invokeMethod(scene(), "initUI");
        QMetaObject::invokeMethod(scene(), "showPage", Q_ARG(QVariant, "headset"));
        click("tab_" + tab);
    }
    // A press and release of the left button at a point of a control, delivered through the window.
    void mouseClick(const QString &name, QPointF at)
    {
        auto *item = qobject_cast<QQuickItem *>(find(name));
        ASSERT_NE(item, nullptr);
        const QPointF p = item->mapToScene(at);
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        {
            QMouseEvent event(type, p, p, view().mapToGlobal(p.toPoint()), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(&view(), &event);
        }
    }
    QObject *find(const QString &name)
    {
        QObject *found = control(scene(), name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // A drop-down entry picked as a user picks it: the list shows it, then says so.
    void pick(const char *list, int index)
    {
        QObject *box = find(list);
        box->setProperty("currentIndex", index);
        QMetaObject::invokeMethod(box, "activated", Q_ARG(int, index));
    }
    void click(const QString &name) { QMetaObject::invokeMethod(find(name), "clicked"); }
    void move(const QString &name, const char *property, double value)
    {
        QObject *slider = find(name);
        slider->setProperty(property, value);
        QMetaObject::invokeMethod(slider, "moved");
    }
    void toggle(const QString &name, bool on)
    {
        QObject *box = find(name);
        box->setProperty("checked", on);
        QMetaObject::invokeMethod(box, "toggled");
    }
    // The mouse's profile names as name.bin holds them, joined by "|".
    std::string storedNames()
    {
        QStringList names;
        for (const QVariant &name : view().getNameList(2, 1))
            names << name.toString();
        return names.join("|").toStdString();
    }
    int shown(const char *list) { return find(list)->property("currentIndex").toInt(); }
    std::string shownText(const char *list)
    {
        return find(list)->property("displayText").toString().toStdString();
    }
    // The files as they are once the open settings have written what they hold.
    std::map<std::string, std::string> settled()
    {
        QCoreApplication::processEvents();
        return snapshot();
    }
    // The mouse's light report (06H): its effect byte.
    int mouseEffectSent()
    {
        const auto sent = commands(1);
        return sent.empty() ? -1 : sent.back()[2];
    }
};
