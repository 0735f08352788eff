// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/freespace.h"

#include "storage/fileslot.h"
#include "storage/formats.h"
#include "storage/storageerror.h"

#include <QFile>
#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zfm {

// Answers how many bytes an ordinary user may still write on a file system, and whether this
// process may go beyond that into the share kept for root. The count comes from one statvfs query,
// and the megabyte form is derived from that same count, so a StorageError passes through it too.
// The reserve answer stands apart: f_bavail leaves the reserve out even when root asks.
bool mayUseRootReserve()
{
    // The process's rights do not change while it runs: asked once.
    static const bool may = [] {
        if (::geteuid() == 0)
            return true;
        // CapEff: the effective capabilities, in hexadecimal; CAP_SYS_RESOURCE is bit 24.
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("CapEff:")) {
                bool ok = false;
                const qulonglong caps = line.mid(7).trimmed().toULongLong(&ok, 16);
                return ok && ((caps >> 24) & 1) != 0;
            }
        return false;
    }();
    return may;
}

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
        // Saved at once, since the string work below may overwrite errno.
        const int err = errno;
        if (err == EINTR)
            continue;
        // Walk up to the nearest folder that exists.
        if ((err == ENOENT || err == ENOTDIR) && probe != u"/") {
            // For a missing /mnt/a/b the probe becomes /mnt/a, then /mnt, then /. A slash at index
            // 0 gives the root itself, which is not walked up from, so the loop ends.
            const qsizetype slash = probe.lastIndexOf(u'/');
            probe = slash <= 0 ? QStringLiteral("/") : probe.left(slash);
            continue;
        }
        throw StorageError(QStringLiteral("Cannot read the free space of"), path, err);
    }
}

double bytesToMB(double bytes)
{
    // 1500000 bytes are 1.4305 MB: times 100 is 143.05, rounded 143, giving 1.43.
    return roundHalfEven(bytes / kMiB * 100.0) / 100.0;
}

double getFreeMB(const QString &path)
{
    return bytesToMB(static_cast<double>(getFreeSpace(path)));
}

}   // namespace zfm
