// One key of an INI settings file changed in its text, so that a write keeps what the panel does not
// own: comments, blank lines, the order of sections and keys, other values as they were written, and
// the file's line ends. The text is read as QSettings reads it (logical lines, quotes, escapes,
// comments after ";"), and a value is written as QSettings writes it, so QSettings reads it back.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// A key's line as QSettings writes it (INI format, default codec): its section as named in the
// header ("General" for a key without one), the key and the value, each escaped as in the file.
struct SettingLine
{
    QByteArray section;
    QByteArray key;
    QByteArray value;
    bool operator==(const SettingLine &) const = default;
};

// How QSettings writes key = value; nullopt when it cannot (no key, or no scratch file to write).
std::optional<SettingLine> settingLine(const QString &key, const QVariant &value);

// `text` (a file QSettings reads without error) with the line's key set to its value. Every line of
// that key in every occurrence of its section takes the value, whatever QSettings makes of repeats;
// only the value's text changes there, the key, the blanks around "=" and a comment after it stay. A
// key the file lacks goes after the last key of its section's last occurrence; a section the file
// lacks goes at its end, after a blank line. Lines added end as the file's first line does.
QByteArray withSetting(const QByteArray &text, const SettingLine &line);
