// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/storageerror.h"

#include <cerrno>
#include <cstring>

namespace zfm {

// Builds the error the storage code throws, carrying one text twice: as the std::runtime_error's
// what() and as the QString message(). describe() joins what failed, the path and the reason,
// taking the reason from systemReason() when an errno is given. The static makers start from a
// public constructor and then overwrite fields, and diskFull() reads the errno and kind they leave
// behind.
static QString describe(const QString &what, const QString &path, const QString &reason)
{
    return what + u' ' + path + QStringLiteral(": ") + reason;
}

static QString describe(const QString &what, const QString &path, int err)
{
    return describe(what, path, systemReason(err));
}

QString systemReason(int err)
{
    // strerror_r, not strerror: the writer's second thread reports errors
    // too. The GNU form returns the text, which need not be in `buf`.
    char buf[256];
    return QString::fromLocal8Bit(::strerror_r(err, buf, sizeof buf));
}

StorageError::StorageError(const QString &what, const QString &path, int err)
    : std::runtime_error(describe(what, path, err).toStdString()), m_message(describe(what, path, err)), m_path(path),
      m_err(err)
{
}

// The errno stays 0 here, so diskFull() is false however the reason is worded.
StorageError::StorageError(const QString &what, const QString &path, const QString &reason)
    : std::runtime_error(describe(what, path, reason).toStdString()), m_message(describe(what, path, reason)),
      m_path(path), m_err(0)
{
}

StorageError StorageError::lostWrite(const QString &path, int err)
{
    // "No space left on device" alone would read as a full drive.
    StorageError e(QStringLiteral("Cannot write"), path,
                   QStringLiteral("the drive did not store data it had accepted (%1)").arg(systemReason(err)));
    // The constructor left the errno at 0. It is put back for error(), while the kind keeps
    // diskFull() false even when err is ENOSPC.
    e.m_err = err;
    e.m_kind = Kind::LostWrite;
    return e;
}

StorageError StorageError::noRoomForFile(const QString &path, int err, bool noInodes)
{
    StorageError e(
        QStringLiteral("Cannot create"), path,
        noInodes ? QStringLiteral("no room for another file: the file system has no free inodes")
                 : QStringLiteral("no room for another file although bytes are free (%1)").arg(systemReason(err)));
    e.m_err = err;
    e.m_kind = Kind::NoRoomForFile;
    return e;
}

StorageError StorageError::told(const QString &message, const QString &path)
{
    StorageError e(QString(), path, 0);
    e.m_message = message;
    // The base class still holds the joined text from the constructor. Assigning through a base
    // reference replaces what(), so that it agrees with message().
    static_cast<std::runtime_error &>(e) = std::runtime_error(message.toStdString());
    return e;
}

bool StorageError::diskFull() const
{
    return m_kind == Kind::Plain && (m_err == ENOSPC || m_err == EDQUOT);
}

}   // namespace zfm
