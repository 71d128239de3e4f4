// Writing and naming the panel's data files; checkDataFile judges whether one can be trusted.
#pragma once

#include "panel/device/data_file_check.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>

// Copies source to target + ".new", then renames that over target, so the target is either its
// old self or a whole copy. False when the copy or the rename fails; the temporary file is then
// removed (a folder in its place is left alone).
bool copyThroughTemporary(const QString &source, const QString &target);

// Writes bytes to target through a temporary file renamed over it (QSaveFile: the target keeps its
// permissions), so the target is either its old self or the whole new text. False when that fails.
bool writeThroughTemporary(const QByteArray &bytes, const QString &target);

// Whether an existing file is marked read-only (nobody may write it) or cannot be written by this
// process. The mark counts for an administrator too, who could write it anyway: it is the user's word
// that the file stays as it is.
bool markedReadOnly(const QString &path);

// QSettings reuses a path's parsed contents while the file's size and time stamp are unchanged. Taken
// before a file is replaced, markReplaced() afterwards moves the time stamp on when the new file would
// look the same, so that the next QSettings on the path reads it.
class FileStamp
{
public:
    explicit FileStamp(const QString &path);
    void markReplaced() const;

private:
    QString m_path;
    bool m_existed;
    qint64 m_size;
    QDateTime m_time;
};

// A name that becomes a file name (a macro, a language): not empty, and free of "/", "\", "..", ":",
// NUL and control characters, so it cannot reach another file.
bool isSafeFileName(const QString &name);

// The longest name a new data file may have: with the program's folder, "modules/macro1/" and
// ".bin" it stays well inside the 260 characters of a Windows path.
constexpr int kMaxFileNameLength = 64;
// A name for a file about to be made (created, renamed to, imported): safe as above and at most
// kMaxFileNameLength characters. Files that exist keep being reached under isSafeFileName alone.
bool isNewFileName(const QString &name);

// A count read from a file: non-numeric or negative gives 0, and at most `limit`.
int boundedCount(const QVariant &value, int limit = 10000);
