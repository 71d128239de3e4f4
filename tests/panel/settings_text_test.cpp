// One setting changed in the text of a settings file, and the global settings written that way: QSettings
// reads the new value and every other key as before, and the text around the value is the user's.
#include "panel/settings_text.h"
#include "panel_data_fixture.h"

#include <QDateTime>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <csignal>
#include <random>

namespace
{
// Every key of an INI text as QSettings reads it; null when it reads the text with an error.
std::optional<QVariantMap> keysOf(const QByteArray &text)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("f.ini"));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return std::nullopt;
    file.close();
    QSettings settings(file.fileName(), QSettings::IniFormat);
    QVariantMap keys;
    for (const QString &key : settings.allKeys())
        keys[key] = settings.value(key);
    if (settings.status() != QSettings::NoError)
        return std::nullopt;
    return keys;
}

// The keys QSettings itself leaves when it sets the value in the text (and rewrites all of it).
QVariantMap keysAfterSetting(const QByteArray &text, const QString &key, const QVariant &value)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("f.ini"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    QSettings(file.fileName(), QSettings::IniFormat).setValue(key, value);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return keysOf(file.readAll()).value_or(QVariantMap());
}

// The process's file size limit lowered for a scope: a write past it stops short, as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{bytes, m_old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int) = SIG_DFL;
};

QByteArray set(const QByteArray &text, const QString &key, const QVariant &value)
{
    const std::optional<SettingLine> line = settingLine(key, value);
    EXPECT_TRUE(line.has_value()) << key.toStdString();
    return line ? withSetting(text, *line) : text;
}
} // namespace

TEST(SettingsText, OnlyTheValueChangesAndANewKeyJoinsItsSection)
{
    struct Case
    {
        const char *text, *key;
        QVariant value;
        const char *expected;
    };
    const Case cases[] = {
        // The blanks around "=" and a comment after the value stay; a comment line is no key.
        {"[a]\n;k=0\nk = 1 ; note\nj=2\n", "a/k", 5, "[a]\n;k=0\nk = 5 ; note\nj=2\n"},
        // A quoted value over two lines becomes one.
        {"[a]\nk=\"x\ny\"\nj=2\n", "a/k", "z", "[a]\nk=z\nj=2\n"},
        // After the last key of the section's last occurrence, not after the next section's comment.
        {"[a]\nk=1\n; b's\n[b]\nx=1\n[a]\nm=2 ;m\n\n", "a/n", 3,
         "[a]\nk=1\n; b's\n[b]\nx=1\n[a]\nm=2 ;m\nn=3\n\n"},
        {"[a]\n\n[b]\n", "a/n", 3, "[a]\nn=3\n\n[b]\n"},
        // Every occurrence of a repeated key takes the value.
        {"[a]\nk=1\n[a]\nk=2\n", "a/k", 3, "[a]\nk=3\n[a]\nk=3\n"},
        // A new section at the end, after a blank line; the file's own line ends.
        {"[a]\nk=1", "b/x", QVariantList{1, 2}, "[a]\nk=1\n\n[b]\nx=1, 2\n"},
        {"[a]\r\nk=1\r\n", "a/j", 2, "[a]\r\nk=1\r\nj=2\r\n"},
        {"", "a/k", "v", "[a]\nk=v\n"},
        // Keys outside any section, and the section that names them.
        {"top=1\n[a]\nk=1\n", "top", 2, "top=2\n[a]\nk=1\n"},
        {"top=1\n[a]\nk=1\n", "more", 2, "top=1\nmore=2\n[a]\nk=1\n"},
        {"[a]\nk=1\n[GENERAL]\nx=1\n", "x", 2, "[a]\nk=1\n[GENERAL]\nx=2\n"},
        // A key on the line of a byte order mark keeps the mark in its name.
        {"\xEF\xBB\xBFk=1\n[a]\n", "k", 2, "\xEF\xBB\xBFk=1\nk=2\n[a]\n"},
        // A value QSettings must quote and escape.
        {"[a]\nk=1\n", "a/k", "x; \"y\", z\\", "[a]\nk=\"x; \\\"y\\\", z\\\\\"\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        const QByteArray out = set(c.text, c.key, c.value);
        EXPECT_EQ(out.toStdString(), c.expected);
        EXPECT_EQ(keysOf(out), keysAfterSetting(c.text, c.key, c.value)) << "as QSettings reads it";
    }
    // A header after a byte order mark, as Windows editors write it, is its section's, not one to add
    // again at the end (QSettings reads the keys there, though it reports the mark as a format error).
    EXPECT_EQ(set("\xEF\xBB\xBF[a]\r\nk=1\r\n", "a/k", 2).toStdString(), "\xEF\xBB\xBF[a]\r\nk=2\r\n");
    EXPECT_EQ(set("\xEF\xBB\xBF [a]\nk=1\n", "a/j", 2).toStdString(), "\xEF\xBB\xBF [a]\nk=1\nj=2\n");
    EXPECT_FALSE(settingLine("", 1).has_value());
}

// Texts built of sections, keys, comments, blank lines, quoted values, escapes and repeats: QSettings
// reads the edited text as it reads the text it writes itself for the same change.
TEST(SettingsText, AnyTextReadsAsQSettingsOwnWrite)
{
    std::mt19937 rng(53);
    const auto pick = [&](const std::vector<QByteArray> &from) { return from[rng() % from.size()]; };
    const std::vector<QByteArray> sections = {"[a]", "[b]", "[ a ]", "[General]", "[%General]"};
    const std::vector<QByteArray> keys = {"k", "j", "k2", "n"};
    const std::vector<QByteArray> values = {"1",          "1, 2, 3",        " spaced ", "\"q;uoted\"",
                                            "a\\\\b",     "\"two\nlines\"", "x ; note", "",
                                            "@Invalid()", "\"=\""};
    const std::vector<QByteArray> ends = {"\n", "\r\n"};
    const std::vector<QVariant> newValues = {7, "text", "a;b", QVariantList{4, 5}, "", "\"q\""};
    int checked = 0;
    for (int round = 0; round < 400; ++round)
    {
        const QByteArray eol = pick(ends);
        QByteArray text;
        for (int line = int(rng() % 12); line > 0; --line)
        {
            switch (rng() % 5)
            {
            case 0:
                text += pick(sections) + eol;
                break;
            case 1:
                text += "; " + pick(keys) + "=c" + eol;
                break;
            case 2:
                text += eol;
                break;
            default:
                text += pick(keys) + (rng() % 2 ? " = " : "=") + pick(values) + eol;
            }
        }
        if (rng() % 4 == 0)
            text.chop(eol.size());
        if (!keysOf(text))
            continue; // not a file the panel would write to
        const QString key = QString(rng() % 3 == 0 ? "" : rng() % 2 ? "a/" : "b/") + pick(keys);
        const QVariant value = newValues[rng() % newValues.size()];
        SCOPED_TRACE(text.toStdString() + "| set " + key.toStdString());
        ASSERT_EQ(keysOf(set(text, key, value)), keysAfterSetting(text, key, value));
        ++checked;
    }
    EXPECT_GT(checked, 300);
}

// The global settings are written only when a value changes, then at once, and read back as written;
// a file damaged since it was opened is left as it is.
TEST_F(PanelDataTest, GlobalSettingsAreWrittenOnlyWhenAValueChanges)
{
    const QByteArray hand = "; mine\n[common]\nlanguage = de\n[headset]\nvoice=1,3, 2,1 ,2\n";
    write("modules/setting/apConfig.bin", hand);
    PanelData &d = open();
    const QDateTime stamp = QFileInfo(path("modules/setting/apConfig.bin")).lastModified();
    EXPECT_TRUE(d.setGlobalData("common/language", "de"));
    EXPECT_TRUE(d.setGlobalData("headset/voice", QVariantList{1, 3, 2, 1, 2}))
        << "the same list, written otherwise";
    EXPECT_EQ(read("modules/setting/apConfig.bin"), hand);
    EXPECT_EQ(QFileInfo(path("modules/setting/apConfig.bin")).lastModified(), stamp);

    // Values of one size in a row, faster than the file's time stamp moves: each is read back.
    for (const char *language : {"en", "fr", "de", "en"})
    {
        EXPECT_TRUE(d.setGlobalData("common/language", language));
        EXPECT_EQ(d.getGlobalData("common/language").toString(), language);
    }
    EXPECT_EQ(read("modules/setting/apConfig.bin"),
              "; mine\n[common]\nlanguage = en\n[headset]\nvoice=1,3, 2,1 ,2\n");

    QFile file(path("modules/setting/apConfig.bin"));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(QByteArray("x=\0", 3));
    file.close();
    const QByteArray damaged = read("modules/setting/apConfig.bin");
    EXPECT_FALSE(d.setGlobalData("common/language", "de"));
    EXPECT_EQ(read("modules/setting/apConfig.bin"), damaged);

    // A missing file and folder: the first write makes them.
    data.reset();
    std::filesystem::remove_all(dir / "modules");
    PanelData &fresh = open();
    EXPECT_TRUE(fresh.setGlobalData("light/headsetOn", 1));
    EXPECT_EQ(read("modules/setting/apConfig.bin"), "[light]\nheadsetOn=1\n");
}

// A write that does not reach the disk whole leaves the user's file as it was, and no part of the new
// one beside it; the panel goes on with the value the file holds, and a later write succeeds.
TEST_F(PanelDataTest, AGlobalSettingThatCannotBeWrittenWholeLeavesTheFile)
{
    // Longer than the scratch files a write makes on its way (a value's line, QSettings' lock).
    const QByteArray comment = "; written by hand" + QByteArray(400, '.') + "\n";
    const QByteArray hand = comment + "[common]\nlanguage=en\n";
    write("modules/setting/apConfig.bin", hand);
    PanelData &d = open();
    const auto before = snapshot();
    bool written;
    {
        const FileSizeLimit full(rlim_t(hand.size()));
        written = d.setGlobalData("common/language", "english");
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(d.getGlobalData("common/language").toString().toStdString(), "en");

    EXPECT_TRUE(d.setGlobalData("common/language", "english"));
    EXPECT_EQ(read("modules/setting/apConfig.bin"), comment + "[common]\nlanguage=english\n");
}
