// The headset page of the production scene through its controls: the switches read back from the
// headset, the clarity sliders from a level on none of their steps, the light's reports, and the
// line a companion program that did not start leaves.
#include "scene_fixture.h"

#include <QQuickItem>

namespace
{
// The controls a user can work inside item: switches, buttons, sliders and lists, each once.
void collectControls(QQuickItem *item, std::vector<QQuickItem *> &out)
{
    if (!item->isVisible())
        return;
    if (item->inherits("QQuickAbstractButton") || item->inherits("QQuickSlider") ||
        item->inherits("QQuickComboBox"))
    {
        out.push_back(item);
        return;
    }
    for (QQuickItem *child : item->childItems())
        collectControls(child, out);
}

// The point of a horizontal slider that stands for one of its positions.
QPointF pointOf(QObject *slider, double position)
{
    const auto *handle = slider->property("handle").value<QQuickItem *>();
    const double from = slider->property("from").toDouble(), to = slider->property("to").toDouble();
    const double width = slider->property("availableWidth").toDouble() - handle->width();
    return {slider->property("leftPadding").toDouble() + handle->width() / 2 +
                (position - from) / (to - from) * width,
            slider->property("height").toDouble() / 2};
}
} // namespace

// The 7.1 switch shows what the headset runs once its three steps are read back: on stays on, off
// stays off, and a switch the headset does not take shows as it runs.
TEST_F(SceneTest, TheSurroundSwitchShowsWhatItsReadBackFinds)
{
    start();
    const auto flip = [&](bool on)
    {
        conf.ResetLog();
        toggle("surround", on);
        return find("surround")->property("checked").toBool();
    };
    EXPECT_TRUE(flip(true));
    EXPECT_EQ(library(), (std::vector<std::string>{"render get VirtualSurroundEffectControl(4,-1,0)",
                                                   "render set VirtualSurroundEffectControl(4,-1,0)=1",
                                                   "render get VirtualSurroundEffectControl(4,1,0)",
                                                   "render set VirtualSurroundEffectControl(4,1,0)=0",
                                                   "render get VirtualSurroundEffectControl(4,0,0)",
                                                   "render set VirtualSurroundEffectControl(4,0,0)=1",
                                                   "render get VirtualSurroundEffectControl(0,0,0)"}));
    EXPECT_FALSE(flip(false));
    EXPECT_TRUE(flip(true));
    EXPECT_FALSE(flip(false));
    conf.Apply("fail set VirtualSurroundEffectControl");
    EXPECT_FALSE(flip(true)) << "the headset still runs it off";
}

// A clarity level on none of a slider's steps shows a dash, the handle at the left end: one click
// there sends the lowest step, and one on another step sends that step, once.
TEST_F(SceneTest, FromTheDashEveryClarityStepIsOneClickAway)
{
    start();
    headsetTab("Voice");
    struct Slider
    {
        const char *name;
        int step;
        std::vector<std::string> sent; // at the first step, then at `step`
    };
    for (const Slider &s :
         {Slider{"clarityLevel", 3, {"render set VOICECLARITY_LEVEL=4", "render set VOICECLARITY_LEVEL=7"}},
          Slider{
              "clarityNoise",
              9,
              {"render set VOICECLARITY_NOISESUPP_LEVEL=0", "render set VOICECLARITY_NOISESUPP_LEVEL=18"}}})
    {
        SCOPED_TRACE(s.name);
        const QString slider = QString(s.name) + "Slider";
        for (const int at : {0, s.step})
        {
            // Levels 0 and 5 are on none of the steps.
            const QVariantList voice = {1, 0, 5, 0, 0};
            QMetaObject::invokeMethod(scene(), "setEffects", Q_ARG(QVariant, QVariantList()),
                                      Q_ARG(QVariant, voice));
            ASSERT_TRUE(find(s.name)->property("none").toBool());
            conf.ResetLog();
            mouseClick(slider, pointOf(find(slider), at));
            EXPECT_EQ(library(" set "), std::vector<std::string>{s.sent[at == 0 ? 0 : 1]}) << "at " << at;
            EXPECT_FALSE(find(s.name)->property("none").toBool());
        }
        // Shown on a step, a click on the step shown sends nothing again.
        conf.ResetLog();
        mouseClick(slider, pointOf(find(slider), s.step));
        EXPECT_TRUE(library(" set ").empty());
    }
}

// The headset refuses the clarity level: one click at the slider's end sends that end's level once,
// and the handle goes back to what the headset holds, on no step.
TEST_F(SceneTest, OneClickOnARefusedClaritySliderSendsOneSet)
{
    start();
    conf.Apply("fail set VOICECLARITY_LEVEL");
    headsetTab("Voice");
    const QVariantList voice = {0, 0, 0, 0, 0}; // level 0: on no step
    QMetaObject::invokeMethod(scene(), "setEffects", Q_ARG(QVariant, QVariantList()), Q_ARG(QVariant, voice));
    ASSERT_TRUE(find("clarityLevel")->property("none").toBool());
    conf.ResetLog();
    mouseClick("clarityLevelSlider", pointOf(find("clarityLevelSlider"), 5));
    EXPECT_EQ(library(" set "), std::vector<std::string>{"render set VOICECLARITY_LEVEL=9"});
    EXPECT_TRUE(find("clarityLevel")->property("none").toBool());
    EXPECT_EQ(find("clarityLevel")->property("position").toInt(), 0);
}

// A light change tells the headset which of its effects run, as the panel shows them: read from the
// headset or last set here; 0 only for one that is off.
TEST_F(SceneTest, ALightChangeCarriesTheEffectsThePanelShows)
{
    start();
    toggle("light", true);
    const auto stopReport = [&]
    {
        rig->sim.clearLog();
        move("headsetLightSpeed", "value", 109);
        const auto writes = rig->of(SimDir::Write, 3);
        EXPECT_EQ(writes.size(), 4u);
        return writes.empty() ? Bytes() : Bytes(writes[0].begin(), writes[0].begin() + 7);
    };
    EXPECT_EQ(stopReport(), (Bytes{0xFF, 0x02, 0, 0, 0, 0, 0}));
    conf.Apply("answer Enable_ENC_LFX 1\nanswer MuteControl 1");
    QMetaObject::invokeMethod(scene(), "run");
    EXPECT_EQ(stopReport(), (Bytes{0xFF, 0x02, 0, 0, 1, 0, 1})) << "noise reduction and mute, as read";
    toggle("clarity", true);
    toggle("surround", true);
    toggle("changer", true);
    EXPECT_EQ(stopReport(), (Bytes{0xFF, 0x02, 1, 1, 1, 1, 1}));
    toggle("noise", false);
    toggle("changer", false);
    toggle("micMute", false);
    EXPECT_EQ(stopReport(), (Bytes{0xFF, 0x02, 1, 1, 0, 0, 0}));
}

// Every control on the headset's Light tab changes what goes to the headset, from a light that is
// on, static, grey and one step below full brightness: colourful and reverse, for which the headset's
// reports have no place, are not there.
TEST_F(SceneTest, TheHeadsetsLightTabHasNoControlThatSendsNothing)
{
    start();
    headsetTab("Light");
    std::vector<QQuickItem *> controls;
    collectControls(qobject_cast<QQuickItem *>(find("light"))->parentItem(), controls);
    ASSERT_GE(controls.size(), 20u) << "the switch, the list, three swatches' worth of sliders...";
    QObject *light = find("headsetLight");
    QObject *colour = find("headsetLightColour");
    const auto sent = [&]
    {
        std::vector<Bytes> writes = rig->of(SimDir::Write, 3);
        rig->sim.clearLog();
        return writes;
    };
    for (QQuickItem *control : controls)
    {
        const std::string what = std::string(control->metaObject()->className()) + " \"" +
                                 control->property("text").toString().toStdString() + "\" " +
                                 control->objectName().toStdString();
        find("light")->setProperty("checked", true);
        light->setProperty("effect", 1);
        light->setProperty("brightness", 218 * 0.9);
        light->setProperty("speed", 109);
        for (const char *level : {"r", "g", "b"})
            colour->setProperty(level, 128);
        sent();
        QMetaObject::invokeMethod(scene(), "sendHeadsetLight");
        const std::vector<Bytes> before = sent();
        ASSERT_EQ(before.size(), 4u);

        if (control->inherits("QQuickSlider"))
        {
            const double from = control->property("from").toDouble(), to = control->property("to").toDouble();
            control->setProperty("value", control->property("value").toDouble() == from ? to : from);
            QMetaObject::invokeMethod(control, "moved");
        }
        else if (control->inherits("QQuickComboBox"))
        {
            const int next =
                (control->property("currentIndex").toInt() + 1) % control->property("count").toInt();
            control->setProperty("currentIndex", next);
            QMetaObject::invokeMethod(control, "activated", Q_ARG(int, next));
        }
        else if (control->property("checkable").toBool())
        {
            control->setProperty("checked", !control->property("checked").toBool());
            QMetaObject::invokeMethod(control, "toggled");
        }
        else
            QMetaObject::invokeMethod(control, "clicked");
        const std::vector<Bytes> after = sent();
        EXPECT_EQ(after.size(), 4u) << what;
        EXPECT_TRUE(after != before) << what << " sends nothing new";
    }
}

// "Equaliser…" and "Firmware update" say in a line when their program did not start; one that
// starts leaves the line empty.
TEST_F(SceneTest, AProgramThatCannotStartIsNamedUnderItsButton)
{
    start();
    // The devices here name no type, so no updater is theirs.
    click("mouseFirmware");
    EXPECT_EQ(find("mouseFirmwareMessage")->property("text").toString().toStdString(),
              "Not started: the update program is missing or cannot be run");
    EXPECT_TRUE(launcher.started.empty());

    headsetTab("Sound");
    click("equaliserProgram");
    EXPECT_EQ(find("equaliserMessage")->property("text").toString().toStdString(),
              "Not started: the equaliser program is missing or cannot be run");
    write("headset_EQUALIZE.exe", "");
    click("equaliserProgram");
    EXPECT_EQ(find("equaliserMessage")->property("text").toString().toStdString(), "");
    EXPECT_EQ(launcher.started.size(), 1u);
}

// A switch the headset refuses and a voice changer its library does not know show what the headset
// holds once the click is read back: off. They are kept off, and the light's stop report says they
// do not run. A refused band snaps back to the level read.
TEST_F(SceneTest, AnEffectTheHeadsetDoesNotTakeShowsOffAndGoesAsOff)
{
    start();
    conf.Apply(
        "fail both Enable_MAGICVOICE\nfail both MagicVoice_Selection\nfail set Enable_VOICECLARITY_LFX\n"
        "fail set Enable_EQ_GFX\nfail set EQ_Slider3\nanswer EQ_Slider3 -2");
    headsetTab("Voice");
    toggle("changer", true);
    EXPECT_FALSE(find("changer")->property("checked").toBool());
    QMetaObject::invokeMethod(find("changerMode"), "chosen", Q_ARG(int, 3));
    EXPECT_EQ(find("changerMode")->property("current").toInt(), 0) << "Man: no mode was ever read";
    toggle("clarity", true);
    EXPECT_FALSE(find("clarity")->property("checked").toBool());
    click("tab_Sound");
    toggle("eqEnable", true);
    EXPECT_FALSE(find("eqEnable")->property("checked").toBool());
    move("eqBand3", "value", 7);
    EXPECT_EQ(find("eqBand3")->property("value").toInt(), -2);
    EXPECT_EQ(find("eqBand3Value")->property("text").toString().toStdString(), "-2 dB");

    // Clarity, its levels (0 is on no step of the first), the background level, the changer, its mode.
    EXPECT_EQ(view().getGlobalData("headset/voice").toStringList(), (QStringList{"0", "-1", "0", "0", "0"}));
    EXPECT_EQ(view().getGlobalData("headset/eq").toStringList().mid(0, 4),
              (QStringList{"0", "0", "0", "-2"}));
    rig->sim.clearLog();
    toggle("light", true);
    const auto writes = rig->of(SimDir::Write, 3);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(Bytes(writes[0].begin(), writes[0].begin() + 7), (Bytes{0xFF, 0x02, 0, 0, 0, 0, 0}));
}

// The Light tab says in a line when its reports did not reach the headset, in the language shown,
// and clears it when they do. Its levels show as 0..10, and a step button at the end of its slider
// sends nothing again.
TEST_F(SceneTest, TheLightTabNamesReportsThatDidNotGoAndShowsItsLevels)
{
    write("modules/i18n/de.ini", QByteArray(kGerman) + "[headset]\ntotal=28\n27=Nicht gesendet\n");
    start();
    headsetTab("Light");
    const auto line = [&] { return find("lightMessage")->property("text").toString().toStdString(); };
    rig->sim.addFault(3, {SimStep::Write, SimFaultKind::Fail});
    move("headsetLightSpeed", "value", 218);
    EXPECT_EQ(line(), "Not sent: the headset did not take the light's reports");
    click("lang_de");
    EXPECT_EQ(line(), "Nicht gesendet");
    move("headsetLightSpeed", "value", 0);
    EXPECT_EQ(line(), "");

    const auto shownLevel = [&](const char *slider)
    { return find(QString(slider) + "Value")->property("text").toString().toStdString(); };
    EXPECT_EQ(shownLevel("headsetLightSpeed"), "0");
    move("headsetLightBrightness", "value", 218);
    EXPECT_EQ(shownLevel("headsetLightBrightness"), "10");
    click("headsetLightBrightnessMinus");
    EXPECT_EQ(shownLevel("headsetLightBrightness"), "9");
    rig->sim.clearLog();
    click("headsetLightSpeedMinus");
    click("headsetLightBrightnessPlus");
    click("headsetLightBrightnessPlus");
    EXPECT_EQ(rig->of(SimDir::Write, 3).size(), 4u) << "one change: the first plus";
    EXPECT_EQ(shownLevel("headsetLightBrightness"), "10");
}

// A line under a button that could not start its program follows the language shown.
TEST_F(SceneTest, ANotStartedLineFollowsTheLanguage)
{
    write("modules/i18n/de.ini", QByteArray(kGerman) + "[main]\ntotal=9\n8=Nicht gestartet\n"
                                                       "[headset]\ntotal=27\n26=Equalizer nicht gestartet\n");
    start();
    click("mouseFirmware");
    headsetTab("Sound");
    click("equaliserProgram");
    click("lang_de");
    EXPECT_EQ(find("mouseFirmwareMessage")->property("text").toString().toStdString(), "Nicht gestartet");
    EXPECT_EQ(find("equaliserMessage")->property("text").toString().toStdString(),
              "Equalizer nicht gestartet");
}
