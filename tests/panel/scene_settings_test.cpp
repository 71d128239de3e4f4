// The production scene's choices and settings as a user makes them through its controls: what each
// list shows against what the panel acts on, across a language switch and a rename; the colour
// swatches; the headset light's "Off"; and what is kept for the next start.
#include "scene_fixture.h"

#include <QCoreApplication>
#include <QRegularExpression>

// Every list keeps its choice in a property of its own: a switch of language changes the texts, not
// the choice, and sends and writes nothing but the language; the next change sends the choice.
TEST_F(SceneTest, ChoicesSurviveALanguageSwitchWhichSendsAndWritesNothingElse)
{
    start();
    pick("mouseLightEffect", 3);    // Wave
    pick("keyboardLightEffect", 2); // Breathing
    pick("headsetLightEffect", 2);
    pick("mousepadLightEffect", 4);
    pick("profileChoice", 4);
    pick("copyTarget", 6);
    ASSERT_EQ(scene()->property("profile").toInt(), 4);
    click("lang_en");
    const auto before = settled();
    rig->sim.clearLog();
    conf.ResetLog();

    const auto expectChoices = [&](const char *language)
    {
        SCOPED_TRACE(language);
        EXPECT_EQ(shown("mouseLightEffect"), 3);
        EXPECT_EQ(shown("keyboardLightEffect"), 2);
        EXPECT_EQ(shown("headsetLightEffect"), 2);
        EXPECT_EQ(shown("mousepadLightEffect"), 4);
        EXPECT_EQ(shown("profileChoice"), 4);
        EXPECT_EQ(shown("copyTarget"), 6);
        EXPECT_EQ(scene()->property("profile").toInt(), 4);
        EXPECT_EQ(rig->traffic(), 0) << "a language switch sends nothing";
        EXPECT_TRUE(library().empty());
    };
    click("lang_de");
    expectChoices("de");
    EXPECT_EQ(shownText("mouseLightEffect"), "Welle");
    EXPECT_EQ(shownText("profileChoice"), "Profil 5");
    EXPECT_EQ(shownText("copyTarget"), "Profil 7");
    click("lang_en");
    expectChoices("en");
    EXPECT_EQ(shownText("mouseLightEffect"), "Wave");
    EXPECT_EQ(settled(), before) << "only the language was written, and it is back at en";

    // The next change sends the effect chosen, not the list's first.
    move("mouseLightBrightness", "value", 100);
    EXPECT_EQ(mouseEffectSent(), 3);
}

// A rename changes the names the lists show; the profile and copy target stay, and only the typed
// name is stored: the others stay placeholders, shown in the language of the moment.
TEST_F(SceneTest, ARenameKeepsTheChoicesAndStoresOnlyTheTypedName)
{
    start();
    pick("profileChoice", 3);
    pick("copyTarget", 8);
    click("lang_de");
    QObject *name = find("profileName");
    name->setProperty("text", "Sniper");
    QMetaObject::invokeMethod(name, "accepted");
    EXPECT_EQ(name->property("text").toString().toStdString(), "") << "the field is ready for the next name";
    EXPECT_EQ(shown("profileChoice"), 3);
    EXPECT_EQ(shownText("profileChoice"), "Sniper");
    EXPECT_EQ(shown("copyTarget"), 8);
    EXPECT_EQ(shownText("copyTarget"), "Profil 9");
    EXPECT_EQ(storedNames(), "|||Sniper");

    // Back in English every other profile has its English placeholder; a second name keeps the first.
    click("lang_en");
    pick("profileChoice", 0);
    name->setProperty("text", "Daily");
    QMetaObject::invokeMethod(name, "accepted");
    EXPECT_EQ(storedNames(), "Daily|||Sniper");
    const QStringList names = scene()->property("profileNames").toStringList();
    ASSERT_EQ(names.size(), 10);
    EXPECT_EQ(names[0], "Daily");
    EXPECT_EQ(names[3], "Sniper");
    EXPECT_EQ(names[4], "Profile 5");
    EXPECT_EQ(shown("copyTarget"), 8);

    // Copy goes to the target shown.
    view().setDataList("mouseKeyMatrix/1", {2, 0, 9});
    QCoreApplication::processEvents();
    click("profileCopy");
    EXPECT_EQ(read("modules/setting/p9.bin"), read("modules/setting/p1.bin"));
    EXPECT_FALSE(read("modules/setting/p9.bin").isEmpty());
}

// The name list the panel ships names no profile: each shows its placeholder in the language chosen.
TEST_F(SceneTest, TheShippedNameListHoldsNoNames)
{
    QFile shipped(PANEL_QML_DIR "/../modules/setting/name.bin");
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    write("modules/setting/name.bin", shipped.readAll());
    start();
    click("lang_de");
    const QStringList names = scene()->property("profileNames").toStringList();
    ASSERT_EQ(names.size(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(names[i], QString("Profil %1").arg(i + 1));
}

// A swatch sets the colour and sends it, as the sliders do.
TEST_F(SceneTest, ASwatchSendsItsColour)
{
    start();
    click("mouseLightColourSwatch6"); // orange
    const Bytes colours = written(1);
    ASSERT_GE(colours.size(), 3u);
    EXPECT_EQ(Bytes(colours.begin(), colours.begin() + 3), (Bytes{255, 128, 0}));
    QObject *colour = find("mouseLightColour");
    EXPECT_EQ(colour->property("g").toInt(), 128);

    // The headset's light takes it too, scaled by its brightness (full here).
    toggle("light", true);
    rig->sim.clearLog();
    click("headsetLightColourSwatch2"); // blue
    const auto writes = rig->of(SimDir::Write, 3);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(Bytes(writes[2].begin(), writes[2].begin() + 5), (Bytes{0xFF, 0x04, 0x00, 0xB0, 0x00}));
}

// "Off" in the headset's effect list turns the light dark: the light-on element cleared, which the
// bridge sends as mode 1 without colour; another effect with the light on shows its colour.
TEST_F(SceneTest, OffTurnsTheHeadsetLightDark)
{
    start();
    toggle("light", true);
    pick("headsetLightEffect", 0);
    rig->sim.clearLog();
    move("headsetLightBrightness", "value", 218);
    auto writes = rig->of(SimDir::Write, 3);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1][1], 0x03);
    EXPECT_EQ(writes[1][2], 1) << "mode 1";
    EXPECT_EQ(Bytes(writes[2].begin() + 1, writes[2].begin() + 5), (Bytes{0x04, 0, 0, 0})) << "no colour";

    pick("headsetLightEffect", 1);
    rig->sim.clearLog();
    move("headsetLightBrightness", "value", 218);
    writes = rig->of(SimDir::Write, 3);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1][2], 1);
    EXPECT_EQ(Bytes(writes[2].begin() + 1, writes[2].begin() + 5), (Bytes{0x04, 0, 0, 0xB0})) << "red";
}

// What the user sets on the lights, the equaliser and the voice effects is there at the next start,
// placed before anything is sent; a damaged kept value leaves that control at its default.
TEST_F(SceneTest, LightEqualiserAndVoiceSettingsSurviveARestart)
{
    start();
    pick("mouseLightEffect", 2);
    move("mouseLightSpeed", "value", 50);
    click("mouseLightColourSwatch5");
    toggle("light", true);
    pick("headsetLightEffect", 3);
    move("headsetLightBrightness", "value", 120);
    toggle("eqEnable", true);
    move("eqBand2", "value", -5);
    move("eqBand10", "value", 7);
    toggle("clarity", true);
    move("clarityLevel", "position", 3);
    move("clarityNoise", "position", 2);
    toggle("changer", true);
    QMetaObject::invokeMethod(find("changerMode"), "chosen", Q_ARG(int, 2));

    // A new program reads the file's text, not what this one's settings objects still hold.
    teardownWindow();
    // Kept as the settings files keep any list: plain values, readable by hand.
    const QByteArray kept = read("modules/setting/apConfig.bin");
    EXPECT_TRUE(kept.contains("eq=1, 0, -5, 0, 0, 0, 0, 0, 0, 0, 7\n")) << kept.constData();
    EXPECT_TRUE(kept.contains("voice=1, 3, 2, 1, 2\n")) << kept.constData();
    EXPECT_TRUE(kept.contains("mouse=2, 218, 50, 0, 0, 0, 255, 255\n")) << kept.constData();
    write("modules/setting/apConfig.bin", read("modules/setting/apConfig.bin") + "\n");
    build(560, QUrl("qrc:modules/qml/main.qml"));
    ASSERT_NE(scene(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(library(" set ").empty()) << "nothing is sent at start";
    EXPECT_EQ(rig->traffic(), 0) << "no report goes out at start";
    EXPECT_EQ(shown("mouseLightEffect"), 2);
    EXPECT_EQ(find("mouseLightSpeed")->property("value").toInt(), 50);
    EXPECT_EQ(find("mouseLightColour")->property("b").toInt(), 255);
    EXPECT_EQ(find("mouseLightColour")->property("r").toInt(), 0);
    EXPECT_TRUE(find("light")->property("checked").toBool());
    EXPECT_EQ(shown("headsetLightEffect"), 3);
    EXPECT_EQ(find("headsetLightBrightness")->property("value").toInt(), 120);
    EXPECT_TRUE(find("eqEnable")->property("checked").toBool());
    EXPECT_EQ(find("eqBand2")->property("value").toInt(), -5);
    EXPECT_EQ(find("eqBand10")->property("value").toInt(), 7);
    EXPECT_EQ(find("eqBand1")->property("value").toInt(), 0);
    EXPECT_TRUE(find("clarity")->property("checked").toBool());
    EXPECT_EQ(find("clarityLevel")->property("stepValue").toInt(), 197);
    EXPECT_EQ(find("clarityNoise")->property("stepValue").toInt(), 78);
    EXPECT_TRUE(find("changer")->property("checked").toBool());
    EXPECT_EQ(find("changerMode")->property("current").toInt(), 2);

    // The next band change sends the kept bands with it.
    conf.ResetLog();
    move("eqBand1", "value", 4);
    const auto sets = library(" set ");
    ASSERT_EQ(sets.size(), 10u);
    EXPECT_EQ(sets[0], "render set EQ_Slider1=4");
    EXPECT_EQ(sets[1], "render set EQ_Slider2=-5");
    EXPECT_EQ(sets[9], "render set EQ_Slider10=7");

    // Kept values out of range, or not a list of the right length, are left aside.
    view().setGlobalData("headset/eq", QVariantList{1, 2, 3});
    view().setGlobalData("headset/voice", QVariantList{1, 9, 2, 1, 2});
    view().setGlobalData("light/mouse", QVariantList{2, 300, 50, 0, 0, 0, 255, 255});
    build(560, QUrl("qrc:modules/qml/main.qml"));
    ASSERT_NE(scene(), nullptr);
    EXPECT_FALSE(find("eqEnable")->property("checked").toBool());
    EXPECT_EQ(find("eqBand2")->property("value").toInt(), 0);
    EXPECT_FALSE(find("clarity")->property("checked").toBool());
    EXPECT_EQ(shown("mouseLightEffect"), 1);
    EXPECT_EQ(find("mouseLightBrightness")->property("value").toInt(), 218);

    // An entry left empty in the file's text is no 0: its whole list is left aside too.
    teardownWindow();
    QString text = QString::fromUtf8(read("modules/setting/apConfig.bin"));
    text.replace(QRegularExpression("^eq=.*$", QRegularExpression::MultilineOption),
                 "eq=1, , 0, 0, 0, 0, 0, 0, 0, 0, 7");
    text.replace(QRegularExpression("^voice=.*$", QRegularExpression::MultilineOption),
                 "voice=1, 3,  , 1, 2");
    ASSERT_TRUE(text.contains("eq=1, , 0") && text.contains("voice=1, 3,  ,")) << text.toStdString();
    write("modules/setting/apConfig.bin", text.toUtf8());
    build(560, QUrl("qrc:modules/qml/main.qml"));
    ASSERT_NE(scene(), nullptr);
    EXPECT_FALSE(find("eqEnable")->property("checked").toBool());
    EXPECT_EQ(find("eqBand10")->property("value").toInt(), 0);
    EXPECT_FALSE(find("clarity")->property("checked").toBool());
}
