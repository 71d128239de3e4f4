#include "panel/settings_text.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace
{
// QSettings compares INI keys and sections without case on Windows and macOS only.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One logical line as QSettings reads it: blanks before it and whole comment lines are skipped; a
// line end inside quotes or after "\" continues it; a ";" outside quotes ends it (a comment follows).
struct LogicalLine
{
    int start = 0, end = 0; // [start, end)
    int equals = -1;        // the first "=" outside quotes, or -1
};

// The logical line from pos on; pos moves past it. False at the end of the text.
bool nextLine(const QByteArray &text, int &pos, LogicalLine &line)
{
    const int n = text.size();
    int start = pos;
    while (start < n && isBlank(text[start]))
        ++start;
    int i = start, equals = -1;
    bool inQuotes = false;
    while (i < n)
    {
        const char c = text[i++];
        if (c == '=')
        {
            if (!inQuotes && equals < 0)
                equals = i - 1;
        }
        else if (c == '\n' || c == '\r')
        {
            if (i == start + 1)
                ++start; // the end of a comment line just skipped
            else if (!inQuotes)
            {
                --i;
                break;
            }
        }
        else if (c == '\\')
        {
            // The escaped character; an escaped line end may be two characters.
            if (i < n)
            {
                const char escaped = text[i++];
                if (i < n && ((escaped == '\n' && text[i] == '\r') || (escaped == '\r' && text[i] == '\n')))
                    ++i;
            }
        }
        else if (c == '"')
            inQuotes = !inQuotes;
        else if (c == ';')
        {
            if (i == start + 1)
            {
                while (i < n && text[i] != '\n')
                    ++i;
                start = i;
            }
            else if (!inQuotes)
            {
                --i;
                break;
            }
        }
    }
    pos = i;
    line = {start, i, equals};
    return i > start;
}

// A section as QSettings names it: empty for the keys outside any section ("General" in any case),
// "General" for the one written "[%General]".
QByteArray sectionId(const QByteArray &header)
{
    const QByteArray name = header.trimmed();
    if (qstricmp(name.constData(), "general") == 0)
        return {};
    if (qstricmp(name.constData(), "%general") == 0)
        return name.mid(1);
    return name;
}

bool same(const QByteArray &a, const QByteArray &b)
{
    return QString::fromLatin1(a).compare(QString::fromLatin1(b), kCase) == 0;
}

// Where a header line's "[" is, else -1. QSettings takes a header right after a UTF-8 byte order
// mark, which Windows editors write, yet keeps the mark in the name of a key on that first line.
int headerAt(const QByteArray &text, const LogicalLine &line)
{
    int at = line.start;
    if (at == 0 && text.startsWith("\xEF\xBB\xBF"))
        for (at = 3; at < line.end && (text[at] == ' ' || text[at] == '\t');)
            ++at;
    return at < line.end && text[at] == '[' ? at : -1;
}

// The key of a key line: up to its "=", without the blanks before it.
QByteArray keyOf(const QByteArray &text, const LogicalLine &line)
{
    int end = line.equals;
    while (end > line.start && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.mid(line.start, end - line.start);
}

// The file's own line end, else the one QSettings writes here.
QByteArray lineEnd(const QByteArray &text)
{
    const int newline = text.indexOf('\n');
    if (newline > 0 && text[newline - 1] == '\r')
        return "\r\n";
    if (newline >= 0)
        return "\n";
#ifdef Q_OS_WIN
    return "\r\n";
#else
    return "\n";
#endif
}

struct Edit
{
    int at, length;
    QByteArray with;
};
} // namespace

std::optional<SettingLine> settingLine(const QString &key, const QVariant &value)
{
    // A file of its own each time: QSettings keeps a path's contents while the file looks the same.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return std::nullopt;
    const QString path = scratch.filePath("line.ini");
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // "[section]", then "key=value".
    int pos = 0;
    LogicalLine header, entry;
    if (!nextLine(text, pos, header) || text[header.start] != '[' || !nextLine(text, pos, entry) ||
        entry.equals < 0)
        return std::nullopt;
    const int close = text.indexOf(']', header.start);
    if (close < 0 || close >= header.end)
        return std::nullopt;
    return SettingLine{text.mid(header.start + 1, close - header.start - 1), keyOf(text, entry),
                       text.mid(entry.equals + 1, entry.end - entry.equals - 1)};
}

QByteArray withSetting(const QByteArray &text, const SettingLine &line)
{
    const QByteArray target = sectionId(line.section);
    std::vector<Edit> edits;
    bool inTarget = target.isEmpty(); // lines before the first header are outside any section
    bool found = false;
    int lastInTarget = -1; // the end of the target's last key line or header
    int pos = 0;
    LogicalLine l;
    while (nextLine(text, pos, l))
    {
        if (const int open = headerAt(text, l); open >= 0)
        {
            int close = text.indexOf(']', open);
            if (close < 0 || close >= l.end)
                close = l.end;
            inTarget = same(sectionId(text.mid(open + 1, close - open - 1)), target);
            if (inTarget)
                lastInTarget = l.end;
            continue;
        }
        if (!inTarget || l.equals < 0)
            continue;
        lastInTarget = l.end;
        if (!same(keyOf(text, l), line.key))
            continue;
        found = true;
        // The value between the blanks after "=" and those before the line's end or its comment.
        int from = l.equals + 1, to = l.end;
        while (from < to && (text[from] == ' ' || text[from] == '\t'))
            ++from;
        while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t'))
            --to;
        if (text.mid(from, to - from) != line.value)
            edits.push_back({from, to - from, line.value});
    }
    const QByteArray eol = lineEnd(text);
    if (!found && lastInTarget >= 0)
    {
        // After the whole physical line, a comment on it included.
        int at = lastInTarget;
        while (at < text.size() && text[at] != '\n' && text[at] != '\r')
            ++at;
        edits.push_back({at, 0, eol + line.key + '=' + line.value});
    }
    else if (!found)
    {
        QByteArray tail;
        if (!text.isEmpty())
            tail = (text.endsWith('\n') || text.endsWith('\r') ? QByteArray() : eol) + eol;
        tail += '[' + line.section + ']' + eol + line.key + '=' + line.value + eol;
        edits.push_back({text.size(), 0, tail});
    }
    QByteArray out = text;
    // From the last edit back, so that each one's offset still holds.
    std::sort(edits.begin(), edits.end(), [](const Edit &a, const Edit &b) { return a.at > b.at; });
    for (const Edit &edit : edits)
        out.replace(edit.at, edit.length, edit.with);
    return out;
}
