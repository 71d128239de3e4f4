#include "data_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QVariant>

#include <filesystem>

bool copyThroughTemporary(const QString &source, const QString &target)
{
    const QString temporary = target + ".new";
    bool ok = QFile::copy(source, temporary);
    if (ok)
    {
        std::error_code error;
        std::filesystem::rename(temporary.toStdString(), target.toStdString(), error);
        ok = !error;
    }
    if (!ok && QFileInfo(temporary).isFile())
        QFile::remove(temporary);
    return ok;
}

bool writeThroughTemporary(const QByteArray &bytes, const QString &target)
{
    QSaveFile file(target);
    // commit() misses a failure of the last buffered write (a full disk) and would put the cut file in
    // the target's place: the flush's own result says whether all of it reached the disk.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() &&
           file.commit();
}

bool markedReadOnly(const QString &path)
{
    // The mark is a file nobody may write; the owner's bit alone says nothing of a file whose group
    // or others may write it, this process among them.
    constexpr QFileDevice::Permissions kAnyWrite =
        QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    const QFileInfo info(path);
    return info.isFile() && (!(info.permissions() & kAnyWrite) || !info.isWritable());
}

FileStamp::FileStamp(const QString &path) : m_path(path)
{
    // QFileInfo reads a file's details only when first asked: asked now, before the file changes.
    const QFileInfo info(path);
    m_existed = info.exists();
    m_size = m_existed ? info.size() : -1;
    m_time = m_existed ? info.lastModified() : QDateTime();
}

void FileStamp::markReplaced() const
{
    const QFileInfo after(m_path);
    if (!m_existed || after.size() != m_size || after.lastModified() != m_time)
        return;
    QFile file(m_path);
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(m_time.addSecs(1), QFileDevice::FileModificationTime);
}

bool isSafeFileName(const QString &name)
{
    if (name.isEmpty() || name.contains('/') || name.contains('\\') || name.contains("..") ||
        name.contains(':'))
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

bool isNewFileName(const QString &name)
{
    return name.size() <= kMaxFileNameLength && isSafeFileName(name);
}

int boundedCount(const QVariant &value, int limit)
{
    bool ok = false;
    const qlonglong n = value.toString().trimmed().toLongLong(&ok);
    if (!ok || n < 0)
        return 0;
    return n > limit ? limit : int(n);
}
