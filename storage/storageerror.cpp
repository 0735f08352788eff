#include "storageerror.h"

#include <cerrno>
#include <cstring>

namespace zfm {

static QString describe(const QString &what, const QString &path, int err)
{
    return what + u' ' + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
}

StorageError::StorageError(const QString &what, const QString &path, int err)
    : std::runtime_error(describe(what, path, err).toStdString()),
      m_message(describe(what, path, err)), m_path(path), m_err(err)
{
}

bool StorageError::diskFull() const
{
    return m_err == ENOSPC || m_err == EDQUOT;
}

} // namespace zfm
