// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/storageerror.h"

#include <cerrno>
#include <cstring>

namespace zfm {

static QString describe(const QString &what, const QString &path, const QString &reason)
{
    return what + u' ' + path + QStringLiteral(": ") + reason;
}

static QString describe(const QString &what, const QString &path, int err)
{
    return describe(what, path, QString::fromLocal8Bit(std::strerror(err)));
}

StorageError::StorageError(const QString &what, const QString &path, int err)
    : std::runtime_error(describe(what, path, err).toStdString()), m_message(describe(what, path, err)), m_path(path),
      m_err(err)
{
}

StorageError::StorageError(const QString &what, const QString &path, const QString &reason)
    : std::runtime_error(describe(what, path, reason).toStdString()), m_message(describe(what, path, reason)),
      m_path(path), m_err(0)
{
}

StorageError StorageError::lostWrite(const QString &path, int err)
{
    StorageError e(QStringLiteral("Cannot write"), path, err);
    e.m_lostWrite = true;
    return e;
}

bool StorageError::diskFull() const
{
    return !m_lostWrite && (m_err == ENOSPC || m_err == EDQUOT);
}

}   // namespace zfm
