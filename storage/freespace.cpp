// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/freespace.h"

#include "storage/fileslot.h"
#include "storage/formats.h"
#include "storage/storageerror.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace zfm {

std::uint64_t getFreeSpace(const QString &path)
{
    if (!path.startsWith(u'/'))
        throw StorageError(QStringLiteral("Cannot read the free space of"),
                           path.isEmpty() ? QStringLiteral("(no folder)") : path, EINVAL);
    nativePath(path);   // refused before any folder above it is asked
    QString probe = path;
    for (;;) {
        struct statvfs st {};
        const QByteArray native = probe.toUtf8();
        if (::statvfs(native.constData(), &st) == 0)
            return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
        const int err = errno;
        if (err == EINTR)
            continue;
        // Walk up to the nearest folder that exists.
        if ((err == ENOENT || err == ENOTDIR) && probe != u"/") {
            const qsizetype slash = probe.lastIndexOf(u'/');
            probe = slash <= 0 ? QStringLiteral("/") : probe.left(slash);
            continue;
        }
        throw StorageError(QStringLiteral("Cannot read the free space of"), path, err);
    }
}

double bytesToMB(double bytes)
{
    return roundHalfEven(bytes / kMiB * 100.0) / 100.0;
}

double getFreeMB(const QString &path)
{
    return bytesToMB(static_cast<double>(getFreeSpace(path)));
}

}   // namespace zfm
